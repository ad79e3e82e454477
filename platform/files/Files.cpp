/*
 * Implements the Win32 file calls on top of POSIX descriptors. CreateFileW opens the file, takes
 * its share locks and wraps the descriptor in a kernel object behind a handle; the calls that
 * read, write, seek or flush look that object up again by its handle. The calls that take a path
 * work on the name directly, and moving or deleting first asks whether an open denies it. Most
 * failures are turned into a Win32 code in the last error, and the entry points that convert paths
 * catch bad_alloc, since they are noexcept.
 */
#include "platform/files/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/TimeStamps.h"
#include "platform/files/ShareLocks.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/detail/KernelObject.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

using vesk::kernel::detail::KernelObject;
using vesk::kernel::detail::ThreadRecord;

// An open file: signalled, as file handles are when no I/O is pending.
class FileObject final : public KernelObject {
 public:
  // Takes over the descriptor, which is closed when the last shared pointer to the object goes.
  explicit FileObject(int fd) : fd_(fd) {}
  ~FileObject() override { ::close(fd_); }

  bool isSignalledFor(ThreadRecord&) override { return true; }
  bool acquireFor(ThreadRecord&) override { return false; }

  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// Callers rule out null before converting. The conversion allocates and may throw.
std::string nativePath(const wchar_t* path) { return utf::wideToUtf8(path); }

// The kernel lock covers only the lookup, not the I/O that follows. The returned pointer keeps the
// object, and so its descriptor, alive through a call even if the handle is closed meanwhile on
// another thread. Callers return FALSE on an empty result without setting an error themselves.
std::shared_ptr<FileObject> fileOf(HANDLE handle) {
  const std::lock_guard guard(vesk::kernel::detail::kernelLock());
  return vesk::kernel::detail::findHandleOfLocked<FileObject>(handle);
}

// The Win32 error of a failed path operation: a missing parent folder is a missing path.
DWORD pathError(int error, const std::string& path) {
  if (error == ENOENT) {
    const std::size_t slash = path.find_last_of('/');
    struct stat info {};
    // For "/a/b" with no /a the answer is ERROR_PATH_NOT_FOUND; with /a there it is
    // ERROR_FILE_NOT_FOUND. A bare name or one directly under the root has no parent to test and
    // counts as a missing file.
    if (slash != std::string::npos && slash > 0 && ::stat(path.substr(0, slash).c_str(), &info) != 0)
      return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
  }
  return win32ErrorFromErrno(error);
}

BOOL fail(DWORD error) noexcept {
  SetLastError(error);
  return FALSE;
}

FILETIME fileTimeOf(const statx_timestamp& time) { return fileTimeFromUnix(time.tv_sec, time.tv_nsec); }

}  // namespace

// The steps run in a fixed order: derive the open flags, open, turn away folders, take the share
// locks, and only then truncate and create the handle. Nothing in an existing file changes before
// the share check has passed. The security, flags and template arguments are ignored.
HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                   HANDLE) noexcept {
  try {
    if (path == nullptr || *path == L'\0' || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    const bool reads = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    // Append mode applies only when no broader write right is asked for; with GENERIC_WRITE as
    // well, writes go to the file position as usual.
    const bool appends =
        (access & FILE_APPEND_DATA) != 0 && (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) == 0;
    const bool writes = appends || (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
    // Both dispositions empty the file, which needs write access, so this is refused before
    // anything is opened or created.
    if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && !writes) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Writers open for reading too where they may: the share locks need it.
    int flags = O_CLOEXEC | (writes ? O_RDWR : O_RDONLY) | (appends ? O_APPEND : 0);
    // O_EXCL makes the check for an existing file and the creation one step. OPEN_EXISTING and
    // TRUNCATE_EXISTING add no flag, so a missing file makes the open fail.
    if (disposition == CREATE_NEW) flags |= O_CREAT | O_EXCL;
    if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) flags |= O_CREAT;
    const std::string native = nativePath(path);
    // Must be asked before the open, which may create the file; it decides on ERROR_ALREADY_EXISTS
    // at the end.
    const bool existed = ::access(native.c_str(), F_OK) == 0;
    int fd = ::open(native.c_str(), flags, 0600);
    // A file the user may write but not read refuses O_RDWR. If the caller did not ask to read, a
    // write-only open is tried instead.
    if (fd < 0 && errno == EACCES && writes && !reads) fd = ::open(native.c_str(), (flags & ~O_RDWR) | O_WRONLY, 0600);
    if (fd < 0) {
      SetLastError(errno == EISDIR   ? ERROR_ACCESS_DENIED
                   : errno == EEXIST ? ERROR_FILE_EXISTS
                                     : pathError(errno, native));
      return INVALID_HANDLE_VALUE;
    }
    struct stat info {};
    // A read-only open of a folder succeeds on POSIX, so it is caught here and gets the same error
    // as the EISDIR of an open for writing.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
      ::close(fd);
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Appending counts as writing for the share check, and GENERIC_ALL counts as all three kinds.
    const DWORD kinds = (reads ? vesk::files::kAccessRead : 0) | (writes ? vesk::files::kAccessWrite : 0) |
                        ((access & (DELETE | GENERIC_ALL)) != 0 ? vesk::files::kAccessDelete : 0);
    // The mask keeps the three share bits (1, 2 and 4). A descriptor that ended up write-only
    // skips the locks, which need read access.
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY && !vesk::files::takeShareLocks(fd, kinds, shareMode & 0x7)) {
      // Read before the close and set again after it, so that the caller sees the reason the locks
      // were refused.
      const DWORD error = GetLastError();
      ::close(fd);
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    // Emptying waits until the locks are held. O_TRUNC in the open would have wiped a file that
    // another open denies writing to.
    if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && ::ftruncate(fd, 0) != 0) {
      setLastErrorFromErrno();
      ::close(fd);
      return INVALID_HANDLE_VALUE;
    }
    // The object owns the descriptor now, so a failed insertion needs no close here.
    const HANDLE handle = vesk::kernel::detail::insertHandle(std::make_shared<FileObject>(fd));
    if (handle == nullptr) return INVALID_HANDLE_VALUE;
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                         : ERROR_SUCCESS);
    return handle;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

