/*
 * Provides unnamed mutexes as kernel objects with an owner and a recursion count, and passes named
 * ones on to their own implementation. While a thread owns an unnamed mutex, its record holds a
 * shared pointer to it, so the mutex outlives the closing of its handles. Ownership changes under
 * the kernel lock, and ReleaseMutex tells the two kinds apart by the object's type.
 */
#include "platform/kernel/Mutex.h"

#include <algorithm>

#include "platform/kernel/detail/KernelObject.h"
#include "platform/kernel/detail/NamedMutex.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

using namespace vesk::kernel::detail;

namespace {

class MutexObject final : public KernelObject, public std::enable_shared_from_this<MutexObject> {
 public:
  // The owner itself also counts as able to take the mutex, so entering again does not block.
  bool isSignalledFor(ThreadRecord& thread) override { return owner_ == nullptr || owner_ == &thread; }

  // Requires that isSignalledFor held for this thread under the same lock, since a foreign owner
  // is not checked here. Returns true once after an owner ended without releasing, then clears
  // that mark.
  bool acquireFor(ThreadRecord& thread) override {
    if (owner_ == nullptr) {
      // Recorded first: a failure to record leaves the mutex as it was.
      thread.owned.push_back(shared_from_this());
      owner_ = &thread;
    }
    ++recursion_;
    const bool abandoned = abandoned_;
    abandoned_ = false;
    return abandoned;
  }

  // Drops all levels at once, however deep the owner had entered, and leaves the mark that the
  // next acquireFor reports.
  void ownerEnded() noexcept override {
    owner_ = nullptr;
    recursion_ = 0;
    abandoned_ = true;
    wakeWaiters();
  }

  // Gives back one level; the record's hold on the mutex is handed to `released`
  // so that the caller drops it after leaving the kernel lock.
  bool release(ThreadRecord& thread, std::shared_ptr<KernelObject>& released) noexcept {
    if (owner_ != &thread) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    // Only the last level frees the mutex: after three acquisitions the count goes 3, 2, 1, 0 and
    // waiters are woken at 0.
    if (--recursion_ == 0) {
      owner_ = nullptr;
      const auto found = std::find_if(thread.owned.begin(), thread.owned.end(),
                                      [this](const auto& object) { return object.get() == this; });
      if (found != thread.owned.end()) {
        // Moved out before the erase, which could otherwise destroy this object while its own
        // method is still running.
        released = std::move(*found);
        thread.owned.erase(found);
      }
      wakeWaiters();
    }
    return true;
  }

 private:
  ThreadRecord* owner_ = nullptr;
  unsigned long recursion_ = 0;
  bool abandoned_ = false;
};

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) noexcept {
  if (name != nullptr) {
    if (*name == u'\0') {
      SetLastError(ERROR_INVALID_NAME);
      return nullptr;
    }
    try {
      return createNamedMutex(initialOwner, utf::utf16ToWide(name));
    } catch (const std::bad_alloc&) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  try {
    auto mutex = std::make_shared<MutexObject>();
    // Ownership is taken before a handle exists, so no other thread can get in first.
    if (initialOwner != FALSE) {
      const std::lock_guard guard(kernelLock());
      mutex->acquireFor(currentThreadRecord());
    }
    const HANDLE handle = insertHandle(mutex);
    // Undoes the ownership, because the thread's record would otherwise keep alive a mutex that no
    // handle reaches.
    if (handle == nullptr && initialOwner != FALSE) {
      std::shared_ptr<KernelObject> released;
      const std::lock_guard guard(kernelLock());
      mutex->release(currentThreadRecord(), released);
    }
    return handle;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL ReleaseMutex(HANDLE mutex) noexcept {
  // Declared before the guard and therefore destroyed after it, so a last reference is dropped
  // outside the kernel lock.
  std::shared_ptr<KernelObject> released;
  const std::lock_guard guard(kernelLock());
  const auto object = findHandleLocked(mutex);
  if (const auto plain = std::dynamic_pointer_cast<MutexObject>(object))
    return plain->release(currentThreadRecord(), released) ? TRUE : FALSE;
  if (object) {
    // An engaged result means the object is a named mutex and carries the outcome; an empty one
    // means another kind of object, such as an event, and falls through to the invalid handle
    // error.
    if (const auto named = releaseIfNamedMutexLocked(*object, currentThreadRecord(), released))
      return *named ? TRUE : FALSE;
  }
  setInvalidHandle();
  return FALSE;
}
