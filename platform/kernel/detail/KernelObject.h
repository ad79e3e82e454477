#pragma once
// The inside of the kernel layer: the lock that guards every object's state, the
// base class of objects, the handle table and the per-thread record that waits use.
// Only the platform's kinds of handle objects (platform/kernel, platform/files)
// include this header.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/WakeSignal.h"
#include "platform/wintypes.h"

namespace vesk::kernel::detail {

struct ThreadRecord;

// Guards the state of every kernel object, the handle table and every wait's
// registration. Never held while a thread blocks.
std::mutex& kernelLock() noexcept;

class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject();

  // Everything below is called with kernelLock() held.

  // Whether a wait by `thread` would be satisfied now.
  virtual bool isSignalledFor(ThreadRecord& thread) = 0;
  // Takes the object for `thread` once a wait has chosen it (an auto-reset event
  // resets, a semaphore counts down, a mutex gets its owner). True when the object
  // was a mutex abandoned by its previous owner.
  virtual bool acquireFor(ThreadRecord& thread) = 0;
  // A descriptor that becomes readable when the object becomes signalled without
  // anyone calling into this layer (a process that ends), else -1.
  virtual int descriptor() const noexcept { return -1; }
  // The owning thread has ended while it held the object.
  virtual void ownerEnded() noexcept {}
  // A wait of `thread` that included the object has ended, whichever object it took.
  virtual void waitEnded(ThreadRecord& /*thread*/) noexcept {}

  void addWaiter(WakeSignal* waiter);
  void removeWaiter(WakeSignal* waiter) noexcept;

 protected:
  // Wakes every thread that waits on this object; they check again.
  void wakeWaiters() noexcept;

 private:
  std::vector<WakeSignal*> waiters_;
};

// What the wait functions know of the calling thread.
struct ThreadRecord {
  ThreadRecord() = default;
  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;
  // Abandons every object the thread still owns.
  ~ThreadRecord();

  WakeSignal wake;
  // Objects (mutexes) this thread owns; kept alive until released or abandoned.
  std::vector<std::shared_ptr<KernelObject>> owned;
};

ThreadRecord& currentThreadRecord();

// Sets ERROR_INVALID_HANDLE as the last error.
void setInvalidHandle() noexcept;

// Enters an object into the handle table; null (with ERROR_NOT_ENOUGH_MEMORY as the
// last error) when the table cannot grow.
HANDLE insertHandle(std::shared_ptr<KernelObject> object) noexcept;

// Takes a handle out of the table and gives its object, null when none. Takes kernelLock().
std::shared_ptr<KernelObject> removeHandle(HANDLE handle);

// The object a handle names, null when none. Requires kernelLock().
std::shared_ptr<KernelObject> findHandleLocked(HANDLE handle);

// The object a handle names when it is of type T, else null with ERROR_INVALID_HANDLE
// as the last error. Requires kernelLock().
template <class T>
std::shared_ptr<T> findHandleOfLocked(HANDLE handle) {
  std::shared_ptr<T> object = std::dynamic_pointer_cast<T>(findHandleLocked(handle));
  if (!object) setInvalidHandle();
  return object;
}

}  // namespace vesk::kernel::detail
