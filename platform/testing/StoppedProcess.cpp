#include "platform/testing/StoppedProcess.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace vesk::testing {
namespace {

// The state letter of /proc/<pid>/task/<tid>/stat: the field after the command name,
// which is in parentheses and may itself hold blanks or parentheses.
char threadState(const std::filesystem::path& statFile) {
  std::ifstream file(statFile);
  std::string line;
  std::getline(file, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

bool everyThreadStopped(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator threads("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return false;
  bool any = false;
  for (const auto& thread : threads) {
    const char state = threadState(thread.path() / "stat");
    // A thread that has ended but not yet been reaped serves nothing either.
    if (state != 'T' && state != 't' && state != 'Z' && state != 'X') return false;
    any = true;
  }
  return any;
}

}  // namespace

bool stopProcess(pid_t pid, std::chrono::milliseconds limit) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!everyThreadStopped(pid)) {
    if (std::chrono::steady_clock::now() >= end) {
      // Not held after all: let it go on rather than leave it stopped unseen.
      ::kill(pid, SIGCONT);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

StoppedProcess::StoppedProcess(pid_t pid) : pid_(pid), stopped_(stopProcess(pid)) {}

StoppedProcess::~StoppedProcess() { resume(); }

void StoppedProcess::resume() {
  if (stopped_) ::kill(pid_, SIGCONT);
  stopped_ = false;
}

}  // namespace vesk::testing
