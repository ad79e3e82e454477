/*
 * Creates temporary files whose names carry the creating process id, and later sweeps out those
 * whose process is gone. The sweep relies on the exact name shape that createTempFile builds, so
 * the two must change together. Both work in the same private folder, and an empty folder path
 * means it cannot be used.
 */
#include "platform/files/NamedTempFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>

#include "platform/TempFiles.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace vesk::files {

DWORD createTempFile(const std::string& prefix, std::string& path, UniqueFd& file) {
  const std::filesystem::path folder = tempfiles::privateFolder();
  if (folder.empty()) return ERROR_ACCESS_DENIED;
  std::string name = (folder / (prefix + std::to_string(::getpid()) + ".XXXXXX")).string();
  // mkostemp replaces the six X's inside name itself, so name holds the real path only after this
  // call. The outputs are assigned only on success.
  UniqueFd created(::mkostemp(name.data(), O_CLOEXEC));
  if (!created) return win32ErrorFromErrno(errno);
  path = std::move(name);
  file = std::move(created);
  return ERROR_SUCCESS;
}

namespace {

// The process id in a name "<prefix><process id>.<six characters>"; 0 for any other name.
pid_t ownerOf(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return 0;
  name.remove_prefix(prefix.size());
  const std::size_t dot = name.find('.');
  // With the prefix "img-", "img-1234.a1B2c3" yields 1234, while "img-12x.a1B2c3" yields 0 because
  // the number must reach right up to the dot.
  if (dot == std::string_view::npos || name.size() - dot - 1 != 6) return 0;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + dot, pid);
  if (error != std::errc() || end != name.data() + dot || pid <= 0) return 0;
  return pid;
}

}  // namespace

void removeTempFilesOfEndedProcesses(const std::string& prefix) {
  const std::filesystem::path folder = tempfiles::privateFolder();
  if (folder.empty()) return;
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return;
  const int descriptor = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    const pid_t owner = ownerOf(entry->d_name, prefix);
    // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH proves it is
    // gone; EPERM means it runs under another user, so the file stays.
    if (owner != 0 && ::kill(owner, 0) != 0 && errno == ESRCH) ::unlinkat(descriptor, entry->d_name, 0);
  }
  ::closedir(directory);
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
