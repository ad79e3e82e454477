/*
 * Keeps temporary data in files that have no name, made in a folder only the current user can
 * enter. TempFile::create opens and checks that folder, makes the file there and keeps just its
 * descriptor, so the data disappears when the descriptor is closed. Reads and writes carry their
 * own offset and do not depend on a file position. Failures are reported through the last error,
 * mostly translated from errno.
 */
#include "platform/TempFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "platform/TimeStamps.h"
#include "platform/files/UniqueFd.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace tempfiles {
namespace {

using vesk::files::UniqueFd;

// Offsets above this would turn negative when cast to off_t for the system calls.
constexpr ULONGLONG kMaxOffset = static_cast<ULONGLONG>(std::numeric_limits<off_t>::max());

// An empty TMPDIR counts as unset. For user 1000 without the variable the path is /tmp/vesk-1000.
std::filesystem::path folderPath() {
  const char* base = std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  return std::filesystem::path(base) / ("vesk-" + std::to_string(geteuid()));
}

// errno must still be that of the failed call here, so nothing that may change it can come in
// between.
bool fail() noexcept {
  setLastErrorFromErrno();
  return false;
}

int failDescriptor() noexcept {
  setLastErrorFromErrno();
  return -1;
}

bool failWith(DWORD code) noexcept {
  SetLastError(code);
  return false;
}

}  // namespace

namespace detail {

// Makes the folder if needed, opens it and then checks owner and mode on the open descriptor, so
// that swapping the path in the meantime cannot change what was checked. The caller owns the
// descriptor returned; -1 means failure, with a description in `problem` if one was given.
int openPrivateFolder(std::string* problem) {
  const std::filesystem::path path = folderPath();
  const auto failWithProblem = [&](const std::string& text) {
    if (problem != nullptr) *problem = "the private folder " + path.string() + " " + text;
    return failDescriptor();
  };
  // An entry that already exists is accepted for now; whether it is a folder of this user is
  // decided below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return failWithProblem(std::string("cannot be made: ") + std::strerror(errno));
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // lstat may overwrite errno, so the code from open is kept and put back before failWithProblem
    // translates it.
    const int error = errno;
    struct stat link {};
    // Opening a link with these flags may answer ENOTDIR as well as ELOOP, so the entry itself is
    // examined to tell a link from a plain file.
    const bool linked = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    const std::string text = linked || error == ELOOP ? "is a link, not a folder of its own"
                             : error == ENOTDIR       ? "is not a folder"
                                                      : std::string("cannot be opened: ") + std::strerror(error);
    errno = error;
    return failWithProblem(text);
  }
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0)
    return failWithProblem(std::string("cannot be read: ") + std::strerror(errno));
  if (status.st_uid != geteuid()) {
    errno = EACCES;
    failWithProblem("belongs to user " + std::to_string(status.st_uid) + ", not to this user (" +
                    std::to_string(geteuid()) + ")");
    // Set last, because failWithProblem has just stored a code derived from errno.
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  // Also a mode the umask took bits from: the owner needs all three.
  if ((status.st_mode & 0777) != 0700 && ::fchmod(folder.get(), 0700) != 0)
    return failWithProblem(std::string("cannot be closed to others: ") + std::strerror(errno));
  return folder.release();
}

// Creates a file under a random name and removes the name at once, leaving the file reachable only
// through the descriptor returned. O_EXCL makes sure that an existing file is never opened
// instead.
int openUnlinked(int folder, const char* prefix) {
  static constexpr char kDigits[] = "0123456789abcdef";
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix != nullptr ? prefix : "";
    // Sixteen digits of four bits use up the 64-bit number, lowest digit first: one ending in 0x3A
    // starts the name with "a3".
    for (std::uint64_t bits = random(), i = 0; i < 16; ++i, bits >>= 4) name += kDigits[bits & 0xF];
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a name already taken is worth another try; after 100 of them the call gives up with
      // ERROR_FILE_EXISTS.
      if (errno == EEXIST) continue;
      return failDescriptor();
    }
    if (::unlinkat(folder, name.c_str(), 0) != 0) {
      // Recorded before the close, which may change errno.
      setLastErrorFromErrno();
      ::close(fd);
      return -1;
    }
    return fd;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return -1;
}

}  // namespace detail

