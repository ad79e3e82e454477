#pragma once
// A process held by SIGSTOP for the length of a scope. kill() returns before the
// process has stopped: the kernel wakes one thread, which then stops the others, and on
// a loaded machine another thread can go on serving a request in the meantime. The
// constructor therefore waits until every thread of the process shows as stopped.

#include <sys/types.h>

#include <chrono>

#include "platform/testing/WaitBound.h"

namespace vesk::testing {

// Sends SIGSTOP and waits (at most `limit`) until every thread of the process is
// stopped. False when the signal could not be sent or the process did not stop in time
// (it is then sent SIGCONT).
bool stopProcess(pid_t pid, std::chrono::milliseconds limit = kWaitBound);

class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid);
  ~StoppedProcess();
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

  // True while the process is held.
  bool stopped() const { return stopped_; }
  // Lets the process go on (SIGCONT); the destructor does it otherwise.
  void resume();

 private:
  pid_t pid_;
  bool stopped_;
};

}  // namespace vesk::testing
