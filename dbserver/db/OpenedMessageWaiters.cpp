// Waiters of message openings and the opener-owned entry lock.

#include "dbserver/db/OpenedMessageWaiters.h"

namespace detail {

bool EntryLock::canEnter(OpenerToken opener) {
  std::lock_guard guard(mutex_);
  return depth_ == 0 || owner_ == opener;
}

void EntryLock::enter(OpenerToken opener) {
  std::unique_lock guard(mutex_);
  freed_.wait(guard, [&] { return depth_ == 0 || owner_ == opener; });
  owner_ = opener;
  ++depth_;
}

void EntryLock::leave() {
  {
    std::lock_guard guard(mutex_);
    // Of two entries by one opener, the first leave only lowers the depth; the last one clears the
    // owner and wakes the waiters.
    if (depth_ == 0 || --depth_ != 0) return;
    owner_ = nullptr;
  }
  // Openers waiting to enter and refused waiters share this condition, so waking just one could
  // pick a waiter that takes nothing.
  freed_.notify_all();
}

void EntryLock::waitUntilFree() {
  std::unique_lock guard(mutex_);
  freed_.wait(guard, [&] { return depth_ == 0; });
}

RealWaiterObject::~RealWaiterObject() {
  // A waiter that never entered must not count down another's entry.
  if (acquired_) lock_->leave();
}

bool RealWaiterObject::wait() {
  if (refused_) {
    lock_->waitUntilFree();
    return true;
  }
  std::lock_guard guard(mutex_);
  // Repeated waits enter once, matching the single leave at destruction.
  if (!acquired_) {
    lock_->enter(opener_);
    acquired_ = true;
  }
  return true;
}

std::shared_ptr<WaiterBase> makeWaiter(const std::shared_ptr<EntryLock>& lock, int connectionKind, OpenerToken opener,
                                       bool refused) {
  if (connectionKind == 2) return std::make_shared<RealWaiterObject>(lock, opener, refused);
  return std::make_shared<FakeWaiterObject>(refused);
}

}  // namespace detail
