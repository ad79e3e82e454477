/*
 * Runs one service's program as a child process and records its state until it ends. The run takes
 * the host lock first, reads the service's entry, writes start pending, and sets up the signal
 * descriptor and the readiness socket before it forks, so that no early signal or message is
 * missed. One poll loop then turns datagrams, SIGTERM, SIGCHLD and the kill deadline into state
 * changes, and stopped is written after it. A failure before the loop goes to the starter through
 * the report descriptor, which takes a single message.
 */
#include "platform/services/ServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/UniqueFd.h"
#include "platform/kernel/ChildDescriptors.h"
#include "platform/lasterror.h"
#include "platform/services/ServiceDatabase.h"
#include "platform/services/ServiceState.h"
#include "platform/winerror.h"

extern char** environ;

using vesk::files::UniqueFd;

namespace services {
namespace {

// The monotonic clock does not follow changes of the wall time, so a stop deadline keeps its
// length. For example, 12 s and 345678901 ns give 12345.
std::uint64_t nowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

void report(int& reportFd, DWORD code) {
  // The descriptor is set to -1 after the first message, so a second call does nothing. Code 2
  // goes out as "2" and a line feed.
  if (reportFd < 0) return;
  const std::string text = std::to_string(code) + "\n";
  [[maybe_unused]] const auto written = ::write(reportFd, text.data(), text.size());
  ::close(reportFd);
  reportFd = -1;
}

// The readiness socket, in the abstract namespace (nothing on disk to clean up).
struct NotifySocket {
  UniqueFd fd;
  std::string name;  // as NOTIFY_SOCKET gives it ("@...")
};

NotifySocket makeNotifySocket() {
  NotifySocket result;
  result.fd = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!result.fd) return result;
  std::random_device random;
  // At most 35 characters: 14 for the prefix, 10 for each number and one dash. That fits the 108
  // bytes of sun_path.
  result.name = "@vesk-service-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, result.name.data() + 1, result.name.size() - 1);
  // The first byte of sun_path stays zero, which marks an abstract name; "@" is only its written
  // form. The size must end with the name, because trailing zero bytes would count as part of an
  // abstract name and the child could not reach it.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + result.name.size());
  if (::bind(result.fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) result.fd.reset();
  return result;
}

// True when a datagram waiting on the socket says "READY=1", sent by a process of this
// user: the socket is abstract, so any process of the machine could reach it.
bool readyMessage(int fd) {
  bool ready = false;
  for (;;) {
    char buffer[4096];
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t count = ::recvmsg(fd, &message, MSG_DONTWAIT);
    // The socket is read until it is empty, even after a match, so that old datagrams do not wake
    // the next poll.
    if (count < 0) return ready;
    bool fromUser = false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
        fromUser = credentials.uid == ::geteuid();
      }
    }
    const std::string_view text(buffer, static_cast<std::size_t>(count));
    // The text must begin a line: "STATUS=up\nREADY=1" matches, "NOTREADY=1" does not.
    if (fromUser && (text.rfind("READY=1", 0) == 0 || text.find("\nREADY=1") != std::string_view::npos)) ready = true;
  }
}

std::vector<std::string> childEnvironment(const std::string& notifyName) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited NOTIFY_SOCKET is left out, so that the program finds just the one added below.
    if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) result.emplace_back(*entry);
  }
  result.push_back("NOTIFY_SOCKET=" + notifyName);
  return result;
}

