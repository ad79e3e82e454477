/*
 * Moves, gives up and closes an owned descriptor, with -1 marking the empty state that makes a
 * repeated reset harmless.
 */
#include "platform/files/UniqueFd.h"

#include <unistd.h>

namespace vesk::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool UniqueFd::reset() noexcept {
  if (fd_ < 0) return true;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  return closed;
}

}  // namespace vesk::files
