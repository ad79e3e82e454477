/*
 * Sends the supervisor one ready datagram over a short-lived local socket.
 */
#include "platform/searchd/Readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vesk::searchd {

bool notifyReady() {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || *target == '\0') return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(target);
  // A name that fills sun_path is refused too, which keeps a closing NUL after the longest path.
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, target, length);
  if (target[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const std::string message = "READY=1\nMAINPID=" + std::to_string(::getpid());
  // The size ends with the name, because in the abstract namespace trailing zero bytes would count
  // as part of it.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                             size) == static_cast<ssize_t>(message.size());
  ::close(fd);
  return sent;
}

}  // namespace vesk::searchd
