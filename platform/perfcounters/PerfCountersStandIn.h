#pragma once
// A stand-in of the performance-counters server: while an instance lives, the class
// CLSID_VeskPerfCounters is registered in this process (in-process, multiple use) and
// every activation makes a server object that records the totals pushed to it and
// answers as scripted. Without an instance the class is not registered, as on a machine
// without the server. The registering thread needs a COM apartment.

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/hresults.h"
#include "platform/perfcounters/PerfCountersServer.h"

class PerfCountersStandIn {
 public:
  // How the stand-in answers.
  struct Script {
    HRESULT activation = S_OK;    // what the class object's CreateInstance answers
    bool servesInterface = true;  // whether the server object answers IID_IVeskPerfCounters
    HRESULT push = S_OK;          // what pushPerformanceData answers
  };

  // Registers the class object, answering as `script` says (by default: serves the
  // interface and accepts every push); a failure to register raises std::runtime_error.
  PerfCountersStandIn();
  explicit PerfCountersStandIn(Script script);
  // Revokes the registration; server objects still held keep recording.
  ~PerfCountersStandIn();
  PerfCountersStandIn(const PerfCountersStandIn&) = delete;
  PerfCountersStandIn& operator=(const PerfCountersStandIn&) = delete;

  void setScript(Script script);

  // How many activations reached the class object (refused ones too).
  int activations() const;
  // Every record pushed so far, in order.
  std::vector<PerformanceData> pushes() const;
  // Waits in real time, at most `limit`, until at least `count` records were pushed.
  bool awaitPushes(std::size_t count, std::chrono::milliseconds limit) const;

  // What the class object and the server objects share with the stand-in.
  struct State;

 private:
  std::shared_ptr<State> state_;
  DWORD cookie_ = 0;
};
