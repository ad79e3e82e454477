/*
 * Wraps a Linux eventfd: wake() adds to its counter, which makes the descriptor readable, and
 * clear() reads the counter back to zero, so several wakes before one clear() count as one.
 */
#include "platform/kernel/WakeSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/lasterror.h"

namespace vesk::kernel {

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

bool WakeSignal::open() noexcept {
  if (fd_ >= 0) return true;
  // Nonblocking, so that clear() returns at once when no wake is pending.
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ >= 0) return true;
  setLastErrorFromErrno();
  return false;
}

void WakeSignal::wake() noexcept {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter is still readable, so a failed write loses nothing.
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

void WakeSignal::clear() noexcept {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
}

}  // namespace vesk::kernel
