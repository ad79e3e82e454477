#pragma once
// A scripted service backend for unit tests: installed for a scope, it answers the
// service control calls from a script instead of the service database, and counts the
// requests it gets. States change on a timeline of the installed clock
// (platform/kernel/Clock.h), so that a ManualClock moves a service through its states.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/services/ServiceBackend.h"
#include "platform/winerror.h"

namespace services {

// One state of a timeline: taken `afterMs` after the timeline began.
struct ScriptedState {
  DWORD state;
  std::uint64_t afterMs = 0;
};

struct ServiceScript {
  std::string name = "VESKIndexingService";
  DWORD connectError = 0;
  // The answer to every open; the answer to opens that ask for start or stop rights.
  DWORD openError = 0;
  DWORD controlOpenError = 0;
  // The states from the installation on, and the process id while not stopped.
  std::vector<ScriptedState> states{{SERVICE_STOPPED}};
  DWORD processId = 4242;
  // Status queries that succeed before every further one fails with statusError
  // (-1: none fails).
  int statusQueriesBeforeError = -1;
  DWORD statusError = ERROR_ACCESS_DENIED;
  DWORD startType = SERVICE_AUTO_START;
  DWORD configError = 0;
  // The start's answer, the states that follow an accepted start and the process id
  // the service has from then on.
  DWORD startError = 0;
  std::vector<ScriptedState> afterStart{{SERVICE_START_PENDING}, {SERVICE_RUNNING, 1000}};
  DWORD startedProcessId = 4343;
  // The stop's answer and the states that follow an accepted stop (and a stop that
  // timed out, ERROR_SERVICE_REQUEST_TIMEOUT, which goes on all the same).
  DWORD stopError = 0;
  std::vector<ScriptedState> afterStop{{SERVICE_STOP_PENDING}, {SERVICE_STOPPED, 1000}};
};

class ScriptedServices final : public ServiceBackend {
 public:
  explicit ScriptedServices(ServiceScript script);

  DWORD connect(DWORD access) override;
  DWORD open(const std::string& name, DWORD access) override;
  DWORD queryStatus(const std::string& name, SERVICE_STATUS_PROCESS& status) override;
  DWORD queryConfig(const std::string& name, ServiceConfigInfo& config) override;
  DWORD start(const std::string& name) override;
  DWORD control(const std::string& name, DWORD control, SERVICE_STATUS_PROCESS& status) override;

  struct Counts {
    int connects = 0;
    int opens = 0;
    int statusQueries = 0;
    int configQueries = 0;
    int starts = 0;
    int stops = 0;
  };
  Counts counts() const;
  // The state the timeline gives now.
  DWORD state() const;

 private:
  DWORD stateLocked() const;
  void beginTimeline(const std::vector<ScriptedState>& states);

  mutable std::mutex mutex_;
  ServiceScript script_;                 // guarded by mutex_
  std::vector<ScriptedState> timeline_;  // absolute times; guarded by mutex_
  Counts counts_;                        // guarded by mutex_
};

// Installs a scripted backend for the length of a scope.
class ScriptedServicesScope {
 public:
  explicit ScriptedServicesScope(ServiceScript script);
  ScriptedServices& services() { return *services_; }

 private:
  std::shared_ptr<ScriptedServices> services_;
  ServiceBackendOverride override_;
};

}  // namespace services
