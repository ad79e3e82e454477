/*
 * Holds the process-wide handle table, the lock that guards it and the per-thread wait records.
 * insertHandle() and removeHandle() take kernelLock() themselves, and since std::mutex is not
 * recursive they must not be called with it held. findHandleLocked() leaves the locking to its
 * caller, so that one hold covers both finding an object and using it.
 */
#include "platform/kernel/detail/KernelObject.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace vesk::kernel::detail {

namespace {

class HandleTable {
 public:
  HANDLE insert(std::shared_ptr<KernelObject> object) {
    const std::uintptr_t value = next_;
    // May throw, leaving next_ unchanged; insertHandle() turns std::bad_alloc into a null handle.
    objects_.emplace(value, std::move(object));
    // Handle values are never reused, so a stale handle cannot reach a newer object.
    next_ += 4;
    return reinterpret_cast<HANDLE>(value);
  }

  std::shared_ptr<KernelObject> find(HANDLE handle) const {
    const auto found = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == objects_.end() ? nullptr : found->second;
  }

  std::shared_ptr<KernelObject> remove(HANDLE handle) {
    const auto found = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == objects_.end()) return nullptr;
    std::shared_ptr<KernelObject> object = std::move(found->second);
    objects_.erase(found);
    return object;
  }

 private:
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects_;
  // Handles run 0x100, 0x104, 0x108 and so on, leaving null free to mean failure.
  std::uintptr_t next_ = 0x100;
};

// Never destroyed: threads may still close handles while the process exits.
HandleTable& handleTable() {
  static HandleTable& table = *new HandleTable;
  return table;
}

thread_local ThreadRecord tThreadRecord;

}  // namespace

std::mutex& kernelLock() noexcept {
  static std::mutex lock;
  return lock;
}

KernelObject::~KernelObject() = default;

void KernelObject::addWaiter(WakeSignal* waiter) { waiters_.push_back(waiter); }

// Removes one entry per call: an object given twice to a wait-any has the same waiter listed
// twice.
void KernelObject::removeWaiter(WakeSignal* waiter) noexcept {
  const auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (found != waiters_.end()) waiters_.erase(found);
}

void KernelObject::wakeWaiters() noexcept {
  for (WakeSignal* waiter : waiters_) waiter->wake();
}

ThreadRecord::~ThreadRecord() {
  // Declared outside the locked block so that the references are dropped, and objects perhaps
  // destroyed, after the lock is left.
  std::vector<std::shared_ptr<KernelObject>> ended;
  {
    const std::lock_guard guard(kernelLock());
    ended.swap(owned);
    for (const auto& object : ended) object->ownerEnded();
  }
}

ThreadRecord& currentThreadRecord() { return tThreadRecord; }

void setInvalidHandle() noexcept { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE insertHandle(std::shared_ptr<KernelObject> object) noexcept {
  try {
    const std::lock_guard guard(kernelLock());
    return handleTable().insert(std::move(object));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

std::shared_ptr<KernelObject> findHandleLocked(HANDLE handle) { return handleTable().find(handle); }

// Returning the object lets a last reference be dropped by the caller, outside the lock.
std::shared_ptr<KernelObject> removeHandle(HANDLE handle) {
  const std::lock_guard guard(kernelLock());
  return handleTable().remove(handle);
}

}  // namespace vesk::kernel::detail
