/*
 * Keeps a count that waits lower and releases raise, up to a fixed maximum. A wait first asks
 * whether the count is above zero and then takes one; a release adds its amount and wakes the
 * waiters to test again. Releases change the count under the kernel lock.
 */
#include "platform/kernel/Semaphore.h"

#include <cstdint>

#include "platform/kernel/detail/KernelObject.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

using namespace vesk::kernel::detail;

namespace {

class SemaphoreObject final : public KernelObject {
 public:
  SemaphoreObject(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}

  bool isSignalledFor(ThreadRecord&) override { return count_ > 0; }
  // Relies on a signalled test just before it, or the count would fall below zero. False means not
  // abandoned.
  bool acquireFor(ThreadRecord&) override {
    --count_;
    return false;
  }

  bool release(LONG releaseCount, LONG* previousCount) noexcept {
    // Added in 64 bits so that the sum cannot wrap. With count 2 and maximum 3, releasing 2 gives
    // 4 and is refused whole, leaving the count at 2.
    if (static_cast<std::int64_t>(count_) + releaseCount > maximum_) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return false;
    }
    // Stored before the addition, and left untouched when the release is refused.
    if (previousCount != nullptr) *previousCount = count_;
    count_ += releaseCount;
    wakeWaiters();
    return true;
  }

 private:
  LONG count_;
  const LONG maximum_;
};

}  // namespace

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) noexcept {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    return insertHandle(std::make_shared<SemaphoreObject>(initialCount, maximumCount));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) noexcept {
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::lock_guard guard(kernelLock());
  const auto object = findHandleOfLocked<SemaphoreObject>(semaphore);
  if (!object) return FALSE;
  return object->release(releaseCount, previousCount) ? TRUE : FALSE;
}
