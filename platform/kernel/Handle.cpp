/*
 * Closes and duplicates entries of the handle table and gives UniqueHandle its transfer of
 * ownership. Duplicating resolves the source to its object and inserts that object again, so both
 * handles share it and either can be closed first. The lock taken here covers only the lookup; the
 * shared pointer keeps the object alive until it is inserted.
 */
#include "platform/kernel/Handle.h"

#include <unistd.h>

#include "platform/kernel/detail/KernelObject.h"
#include "platform/kernel/detail/ProcessObject.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

using namespace vesk::kernel::detail;

BOOL CloseHandle(HANDLE handle) noexcept {
  if (handle == GetCurrentProcess()) return TRUE;
  if (!removeHandle(handle)) {
    setInvalidHandle();
    return FALSE;
  }
  return TRUE;
}

HANDLE GetCurrentProcess() noexcept { return INVALID_HANDLE_VALUE; }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options) noexcept {
  // Cleared first, so that every failure below leaves a null handle behind.
  if (target != nullptr) *target = nullptr;
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<KernelObject> object;
  // The pseudo handle has no table entry to look up, so a real process object is opened by process
  // id.
  if (source == GetCurrentProcess()) {
    object = openProcessObject(static_cast<DWORD>(::getpid()));
    if (!object) return FALSE;
  } else {
    const std::lock_guard guard(kernelLock());
    object = findHandleLocked(source);
  }
  if (!object) {
    setInvalidHandle();
    return FALSE;
  }
  const HANDLE copy = insertHandle(std::move(object));
  if (copy == nullptr) return FALSE;
  // The source is closed only once the copy exists, so a failed duplication leaves it open. For
  // the pseudo handle this does nothing.
  if ((options & DUPLICATE_CLOSE_SOURCE) != 0) CloseHandle(source);
  *target = copy;
  return TRUE;
}

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
  // release() empties the other wrapper before reset() closes the old handle, so the moved handle
  // never has two owners.
  if (this != &other) reset(other.release());
  return *this;
}

HANDLE UniqueHandle::release() noexcept {
  const HANDLE handle = handle_;
  handle_ = nullptr;
  return handle;
}

void UniqueHandle::reset(HANDLE handle) noexcept {
  if (*this) CloseHandle(handle_);
  handle_ = handle;
}
