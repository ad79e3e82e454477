#include "platform/storeprovider/BackendActivation.h"

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/TempFiles.h"
#include "platform/com/LocalServer.h"
#include "platform/com/LocalSocket.h"
#include "platform/hresults.h"
#include "platform/winerror.h"

namespace storeProvider {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMostStarts = 2;
// How long a connected backend may take to greet.
constexpr auto kGreetingWait = std::chrono::seconds(30);

// Reads the greeting; false when the backend closed the connection without it.
bool greeted(LineSocket& socket) {
  pollfd ready{socket.get(), POLLIN, 0};
  const int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kGreetingWait).count());
  int polled = 0;
  do {
    polled = ::poll(&ready, 1, waitMs);
  } while (polled < 0 && errno == EINTR);
  if (polled <= 0) return false;
  const auto line = socket.readLine();
  return line && *line == kGreeting;
}

bool ended(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

void reapLater(pid_t pid) {
  try {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the ended backend stays a zombie until this process ends.
  }
}

}  // namespace

bool backendServes() {
  LineSocket socket = connectToBackend();
  return socket && greeted(socket);
}

bool backendRuns() {
  // Taken for a moment when free: a backend starting meanwhile tries again.
  return !localSocket::FileLock(kInstanceLockName, 0).held();
}

LineSocket activateBackend(unsigned waitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  pid_t started = 0;
  Clock::time_point startedDeadline{};
  Clock::time_point runningSeen{};
  int starts = 0;
  int error = ENOENT;
  if (!tempfiles::privateFolderProblem().empty()) {
    errno = EACCES;
    return {};
  }
  for (;;) {
    bool refused = false;
    if (LineSocket socket = connectToBackend()) {
      if (greeted(socket)) {
        if (started > 0) reapLater(started);
        return socket;
      }
      // Refused by a backend on its way out: its successor is started.
      refused = true;
    } else if (errno != ENOENT && errno != ECONNREFUSED) {
      return {};
    } else {
      error = errno;
    }
    if (started > 0 && ended(started)) started = 0;
    const bool runs = !refused && backendRuns();
    // A backend that runs without serving is starting, or quitting and about to let go.
    if (runs && runningSeen == Clock::time_point{}) runningSeen = Clock::now();
    if (started == 0 && starts < kMostStarts && !runs) {
      int pid = 0;
      const HRESULT hr = startLocalServer(kBackendClsid, backendServes, pid);
      if (SUCCEEDED(hr) && pid > 0) {
        started = pid;
        startedDeadline = Clock::now() + std::chrono::milliseconds(kStartedBackendWaitMs);
        ++starts;
      }
      if (hr == REGDB_E_CLASSNOTREG) starts = kMostStarts;
    }
    const auto now = Clock::now();
    const bool waitRunning =
        runningSeen != Clock::time_point{} && now < runningSeen + std::chrono::milliseconds(kStartedBackendWaitMs);
    if (now >= deadline && (started == 0 || now >= startedDeadline) && !waitRunning) {
      if (started > 0) reapLater(started);
      errno = error;
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace storeProvider