// The result borrows the strings' buffers: `texts` must stay alive and unchanged until the exec.
// The null at the end is what execve stops at.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Starts the program as our child; it gets the default signal state and is killed
// when the host dies, so that no program outlives the supervisor that reports it. The
// exec failure comes back through a pipe that the exec closes.
DWORD spawnChild(const std::string& program, std::vector<char*>& argv, std::vector<char*>& envp, pid_t& child) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return setLastErrorFromErrno();
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  // Taken before the fork. If the host dies before the child has asked for its death signal, that
  // signal never comes, but the child then sees another parent and exits.
  const pid_t parent = ::getpid();
  child = ::fork();
  if (child < 0) return setLastErrorFromErrno();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The host blocks SIGTERM and SIGCHLD, and a signal mask survives an exec. Without the empty
    // mask the program would not receive the stop request.
    sigset_t none;
    sigemptyset(&none);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The program gets its standard streams and nothing else of the host (the report
    // channel included); the exec drops the rest, this pipe too once the exec works.
    vesk::kernel::closeFromOnExec(3);
    ::execve(program.c_str(), argv.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(writeEnd.get(), &error, sizeof error);
    ::_exit(127);
  }
  // The host's own copy has to go first, or the read below would wait forever after a successful
  // exec.
  writeEnd.reset();
  int error = 0;
  ssize_t count;
  while ((count = ::read(readEnd.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  // A whole int means that the exec failed, and the child is reaped here. A successful exec closes
  // the pipe, so the read returns 0.
  if (count == static_cast<ssize_t>(sizeof error)) {
    ::waitpid(child, nullptr, 0);
    child = -1;
    return win32ErrorFromErrno(error);
  }
  return 0;
}

}  // namespace

int runServiceHost(const std::string& name, int reportFd) {
  // Lives until this function returns, so the lock also covers the last state written.
  HostLock lock;
  if (!lock.acquire(name)) {
    report(reportFd, GetLastError() == ERROR_SERVICE_ALREADY_RUNNING ? ERROR_SERVICE_ALREADY_RUNNING : GetLastError());
    return 1;
  }
  ServiceEntry entry;
  if (const DWORD error = readService(name, entry)) {
    report(reportFd, error);
    return 1;
  }
  ServiceState state{2, 0, ::getpid()};  // start pending
  if (!writeServiceState(name, state)) {
    report(reportFd, GetLastError());
    return 1;
  }

  // Signals come through a descriptor, so that one poll waits for the child's end,
  // the stop request and the readiness message.
  sigset_t signals;
  // Blocked before the fork: a child that ends at once leaves its SIGCHLD pending for the
  // descriptor.
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  NotifySocket notify = makeNotifySocket();
  const int enable = 1;
  // SO_PASSCRED makes the kernel attach the sender's credentials, without which readyMessage
  // ignores a datagram. It is set before the child can send one.
  if (!signalFd || !notify.fd || ::setsockopt(notify.fd.get(), SOL_SOCKET, SO_PASSCRED, &enable, sizeof enable) != 0) {
    writeServiceState(name, {1, 0, 0});
    report(reportFd, setLastErrorFromErrno());
    return 1;
  }

  std::vector<std::string> arguments{entry.program};
  arguments.insert(arguments.end(), entry.arguments.begin(), entry.arguments.end());
  std::vector<std::string> environment = childEnvironment(notify.name);
  auto argv = pointers(arguments);
  auto envp = pointers(environment);
  pid_t child = -1;
  const DWORD spawnError = spawnChild(entry.program, argv, envp, child);
  if (spawnError != 0) {
    writeServiceState(name, {1, 0, 0});
    report(reportFd, spawnError);
    return 1;
  }
  // The process id is written before the report, so a starter that reads 0 can already find it in
  // the state file.
  state.processId = static_cast<DWORD>(child);
  writeServiceState(name, state);
  report(reportFd, 0);

  std::uint64_t killAt = 0;  // set once the stop was requested
  for (;;) {
    int timeout = -1;
    if (killAt != 0) {
      const std::uint64_t now = nowMs();
      timeout = now >= killAt ? 0 : static_cast<int>(killAt - now);
    }
    pollfd watched[2] = {{signalFd.get(), POLLIN, 0}, {notify.fd.get(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (killAt != 0 && nowMs() >= killAt) {
      ::kill(child, SIGKILL);
      killAt = UINT64_MAX;
    }
    // readyMessage comes before the state test so that datagrams are drained in every state. The
    // test itself keeps a late "READY=1" from turning stop pending back into running.
    if ((watched[1].revents & POLLIN) != 0 && readyMessage(notify.fd.get()) && state.state == SERVICE_START_PENDING) {
      state.state = SERVICE_RUNNING;
      writeServiceState(name, state);
    }
    if ((watched[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo received{};
    bool ended = false;
    while (::read(signalFd.get(), &received, sizeof received) == static_cast<ssize_t>(sizeof received)) {
      // Only the first SIGTERM counts; a repeated one does not extend the deadline. With a
      // time-out of 200 ms, a request at 5000 sets killAt to 5200.
      if (received.ssi_signo == SIGTERM && killAt == 0) {
        state.state = SERVICE_STOP_PENDING;
        writeServiceState(name, state);
        ::kill(child, SIGTERM);
        ::kill(child, SIGCONT);
        killAt = nowMs() + entry.stopTimeoutMs;
      }
      int status = 0;
      // SIGCHLD also arrives when the child is stopped or continued, so waitpid decides whether it
      // has really ended. WNOHANG keeps the loop from blocking when it has not.
      if (received.ssi_signo == SIGCHLD && ::waitpid(child, &status, WNOHANG) == child) ended = true;
    }
    if (ended) break;
  }
  writeServiceState(name, {1, 0, 0});
  return 0;
}

}  // namespace services
