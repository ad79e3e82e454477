/*
 * Keeps a private per-user temporary folder and creates, owns and writes files in it.
 * createTempFile first has privateTempDir make or verify the folder, then hands the new descriptor
 * over through UniqueFd, which closes it on any path that does not pass it on.
 */
#include "platform/files/TempFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace vesk::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool UniqueFd::reset() noexcept {
  if (fd_ < 0) return true;
  const bool closed = ::close(fd_) == 0;
  // The number is forgotten even when close fails, since it may already belong to another open
  // file and must not be closed twice.
  fd_ = -1;
  return closed;
}

DWORD privateTempDir(std::string& folder) {
  const char* base = std::getenv("TMPDIR");
  std::string path = base != nullptr && *base != '\0' ? base : "/tmp";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A TMPDIR of "/var/tmp/" and user id 1000 give "/var/tmp/vesk-1000".
  path += "/vesk-" + std::to_string(::getuid());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return win32ErrorFromErrno(errno);
  struct stat info {};
  // An existing entry passes mkdir's check, so it is examined here. lstat does not follow a link,
  // so a link fails the directory test below, as does any group or other permission bit.
  if (::lstat(path.c_str(), &info) != 0) return win32ErrorFromErrno(errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) return ERROR_ACCESS_DENIED;
  folder = path + "/";
  return ERROR_SUCCESS;
}

DWORD createTempFile(const std::string& prefix, std::string& path, UniqueFd& file) {
  std::string folder;
  if (const DWORD error = privateTempDir(folder); error != ERROR_SUCCESS) return error;
  std::string name = folder + prefix + "XXXXXX";
  UniqueFd created(::mkostemp(name.data(), O_CLOEXEC));
  if (!created) return win32ErrorFromErrno(errno);
  path = std::move(name);
  file = std::move(created);
  return ERROR_SUCCESS;
}

DWORD writeAll(int fd, const void* bytes, std::size_t size) {
  const char* data = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return win32ErrorFromErrno(errno);
    }
    // A write may take only part of the data; the next round continues after the bytes already
    // accepted.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return ERROR_SUCCESS;
}

}  // namespace vesk::files
