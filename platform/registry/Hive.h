#pragma once
// One hive: the tree of one root, kept in the file "<root name>.hive" of the registry
// folder. Readers see the file as the last writer left it (writers replace it by
// rename, so a reader never sees half a file) and re-read it only when it changed.
// Writers hold the lock file "<root name>.lock" (flock, shared by every process),
// re-read the tree, change it and write it back whole through a temporary file
// "<root name>.tmp.<pid>.<n>" that is renamed over the hive.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/registry/RegistryTree.h"
#include "platform/wintypes.h"

namespace registry {

enum class Root { ClassesRoot, CurrentUser, LocalMachine };

const char* rootName(Root root);

// The folder of the hives: VESK_REGISTRY, else the user's configuration folder
// ($XDG_CONFIG_HOME or ~/.config) followed by vesk/registry.
std::filesystem::path registryFolder();

// The largest hive file that is read; a larger one is refused as damaged, and a
// change that would make the file larger is not written.
inline constexpr unsigned long long kMaxHiveFileBytes = 64ull * 1024 * 1024;

// The security of a hive's root key, inherited by the keys created below it.
extern const wchar_t* const kDefaultKeySecurity;

class Hive {
 public:
  Hive(std::filesystem::path folder, Root root);
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  Root root() const noexcept { return root_; }
  const std::filesystem::path& folder() const noexcept { return folder_; }
  const std::filesystem::path& file() const noexcept { return file_; }

  // Runs the reader on the current tree; its result, or ERROR_BADDB when the hive
  // file is not well-formed or too large, ERROR_CANTREAD when it cannot be read.
  LONG read(const std::function<LONG(const Tree&)>& reader);

  // Runs the changer on the current tree under the cross-process lock. When it
  // succeeds and reports a change, the tree is written back (ERROR_CANTWRITE when
  // that fails or the file would grow beyond its bound; the change is then
  // dropped). A failing changer must leave the tree unchanged. The first write of
  // the object removes the temporary files that writers killed before their
  // rename left behind.
  LONG write(const std::function<LONG(Tree&, bool& changed)>& changer);

 private:
  struct Identity {
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified = 0, changed = 0;
    bool operator==(const Identity&) const = default;
  };

  static Identity identityOf(const struct stat& info);
  LONG refresh();
  LONG store();
  void removeLeftTemporaries() const;
  Tree freshTree() const;

  std::mutex mutex_;
  Root root_;
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::filesystem::path lockFile_;
  // guarded by mutex_:
  bool loaded_ = false;
  bool cleaned_ = false;  // the left temporary files were removed
  Identity identity_;
  Tree tree_;
};

// The hive of a root in the given folder (one object per folder and root, kept for
// the life of the process).
std::shared_ptr<Hive> hiveFor(const std::filesystem::path& folder, Root root);

}  // namespace registry
