#include "platform/files/NamedTempFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/TempFiles.h"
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
  fd_ = -1;
  return closed;
}

DWORD createTempFile(const std::string& prefix, std::string& path, UniqueFd& file) {
  const std::filesystem::path folder = tempfiles::privateFolder();
  if (folder.empty()) return ERROR_ACCESS_DENIED;
  std::string name = (folder / (prefix + "XXXXXX")).string();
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
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return ERROR_SUCCESS;
}

}  // namespace vesk::files