std::string privateFolderProblem() {
  std::string problem;
  // Opened just for its checks; the descriptor closes again on return.
  const UniqueFd folder(detail::openPrivateFolder(&problem));
  return folder ? std::string() : problem;
}

std::filesystem::path privateFolder() {
  const UniqueFd folder(detail::openPrivateFolder());
  if (!folder) return {};
  return folderPath();
}

TempFile::~TempFile() { close(); }

// The source is left with -1, so its destructor closes nothing.
TempFile::TempFile(TempFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  // Without this test, assigning an object to itself would close its own file.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void TempFile::close() noexcept {
  // fd_ becomes -1 in the same step, so a second close does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool TempFile::create(const char* prefix) {
  // A file held from before is given up even when the new one cannot be made.
  close();
  const UniqueFd folder(detail::openPrivateFolder());
  if (!folder) return false;
  // Opened relative to the checked folder, not by its path. The file never has a name here, so
  // `prefix` matters only to the fallback.
  int fd = ::openat(folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without unnamed files answer one of these.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail();
    fd = detail::openUnlinked(folder.get(), prefix);
    if (fd < 0) return false;
  }
  fd_ = fd;
  return true;
}

bool TempFile::read(ULONGLONG offset, void* buffer, ULONG count, ULONG* done) {
  if (done != nullptr) *done = 0;
  if (fd_ < 0) return failWith(ERROR_INVALID_HANDLE);
  // The count is cut to what lies below the limit: 100 bytes asked for 10 below it become 10. At
  // or beyond the limit the read succeeds with 0 bytes, as at the end of the file.
  const ULONGLONG room = offset >= kMaxOffset ? 0 : kMaxOffset - offset;
  if (count > room) count = static_cast<ULONG>(room);
  ULONG total = 0;
  while (total < count) {
    const ssize_t n =
        ::pread(fd_, static_cast<char*>(buffer) + total, count - total, static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    // The end of the file is not an error; `done` tells how much was read.
    if (n == 0) break;
    total += static_cast<ULONG>(n);
  }
  if (done != nullptr) *done = total;
  return true;
}

bool TempFile::write(ULONGLONG offset, const void* buffer, ULONG count, ULONG* done) {
  if (done != nullptr) *done = 0;
  if (fd_ < 0) return failWith(ERROR_INVALID_HANDLE);
  // Written as a subtraction because offset + count could wrap around; a 32-bit count cannot take
  // the limit below zero.
  if (offset > kMaxOffset - count) return failWith(ERROR_FILE_TOO_LARGE);
  ULONG total = 0;
  while (total < count) {
    const ssize_t n =
        ::pwrite(fd_, static_cast<const char*>(buffer) + total, count - total, static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Unlike read, a failed write reports the bytes that were already stored.
      if (done != nullptr) *done = total;
      return fail();
    }
    // Without this a write that makes no progress would repeat forever.
    if (n == 0) {
      if (done != nullptr) *done = total;
      return failWith(ERROR_DISK_FULL);
    }
    total += static_cast<ULONG>(n);
  }
  if (done != nullptr) *done = total;
  return true;
}

bool TempFile::setSize(ULONGLONG size) {
  if (fd_ < 0) return failWith(ERROR_INVALID_HANDLE);
  if (size > kMaxOffset) return failWith(ERROR_FILE_TOO_LARGE);
  // Growing the file fills the new part with zeros; shrinking it drops the data past the new end.
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return fail();
  }
  return true;
}

bool TempFile::size(ULONGLONG* out) {
  if (fd_ < 0) return failWith(ERROR_INVALID_HANDLE);
  struct stat status {};
  if (::fstat(fd_, &status) != 0) return fail();
  *out = static_cast<ULONGLONG>(status.st_size);
  return true;
}

bool TempFile::info(FileInfo* out) {
  if (fd_ < 0) return failWith(ERROR_INVALID_HANDLE);
  struct statx status {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, as the file has no name to
  // ask by.
  if (::statx(fd_, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) return fail();
  const auto toFileTime = [](const statx_timestamp& t) { return fileTimeFromUnix(t.tv_sec, t.tv_nsec); };
  out->size = status.stx_size;
  out->lastWrite = toFileTime(status.stx_mtime);
  out->lastAccess = toFileTime(status.stx_atime);
  // File systems that keep no birth time give the time of the last status change.
  out->creation = toFileTime((status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_ctime);
  return true;
}

}  // namespace tempfiles
