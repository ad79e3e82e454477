#include "platform/kernel/Wait.h"

#include <array>
#include <memory>
#include <optional>
#include <span>

#include "platform/kernel/Clock.h"
#include "platform/kernel/detail/KernelObject.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

using namespace vesk::kernel;
using namespace vesk::kernel::detail;

namespace {

// The objects of one wait, kept alive while it runs (a handle closed meanwhile does
// not free them), and the wait's registration with them.
class WaitSet {
 public:
  WaitSet(ThreadRecord& thread, DWORD count) : thread_(thread), count_(count) {}
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  // Requires kernelLock().
  ~WaitSet() {
    for (DWORD i = 0; i < enlisted_; ++i) objects_[i]->removeWaiter(&thread_.wake);
    for (DWORD i = 0; i < count_ && objects_[i]; ++i) objects_[i]->waitEnded(thread_);
  }

  // Requires kernelLock(). False (with the last error) for a bad handle or, with
  // waitAll, a handle given twice.
  bool resolve(const HANDLE* handles, bool waitAll) {
    for (DWORD i = 0; i < count_; ++i) {
      objects_[i] = findHandleLocked(handles[i]);
      if (!objects_[i]) {
        setInvalidHandle();
        return false;
      }
      for (DWORD j = 0; waitAll && j < i; ++j) {
        if (objects_[j] == objects_[i]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return false;
        }
      }
    }
    return true;
  }

  // Requires kernelLock(). The wait's answer when it can be satisfied now.
  std::optional<DWORD> trySatisfy(bool waitAll) {
    if (!waitAll) {
      for (DWORD i = 0; i < count_; ++i) {
        if (objects_[i]->isSignalledFor(thread_)) {
          return (objects_[i]->acquireFor(thread_) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
      }
      return std::nullopt;
    }
    for (DWORD i = 0; i < count_; ++i) {
      if (!objects_[i]->isSignalledFor(thread_)) return std::nullopt;
    }
    std::optional<DWORD> abandoned;
    for (DWORD i = 0; i < count_; ++i) {
      if (objects_[i]->acquireFor(thread_) && !abandoned) abandoned = i;
    }
    return abandoned ? WAIT_ABANDONED_0 + *abandoned : WAIT_OBJECT_0;
  }

  // Requires kernelLock(). Asks every object to wake this thread when it changes.
  void enlist() {
    // Counted one by one so that a failure part way unregisters what was added.
    for (; enlisted_ < count_; ++enlisted_) objects_[enlisted_]->addWaiter(&thread_.wake);
  }

  // Requires kernelLock(). The descriptors to watch besides the wake signal: those of
  // objects not yet signalled (a signalled one would make every block return at once).
  std::span<const int> descriptors() {
    std::size_t found = 0;
    for (DWORD i = 0; i < count_; ++i) {
      const int descriptor = objects_[i]->descriptor();
      if (descriptor >= 0 && !objects_[i]->isSignalledFor(thread_)) descriptors_[found++] = descriptor;
    }
    return {descriptors_.data(), found};
  }

 private:
  ThreadRecord& thread_;
  const DWORD count_;
  std::array<std::shared_ptr<KernelObject>, MAXIMUM_WAIT_OBJECTS> objects_;
  std::array<int, MAXIMUM_WAIT_OBJECTS> descriptors_{};
  DWORD enlisted_ = 0;
};

DWORD failWait(DWORD error) noexcept {
  SetLastError(error);
  return WAIT_FAILED;
}

}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) noexcept {
  if (handles == nullptr || count == 0 || count > MAXIMUM_WAIT_OBJECTS) return failWait(ERROR_INVALID_PARAMETER);
  const bool all = waitAll != FALSE;
  try {
    ThreadRecord& thread = currentThreadRecord();
    std::shared_ptr<Clock> clock;
    std::optional<std::uint64_t> deadline;
    std::unique_lock lock(kernelLock());
    WaitSet set(thread, count);
    if (!set.resolve(handles, all)) return WAIT_FAILED;
    for (;;) {
      if (const auto answer = set.trySatisfy(all)) return *answer;
      if (milliseconds == 0) return WAIT_TIMEOUT;
      if (!clock) {
        if (!thread.wake.open()) return WAIT_FAILED;
        clock = currentClock();
        if (milliseconds != INFINITE) deadline = clock->now() + milliseconds;
      } else if (deadline && clock->now() >= *deadline) {
        return WAIT_TIMEOUT;
      }
      set.enlist();
      const std::span<const int> descriptors = set.descriptors();
      // An object with a descriptor (a process) may have become signalled since the
      // check above; it is left out of the descriptors, so check again before blocking.
      if (const auto answer = set.trySatisfy(all)) return *answer;
      lock.unlock();
      try {
        clock->block(thread.wake, descriptors, deadline);
      } catch (...) {
        lock.lock();
        throw;
      }
      thread.wake.clear();
      lock.lock();
    }
  } catch (const std::bad_alloc&) {
    return failWait(ERROR_NOT_ENOUGH_MEMORY);
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) noexcept {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}
