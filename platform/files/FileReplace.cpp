/*
 * Puts one file in the place of another by renaming it, while holding a lock on the file that is
 * to disappear. A caller may first take a snapshot with getFileState; replaceFile then compares it
 * with the state of the locked file, and both are built by the same helper so that the fields
 * correspond. Failures come back as Win32 codes in the return value.
 */
#include "platform/files/FileReplace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/FileOperations.h"
#include "platform/files/UniqueFd.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace vesk::files {

namespace {

bool sameTime(const timespec& a, const timespec& b) noexcept { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

FileState stateOf(const struct stat& info) noexcept {
  FileState state;
  state.device = info.st_dev;
  state.inode = info.st_ino;
  state.size = info.st_size;
  state.modified = info.st_mtim;
  state.changed = info.st_ctim;
  return state;
}

}  // namespace

// The change time also exposes a rewrite that kept the size and then set the modification time
// back.
bool FileState::operator==(const FileState& other) const noexcept {
  return device == other.device && inode == other.inode && size == other.size && sameTime(modified, other.modified) &&
         sameTime(changed, other.changed);
}

DWORD getFileState(const std::wstring& path, FileState& state) {
  struct stat info {};
  if (::lstat(utf::wideToUtf8(path).c_str(), &info) != 0) return win32ErrorFromErrno(errno);
  state = stateOf(info);
  return ERROR_SUCCESS;
}

DWORD replaceFile(const std::wstring& replaced, const std::wstring& replacement, const FileState* unchangedSince) {
  const std::string target = utf::wideToUtf8(replaced);
  const std::string source = utf::wideToUtf8(replacement);
  struct stat sourceInfo {};
  if (::lstat(source.c_str(), &sourceInfo) != 0) return win32ErrorFromErrno(errno);
  if (!S_ISREG(sourceInfo.st_mode)) return ERROR_ACCESS_DENIED;
  // O_NOFOLLOW makes a link fail here, and O_NONBLOCK keeps the open from waiting if the name
  // leads to a pipe.
  const UniqueFd original(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!original) return win32ErrorFromErrno(errno);
  if (::flock(original.get(), LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : win32ErrorFromErrno(errno);
  // From here on no engine can open the original; the lock goes with the descriptor.
  if (isLockedByOthers(replacement)) return ERROR_SHARING_VIOLATION;
  // One state is read through the descriptor and one through the name: another process may have
  // renamed a file over the target between the open and the lock, which would leave the lock on a
  // file that no longer has the name.
  struct stat held {};
  struct stat named {};
  if (::fstat(original.get(), &held) != 0 || ::lstat(target.c_str(), &named) != 0) return win32ErrorFromErrno(errno);
  // The name must still lead to the file that is locked, and that file must be the
  // version the caller saw.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return ERROR_UNABLE_TO_REMOVE_REPLACED;
  if (unchangedSince != nullptr && !(stateOf(held) == *unchangedSince)) return ERROR_UNABLE_TO_REMOVE_REPLACED;
  // The rename swaps the name in one step, so the target name is never absent in between.
  if (::rename(source.c_str(), target.c_str()) != 0)
    return errno == EXDEV ? ERROR_NOT_SAME_DEVICE : win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

}  // namespace vesk::files
