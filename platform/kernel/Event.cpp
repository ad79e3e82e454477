/*
 * Implements events as kernel objects around one flag, which SetEvent and ResetEvent change under
 * the kernel lock. Both go through changeEvent, which differs only in the change it is given.
 * Testing the flag and consuming it are separate steps, so a thread can look at an event without
 * using up its signal.
 */
#include "platform/kernel/Event.h"

#include "platform/kernel/detail/KernelObject.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

using namespace vesk::kernel::detail;

namespace {

class EventObject final : public KernelObject {
 public:
  EventObject(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

  bool isSignalledFor(ThreadRecord&) override { return signalled_; }
  // Consumes the signal of an auto-reset event. The result tells whether the object was abandoned,
  // which cannot happen to an event without an owner.
  bool acquireFor(ThreadRecord&) override {
    if (!manualReset_) signalled_ = false;
    return false;
  }

  void set() noexcept {
    // Raised before the wake-up, so that woken threads find it set. Signals are not counted:
    // setting twice before a wait releases an auto-reset event once.
    signalled_ = true;
    wakeWaiters();
  }
  void reset() noexcept { signalled_ = false; }

 private:
  const bool manualReset_;
  bool signalled_;
};

// Lookup and change share one hold of the lock, so no other thread's change comes between them.
template <class Change>
BOOL changeEvent(HANDLE handle, Change change) noexcept {
  const std::lock_guard guard(kernelLock());
  const auto event = findHandleOfLocked<EventObject>(handle);
  if (!event) return FALSE;
  change(*event);
  return TRUE;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) noexcept {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  try {
    return insertHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL SetEvent(HANDLE event) noexcept {
  return changeEvent(event, [](EventObject& object) { object.set(); });
}

BOOL ResetEvent(HANDLE event) noexcept {
  return changeEvent(event, [](EventObject& object) { object.reset(); });
}
