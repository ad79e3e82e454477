/*
 * Answers service calls by combining two sources: the service's database entry, which gives
 * rights, start type and program, and its recorded state, which the host process keeps up to date.
 * Queries read one of these and return. Start and stop take the service's control lock, check the
 * recorded state, and then launch a host or signal the running one. Both wait for the host to
 * react, start through a pipe and stop by polling the recorded state, so a caller can be held for
 * many seconds.
 */
#include "platform/services/SupervisedServices.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/files/UniqueFd.h"
#include "platform/kernel/ChildDescriptors.h"
#include "platform/lasterror.h"
#include "platform/services/ServiceDatabase.h"
#include "platform/services/ServiceRights.h"
#include "platform/services/ServiceState.h"
#include "platform/winerror.h"

extern char** environ;

using vesk::files::UniqueFd;

namespace services {
namespace {

// How long a caller waits for the host to start the program or to take up a stop, in
// real time (these are process events, not timers of the system).
constexpr auto kHostAnswerLimit = std::chrono::seconds(30);

void fillStatus(const ServiceState& state, SERVICE_STATUS_PROCESS& status) {
  // Clearing the whole structure first leaves the fields not set below at zero rather than at
  // whatever the caller passed in.
  status = SERVICE_STATUS_PROCESS{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state.state;
  status.dwControlsAccepted = state.state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  // A process id left in the state of a stopped service is not passed on, since the system may
  // have given that number to another process.
  status.dwProcessId = state.state == SERVICE_STOPPED ? 0 : state.processId;
  status.dwWaitHint = state.state == SERVICE_START_PENDING || state.state == SERVICE_STOP_PENDING ? 2000 : 0;
}

// Reads the host's one-line answer; ERROR_SERVICE_REQUEST_TIMEOUT when none comes in time.
DWORD readHostAnswer(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kHostAnswerLimit;
  // The answer may arrive in pieces, so text gathers them until a newline: "10" followed by "53\n"
  // yields 1053, and "0\n" yields 0, which means success. A number cut short by the end of the
  // pipe is still taken as the answer.
  std::string text;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left)) < 0 && errno != EINTR) return ERROR_SERVICE_REQUEST_TIMEOUT;
    char buffer[32];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The host ended without a word: it could not run.
    if (count <= 0) return text.empty() ? ERROR_SERVICE_REQUEST_TIMEOUT : std::strtoul(text.c_str(), nullptr, 10);
    text.append(buffer, static_cast<std::size_t>(count));
    if (text.find('\n') != std::string::npos) return static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
  }
}

DWORD launchHost(const std::string& name) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return setLastErrorFromErrno();
  // From here the two owners close the pipe on every return path, including the failures below.
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  const std::string program = serviceHostProgram();
  // The host's report channel is descriptor 3; its standard streams go nowhere, and
  // nothing else of this process goes with it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 3);
  // The actions run in the order they were added, so this must follow the dup2: the pipe's write
  // end may itself be numbered 4 or higher and would otherwise be closed before it is copied to 3.
  if (const int error = vesk::kernel::addCloseFrom(actions, 4)) {
    posix_spawn_file_actions_destroy(&actions);
    return win32ErrorFromErrno(error);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask is inherited across a spawn. An empty one keeps a SIGTERM blocked in the calling
  // thread from being blocked in the host too, where it is the stop request.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  // The argument array needs writable char pointers, so the strings are copied into locals that
  // outlive the spawn call.
  std::string first = program;
  std::string second = name;
  std::string third = "3";
  char* argv[] = {first.data(), second.data(), third.data(), nullptr};
  pid_t host = -1;
  const int spawned = ::posix_spawn(&host, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number instead of setting errno, hence the conversion from the
  // returned value.
  if (spawned != 0) return win32ErrorFromErrno(spawned);
  // This copy of the write end must go before the read. While it stayed open, a host that died
  // silently would not produce an end of file here.
  writeEnd.reset();
  // The host leaves its first process at once and goes on in a second one that is no
  // child of ours.
  int status = 0;
  // Collects the short-lived first process so that it does not remain as a zombie; its exit status
  // is not used.
  while (::waitpid(host, &status, 0) < 0 && errno == EINTR) {
  }
  return readHostAnswer(readEnd.get());
}

}  // namespace

std::string serviceHostProgram() {
  // An override counts if it is an absolute path. An unset, empty or relative value falls through
  // to the neighbouring program.
  if (const char* program = std::getenv("VESK_SERVICE_HOST"); program != nullptr && *program == '/') return program;
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  // For a caller running as /opt/app/bin/tool this gives /opt/app/bin/vesk-service-host.
  return (self.parent_path() / "vesk-service-host").string();
}

DWORD SupervisedServices::connect(DWORD) { return 0; }

DWORD SupervisedServices::open(const std::string& name, DWORD access) {
  ServiceEntry entry;
  if (const DWORD error = readService(name, entry)) return error;
  const auto granted = grantedServiceAccess(entry.security, access);
  // A partial grant is refused: asking for start and stop when the entry grants just stop gives
  // ERROR_ACCESS_DENIED.
  return granted && *granted == access ? 0 : ERROR_ACCESS_DENIED;
}

DWORD SupervisedServices::queryStatus(const std::string& name, SERVICE_STATUS_PROCESS& status) {
  fillStatus(readServiceState(name), status);
  return 0;
}

DWORD SupervisedServices::queryConfig(const std::string& name, ServiceConfigInfo& config) {
  ServiceEntry entry;
  if (const DWORD error = readService(name, entry)) return error;
  config.startType = entry.startType;
  config.program = entry.program;
  config.displayName = entry.displayName;
  return 0;
}

DWORD SupervisedServices::start(const std::string& name) {
  ServiceEntry entry;
  if (const DWORD error = readService(name, entry)) return error;
  if (entry.startType == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  // Taken before the state is read and held until the host has answered, so the check for a
  // stopped service and the launch belong to one hold of the lock.
  const ControlLock lock(name);
  if (!lock.held()) return GetLastError();
  // Pending states count as running here as well, so a service still stopping cannot be started
  // until it has stopped.
  if (readServiceState(name).state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  return launchHost(name);
}

DWORD SupervisedServices::control(const std::string& name, DWORD control, SERVICE_STATUS_PROCESS& status) {
  if (control != SERVICE_CONTROL_STOP) return ERROR_INVALID_SERVICE_CONTROL;
  const ControlLock lock(name);
  if (!lock.held()) return GetLastError();
  ServiceState state = readServiceState(name);
  // Filled before the checks, so the caller also gets the current status with the two refusals
  // that follow.
  fillStatus(state, status);
  if (state.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  // The id test guards the kill below: 0 would signal the caller's own process group, and a
  // negative number a whole group or more.
  if (state.state != SERVICE_RUNNING || state.hostId <= 0) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (::kill(state.hostId, SIGTERM) != 0) return setLastErrorFromErrno();
  // The host answers the request by reporting stop pending (or stopped).
  const auto deadline = std::chrono::steady_clock::now() + kHostAnswerLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    state = readServiceState(name);
    if (state.state != SERVICE_RUNNING) {
      fillStatus(state, status);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The last state read was still running, and that is what the caller sees along with the
  // timeout.
  fillStatus(state, status);
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

}  // namespace services
