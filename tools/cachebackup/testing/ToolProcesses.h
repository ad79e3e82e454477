#pragma once
// Test support: the tool run as a child process with its output captured, and a second
// process that holds a database attached, as the backend does. Every wait is bounded;
// a child that outlives its bound is killed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"

extern char** environ;

namespace vesk::testing {

// The exit code, or -1 when the child ended by a signal or outlived the limit.
inline int waitBounded(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the program with the arguments (not counting the program itself), standard
// input empty and both outputs caught in files of the test's directory.
inline ToolRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit = vesk::testing::kWaitBound) {
  static int runs = 0;
  const std::string stem = (testDir() / ("run" + std::to_string(++runs))).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (stem + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (stem + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw std::runtime_error("cannot start " + program);
  ToolRun run;
  run.exitCode = waitBounded(pid, limit);
  run.out = fileText(stem + ".out");
  run.err = fileText(stem + ".err");
  return run;
}

// A child process that holds the database attached from its construction until its
// destruction (closing its standard input lets it detach and end).
class DatabaseHolder {
 public:
  DatabaseHolder(const std::string& program, const std::string& database) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(database.c_str()), nullptr};
    const int started = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    if (started != 0) {
      ::close(output[0]);
      throw std::runtime_error("cannot start " + program);
    }
    // Waits for "attached", at most 30 s.
    std::string said;
    pollfd ready{output[0], POLLIN, 0};
    char buffer[64];
    while (said.find('\n') == std::string::npos && ::poll(&ready, 1, 30000) > 0) {
      const ssize_t read = ::read(output[0], buffer, sizeof buffer);
      if (read <= 0) break;
      said.append(buffer, static_cast<std::size_t>(read));
    }
    ::close(output[0]);
    attached_ = said == "attached\n";
  }

  ~DatabaseHolder() { release(); }
  DatabaseHolder(const DatabaseHolder&) = delete;
  DatabaseHolder& operator=(const DatabaseHolder&) = delete;

  bool attached() const { return attached_; }

  // Lets the child detach and end; its exit code.
  int release() {
    if (pid_ <= 0) return -1;
    ::close(input_);
    const int code = waitBounded(pid_, vesk::testing::kWaitBound);
    pid_ = -1;
    return code;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool attached_ = false;
};

}  // namespace vesk::testing
