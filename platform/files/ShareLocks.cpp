/*
 * Emulates share modes with shared one-byte locks, where an open marks both what it does and what
 * it denies others. Conflicts are found by probing the opposite byte: my access against others'
 * denials, and my denials against others' accesses.
 */
#include "platform/files/ShareLocks.h"

#include <fcntl.h>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace vesk::files {
namespace {

constexpr off_t kBase = static_cast<off_t>(0x7FFF000000000000LL);
constexpr DWORD kKinds[] = {kAccessRead, kAccessWrite, kAccessDelete};

// Accesses sit at offsets 0 to 2 and denials at 4 to 6. Opening for read while sharing only read
// takes offsets 0, 5 and 6.
off_t hasByte(DWORD kind) { return kBase + (kind == kAccessRead ? 0 : kind == kAccessWrite ? 1 : 2); }
off_t deniesByte(DWORD kind) { return kBase + 4 + (kind == kAccessRead ? 0 : kind == kAccessWrite ? 1 : 2); }

flock range(short type, off_t start) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  return lock;
}

bool holdShared(int fd, off_t byte) {
  flock lock = range(F_RDLCK, byte);
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether an open other than fd's holds a lock on the byte.
bool heldByOther(int fd, off_t byte) {
  // The probe asks for a write lock, which any shared lock blocks, without taking it. Locks of
  // fd's own open file description never conflict with it.
  flock lock = range(F_WRLCK, byte);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

void releaseAll(int fd) {
  flock lock = range(F_UNLCK, kBase);
  // Eight bytes from the base cover both groups.
  lock.l_len = 8;
  ::fcntl(fd, F_OFD_SETLK, &lock);
}

}  // namespace

bool takeShareLocks(int fd, DWORD access, DWORD shared) noexcept {
  // Take first, then look: two opens racing each see the other's locks, so at worst
  // both fail, never both succeed.
  for (DWORD kind : kKinds) {
    if (((access & kind) != 0 && !holdShared(fd, hasByte(kind))) ||
        ((shared & kind) == 0 && !holdShared(fd, deniesByte(kind)))) {
      // The error is saved before releasing, because the unlock call can change errno.
      setLastErrorFromErrno();
      releaseAll(fd);
      return false;
    }
  }
  for (DWORD kind : kKinds) {
    const bool conflict = ((access & kind) != 0 && heldByOther(fd, deniesByte(kind))) ||
                          ((shared & kind) == 0 && heldByOther(fd, hasByte(kind)));
    if (conflict) {
      releaseAll(fd);
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
  }
  return true;
}

bool accessDenied(int fd, DWORD access) noexcept {
  for (DWORD kind : kKinds)
    if ((access & kind) != 0 && heldByOther(fd, deniesByte(kind))) return true;
  return false;
}

}  // namespace vesk::files
