// vesk-test-process: a second process for the tests of services and named mutexes.
//   vesk-test-process service ready|never-ready|ignore-stop [<ignored>...]
//       a service program: says it is ready (unless never-ready) to the socket that
//       NOTIFY_SOCKET names, then waits; SIGTERM ends it with 0 (ignore-stop: ignored).
//   vesk-test-process hold-mutex <name>
//       waits for the named mutex and takes it, prints the wait's answer ("0" or "128")
//       and waits to be killed.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kernel/Handle.h"
#include "platform/kernel/Mutex.h"
#include "platform/kernel/Wait.h"
#include "platform/text/Utf.h"

namespace {

bool notifyReady() {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || *target == '\0') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(target);
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, target, length);
  if (target[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const std::string message = "READY=1\nMAINPID=" + std::to_string(::getpid());
  const bool sent = ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&address),
                             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) > 0;
  ::close(fd);
  return sent;
}

int service(const std::string& mode) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  if (mode == "ignore-stop") {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    sigprocmask(SIG_BLOCK, &stop, nullptr);
  }
  if (mode != "never-ready" && !notifyReady()) return 3;
  if (mode == "ignore-stop") {
    for (;;) ::pause();
  }
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}

int holdMutex(const std::string& name) {
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, utf::utf8ToUtf16(name).c_str());
  if (mutex == nullptr) return 3;
  // Waits for it: the test may be looking whether it is held at this very moment.
  const DWORD answer = WaitForSingleObject(mutex, INFINITE);
  std::printf("%u\n", static_cast<unsigned>(answer));
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "service") == 0) return service(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "hold-mutex") == 0) return holdMutex(argv[2]);
  std::fprintf(stderr, "usage: vesk-test-process service ready|never-ready|ignore-stop | hold-mutex <name>\n");
  return 2;
}
