#pragma once
// The means by which a blocked thread is woken: an event descriptor that becomes
// readable when somebody calls wake(). Each thread has one (see the wait functions);
// clocks use it to end a block early.

namespace vesk::kernel {

class WakeSignal {
 public:
  WakeSignal() noexcept = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal();

  // Opens the descriptor on first use; false (with the last error set) when it cannot
  // be opened, in which case the owner cannot block.
  bool open() noexcept;
  // The descriptor to poll, -1 before open() succeeded.
  int descriptor() const noexcept { return fd_; }

  // Makes the descriptor readable until the next clear().
  void wake() noexcept;
  void clear() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace vesk::kernel