// Repeats the write until all bytes are taken, because a single write may accept fewer. The count
// is zeroed first, so it is defined on every failure.
BOOL WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void* overlapped) noexcept {
  if (written != nullptr) *written = 0;
  if (overlapped != nullptr || (data == nullptr && size != 0)) return fail(ERROR_INVALID_PARAMETER);
  const auto object = fileOf(file);
  if (!object) return FALSE;
  DWORD done = 0;
  // With a size of 10 and a first write of 4, the next one starts at byte 4 with 6 to go; if that
  // fails, the caller is told 4. A size of 0 succeeds without writing.
  while (done < size) {
    const ssize_t n = ::write(object->fd(), static_cast<const char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // EBADF here means the handle was not opened for writing. A write that takes nothing without
    // an error is reported as a full disk, since retrying could loop forever.
    if (n <= 0) {
      if (written != nullptr) *written = done;
      return fail(n < 0 && errno == EBADF ? ERROR_ACCESS_DENIED : win32ErrorFromErrno(n < 0 ? errno : ENOSPC));
    }
    done += static_cast<DWORD>(n);
  }
  if (written != nullptr) *written = done;
  return TRUE;
}

// Reads once and passes a short count on; only an interrupted read is repeated. At the end of the
// file it returns TRUE with a count of 0.
BOOL ReadFile(HANDLE file, void* data, DWORD size, DWORD* read, void* overlapped) noexcept {
  if (read != nullptr) *read = 0;
  if (overlapped != nullptr || (data == nullptr && size != 0)) return fail(ERROR_INVALID_PARAMETER);
  const auto object = fileOf(file);
  if (!object) return FALSE;
  ssize_t n;
  do {
    n = ::read(object->fd(), data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(errno == EBADF ? ERROR_ACCESS_DENIED : win32ErrorFromErrno(errno));
  if (read != nullptr) *read = static_cast<DWORD>(n);
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) noexcept {
  // Indexed by FILE_BEGIN, FILE_CURRENT and FILE_END (0 to 2). The method is unsigned, so one
  // upper bound check protects the index.
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (method > FILE_END) return fail(ERROR_INVALID_PARAMETER);
  const auto object = fileOf(file);
  if (!object) return FALSE;
  const off_t at = ::lseek(object->fd(), static_cast<off_t>(distance.QuadPart), kWhence[method]);
  // With a valid whence, lseek gives EINVAL for a position before the start. Positions past the
  // end are allowed.
  if (at < 0) return fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : win32ErrorFromErrno(errno));
  if (position != nullptr) position->QuadPart = at;
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) noexcept {
  if (size == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const auto object = fileOf(file);
  if (!object) return FALSE;
  struct stat info {};
  if (::fstat(object->fd(), &info) != 0) return fail(win32ErrorFromErrno(errno));
  size->QuadPart = info.st_size;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) noexcept {
  const auto object = fileOf(file);
  if (!object) return FALSE;
  if (::fsync(object->fd()) != 0) return fail(win32ErrorFromErrno(errno));
  return TRUE;
}

namespace {

// False (with ERROR_SHARING_VIOLATION) when an open keeps the file from being deleted.
bool mayDelete(const std::string& path) {
  // O_NONBLOCK keeps the check from waiting on a pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A move target that does not exist yet also ends up here and passes.
  if (fd < 0) return true;  // nothing open through us can hold a file we cannot read
  const bool denied = vesk::files::accessDenied(fd, vesk::files::kAccessDelete);
  ::close(fd);
  if (denied) SetLastError(ERROR_SHARING_VIOLATION);
  return !denied;
}

}  // namespace

BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) noexcept {
  try {
    if (from == nullptr || to == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const std::string source = nativePath(from);
    const std::string target = nativePath(to);
    struct stat info {};
    // Checking the source first lets a later ENOENT be blamed on the target's folder.
    if (::lstat(source.c_str(), &info) != 0) return fail(pathError(errno, source));
    if (!mayDelete(source)) return FALSE;
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    if (replace && !mayDelete(target)) return FALSE;
    // Without the replace flag the kernel itself refuses an existing target, even one that
    // appeared a moment ago, so the target needs no check beforehand.
    const int result = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), replace ? 0 : RENAME_NOREPLACE);
    if (result != 0) {
      if (errno == EXDEV) return fail(ERROR_NOT_SAME_DEVICE);
      if (errno == EEXIST) return fail(ERROR_ALREADY_EXISTS);
      return fail(pathError(errno, target));
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL DeleteFileW(const wchar_t* path) noexcept {
  try {
    if (path == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const std::string native = nativePath(path);
    struct stat info {};
    // lstat looks at a link itself, and the link is also what unlink removes.
    if (::lstat(native.c_str(), &info) != 0) return fail(pathError(errno, native));
    if (S_ISDIR(info.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (!mayDelete(native)) return FALSE;
    if (::unlink(native.c_str()) != 0) return fail(pathError(errno, native));
    return TRUE;
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL GetFileAttributesExW(const wchar_t* path, GET_FILEEX_INFO_LEVELS level, void* information) noexcept {
  try {
    if (path == nullptr || information == nullptr || level != GetFileExInfoStandard)
      return fail(ERROR_INVALID_PARAMETER);
    const std::string native = nativePath(path);
    struct statx info {};
    if (::statx(AT_FDCWD, native.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
      return fail(pathError(errno, native));
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
    const bool directory = S_ISDIR(info.stx_mode);
    data->dwFileAttributes = directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    // Read-only takes the place of NORMAL instead of being added to it. Only the owner's write bit
    // counts, and folders are never marked.
    if (!directory && (info.stx_mode & S_IWUSR) == 0) data->dwFileAttributes = FILE_ATTRIBUTE_READONLY;
    // The mask tells whether the file system filled in the birth time.
    data->ftCreationTime = fileTimeOf((info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_ctime);
    data->ftLastAccessTime = fileTimeOf(info.stx_atime);
    data->ftLastWriteTime = fileTimeOf(info.stx_mtime);
    const ULONGLONG size = directory ? 0 : info.stx_size;
    // A file of 5 GiB (0x140000000 bytes) gives 1 in the high half and 0x40000000 in the low half.
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    return TRUE;
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

DWORD GetFileAttributesW(const wchar_t* path) noexcept {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  return GetFileAttributesExW(path, GetFileExInfoStandard, &data) ? data.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

BOOL PathFileExistsW(const wchar_t* path) noexcept {
  try {
    if (path == nullptr) return FALSE;
    struct stat info {};
    // stat follows links, so a link that leads nowhere counts as absent.
    return ::stat(nativePath(path).c_str(), &info) == 0 ? TRUE : FALSE;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
}

BOOL CreateDirectoryW(const wchar_t* path, LPSECURITY_ATTRIBUTES) noexcept {
  try {
    if (path == nullptr || *path == L'\0') return fail(ERROR_PATH_NOT_FOUND);
    const std::string native = nativePath(path);
    if (::mkdir(native.c_str(), 0700) != 0) {
      if (errno == EEXIST) return fail(ERROR_ALREADY_EXISTS);
      // ENOENT from mkdir concerns the path leading to the new folder, so it is always a missing
      // path here.
      return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32ErrorFromErrno(errno));
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

int SHCreateDirectoryExW(void*, const wchar_t* path, const SECURITY_ATTRIBUTES*) noexcept {
  try {
    if (path == nullptr || *path != L'/') return static_cast<int>(ERROR_BAD_PATHNAME);
    const std::wstring whole(path);
    struct stat info {};
    if (::stat(nativePath(path).c_str(), &info) == 0)
      return static_cast<int>(S_ISDIR(info.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
    // Each slash after the first ends one level: "/a/b/" gives "/a", then "/a/b", then the whole
    // string, which is skipped because it ends in a slash. The last round runs with npos.
    for (std::size_t at = whole.find(L'/', 1);; at = whole.find(L'/', at + 1)) {
      const std::wstring level = whole.substr(0, at);
      // A level that already exists is fine, so only other errors stop the walk. Levels made
      // before a failure stay.
      if (!level.empty() && level.back() != L'/' && !CreateDirectoryW(level.c_str(), nullptr) &&
          GetLastError() != ERROR_ALREADY_EXISTS)
        return static_cast<int>(GetLastError());
      if (at == std::wstring::npos) break;
    }
    return static_cast<int>(ERROR_SUCCESS);
  } catch (const std::bad_alloc&) {
    return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  }
}
