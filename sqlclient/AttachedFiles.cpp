#include "sqlclient/AttachedFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

namespace {

std::mutex& registryLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, int>& registry() {
  static std::map<std::string, int> attached;
  return attached;
}

std::string normalized(const std::string& path) {
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ignored);
  return (resolved.empty() ? absolute : resolved).lexically_normal().string();
}

// The engine holds an exclusive flock on every database file it has open.
bool lockedByEngine(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool locked = false;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
    locked = errno == EWOULDBLOCK;
  else
    ::flock(fd, LOCK_UN);
  ::close(fd);
  return locked;
}

}  // namespace

namespace SqlClient {

bool IsDatabaseFileAttached(const std::string& path) {
  const std::string key = normalized(path);
  std::lock_guard<std::mutex> guard(registryLock());
  return registry().contains(key);
}

bool IsDatabaseFileInUse(const std::string& path) { return IsDatabaseFileAttached(path) || lockedByEngine(path); }

}  // namespace SqlClient

namespace sqlclient_internals {

void RegisterAttachedFile(const std::string& path) {
  const std::string key = normalized(path);
  std::lock_guard<std::mutex> guard(registryLock());
  ++registry()[key];
}

void UnregisterAttachedFile(const std::string& path) {
  const std::string key = normalized(path);
  std::lock_guard<std::mutex> guard(registryLock());
  auto entry = registry().find(key);
  if (entry != registry().end() && --entry->second <= 0) registry().erase(entry);
}

}  // namespace sqlclient_internals
