/*
 * Starts a child process for tests, talks to it through pipes or sends its output to a log, and
 * collects its exit status. The process id is valid only until the child is reaped; then pid_
 * becomes -1, so that no signal can reach a later process with the same number. running() reaps
 * the child and stores its status, and finish() and wait() build on that. Text read from the child
 * gathers in output, where readUntil() searches it.
 */
#include "platform/testing/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace vesk::testing {

namespace {

// The spawn's redirections, released with the object.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildStreams& streams) {
  FileActions actions;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (streams.usePipes) {
    // Close-on-exec keeps the parent's ends out of the child, where a stray copy of the input's
    // write end would prevent end of file. The dup2 copies on 0, 1 and 2 stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot make pipes");
    ::posix_spawn_file_actions_adddup2(actions.get(), in[0], 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out[1], 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), out[1], 2);
  } else if (!streams.log.empty()) {
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.get(), 1, streams.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so the first argument must be a path to the program.
  const int spawned = ::posix_spawn(&pid_, args[0], actions.get(), nullptr, args.data(), environ);
  if (streams.usePipes) {
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  if (spawned != 0) {
    // The destructor does not run when a constructor throws, so the pipe ends are closed here.
    pid_ = -1;
    closeInput();
    ::close(std::exchange(output_, -1));
    throw std::runtime_error("cannot start " + argv.at(0));
  }
}

ChildProcess::~ChildProcess() {
  closeInput();
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  status_ = status;
  return false;
}

void ChildProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void ChildProcess::signal(int number) {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

// Polls every 5 milliseconds and kills the child at the limit. It does not read the pipe, so a
// child that fills it blocks until then.
std::optional<int> ChildProcess::finish(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      ::waitpid(std::exchange(pid_, -1), nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!status_) return std::nullopt;
  // A child ended by a signal gives 128 plus its number: SIGKILL, 9, gives 137.
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  const std::optional<int> code = finish(limit);
  // Unlike finish(), this gives -1 for a signal as well as for a timeout.
  if (!code || !WIFEXITED(*status_)) return -1;
  return *code;
}

void ChildProcess::write(const std::string& text) {
  if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("cannot write to the child");
}

void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(std::exchange(input_, -1));
}

bool ChildProcess::readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Text gathered earlier is tested first, so a call may succeed without reading.
  while (!done(output)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (output_ < 0 || left.count() <= 0) return false;
    pollfd ready{output_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(std::exchange(output_, -1));
      // At end of file or a read error the text so far decides, and output_ is closed for good.
      return done(output);
    }
    output.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::readAll(std::chrono::milliseconds limit) {
  // The condition is never met, so reading goes on to end of file or the limit; the text stays in
  // output.
  readUntil([](const std::string&) { return false; }, limit);
}

int runChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ChildProcess child(argv);
  return child.wait(limit);
}

}  // namespace vesk::testing
