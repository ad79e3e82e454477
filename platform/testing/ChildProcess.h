#pragma once
// A child process for tests that need a second process: started from an argument list
// (the environment is inherited, so it sees the test's own folders), its standard
// streams inherited, pipes of the test or a log file, waited for with a time limit, and
// killed when the limit passes or the object goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/WaitBound.h"

namespace vesk::testing {

// Where a child's standard streams go: the test's own (inherited), pipes of the test
// (input written with write, output and errors read with readUntil), or a log file that
// receives the output and errors while the child reads nothing.
struct ChildStreams {
  static ChildStreams inherited() { return {}; }
  static ChildStreams pipes() {
    ChildStreams streams;
    streams.usePipes = true;
    return streams;
  }
  static ChildStreams logFile(std::filesystem::path path) {
    ChildStreams streams;
    streams.log = std::move(path);
    return streams;
  }

  bool usePipes = false;
  std::filesystem::path log;  // appended to; empty for none
};

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildStreams& streams = ChildStreams::inherited());
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit code, or -1 when the child did not end in time (it is then killed) or
  // ended by a signal.
  int wait(std::chrono::milliseconds limit = kWaitBound);
  // The exit code, 128 + the signal after a signal, or nothing when the child did not
  // end within the limit (it is then killed).
  std::optional<int> finish(std::chrono::milliseconds limit = kWaitBound);
  // Whether it still runs; an ended child is reaped.
  bool running();
  // Sends SIGKILL; finish or running reaps it.
  void kill();
  // Sends the signal (SIGTERM, SIGINT, ...).
  void signal(int number);
  pid_t pid() const noexcept { return pid_; }

  // ---- With pipes
  void write(const std::string& text);
  void closeInput();
  // Reads the output into `output` until `done` holds for it; false when the child
  // closed its output or the limit passed first.
  bool readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit);
  // The output up to its end, at most the limit.
  void readAll(std::chrono::milliseconds limit);

  std::string output;  // what readUntil has read

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;  // the waitpid status once reaped
  int input_ = -1;
  int output_ = -1;
};

// Starts a child and waits for it.
int runChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kWaitBound);

}  // namespace vesk::testing
