/*
 * Counts, per normalized path, how many attachments of this process hold a database file, in one
 * map behind one lock. Each registration needs its own unregistration, and the attachment query
 * only looks for the key.
 */
#include "sqlclient/AttachedFiles.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/files/FileOperations.h"
#include "platform/text/Utf.h"

namespace {

// Neither is ever destroyed: attachments released during the process exit still
// unregister their files.
std::mutex& registryLock() {
  static auto* const lock = new std::mutex;
  return *lock;
}

// guarded by registryLock()
std::map<std::string, int>& registry() {
  static auto* const attached = new std::map<std::string, int>;
  return *attached;
}

// weakly_canonical resolves symlinks and accepts a path whose last parts do not exist. On failure
// it returns an empty path, and the absolute form becomes the key.
std::string normalized(const std::string& path) {
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ignored);
  return (resolved.empty() ? absolute : resolved).lexically_normal().string();
}

}  // namespace

namespace SqlClient {

bool IsDatabaseFileAttached(const std::string& path) {
  const std::string key = normalized(path);
  std::lock_guard<std::mutex> guard(registryLock());
  return registry().contains(key);
}

bool IsDatabaseFileInUse(const std::string& path) {
  return IsDatabaseFileAttached(path) || vesk::files::isLockedByOthers(utf::utf8ToWide(path));
}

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
  // With two attachments of one file the first release lowers the count to 1 and keeps the entry;
  // the second erases it. An unknown path is ignored.
  if (entry != registry().end() && --entry->second <= 0) registry().erase(entry);
}

}  // namespace sqlclient_internals
