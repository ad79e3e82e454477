#pragma once
// A child process for tests that need a second process: started from an argument
// list (the environment is inherited, so it sees the test's own folders), waited
// for with a time limit, and killed when the limit passes or the object goes.

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>
#include "platform/testing/WaitBound.h"

namespace vesk::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit code, or -1 when the child did not end in time (it is then killed) or
  // ended by a signal.
  int wait(std::chrono::milliseconds limit = kWaitBound);

 private:
  pid_t pid_ = -1;
};

// Starts a child and waits for it.
int runChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kWaitBound);

}  // namespace vesk::testing
