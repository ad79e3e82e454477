#pragma once
// One hive: the tree of one root, kept in the file "<root name>.hive" of the registry
// folder and the journal "<root name>.journal" of the changes made since that file
// was written (HiveJournal.h). Writers hold the lock file "<root name>.lock" (flock,
// shared by every process), catch up with the files, change the tree and append the
// change to the journal as one group, which readers apply only once it is whole.
// When the journal has grown past half the hive file (or there is no hive file yet)
// the writer writes the tree whole instead, through a temporary file
// "<root name>.tmp.<pid>.<n>" renamed over the hive (so a reader never sees half a
// file), and starts an empty journal after it. Readers re-read the hive file only
// when it changed and apply only what was added to the journal since they last
// looked.
// A journal damaged before its end (HiveJournal.h) is never cut or written over: the
// tree is read up to the damage, the journal is kept under a name of its own,
// "<root name>.journal.damaged.<n>", the tree as read is written whole (so that it
// goes on from there without replaying past the damage), and a notice names the kept
// file (Notices.h). Until that has succeeded, the hive reads as far as the damage and
// refuses writes.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/files/UniqueFd.h"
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

  // Runs the changer on the current tree under the cross-process lock. The changer
  // changes the tree through the tree's edits only. When it succeeds and reports a
  // change, the change is written (ERROR_CANTWRITE when that fails or the hive file
  // would grow beyond its bound; the change is then dropped). A failing changer
  // must leave the tree unchanged. The first write of the object removes the
  // temporary files that writers killed before their rename left behind.
  LONG write(const std::function<LONG(Tree&, bool& changed)>& changer);

 private:
  struct Identity {
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified = 0, changed = 0;
    bool operator==(const Identity&) const = default;
  };

  struct FileId {
    unsigned long long device = 0, inode = 0;
    bool operator==(const FileId&) const = default;
  };
  enum class CatchUp { Done, Reload, TooLarge, Damaged, Unreadable };

  // Where the damage of a journal starts.
  struct Damage {
    FileId journal;
    std::size_t at = 0;
  };

  static Identity identityOf(const struct stat& info);
  // With `locked` (the writers' lock held) a damaged journal is set aside; without,
  // the tree is read up to the damage and damagePending_ set.
  LONG refresh(bool locked);
  LONG refreshHive();
  CatchUp catchUpJournal();
  vesk::files::UniqueFd replaceFile(const std::filesystem::path& target, const std::string& text) const;
  LONG store();
  LONG startJournal();
  LONG append(const std::string& group);
  LONG setAsideJournal();
  std::filesystem::path keptJournalName(const FileId& journal) const;
  vesk::files::UniqueFd lockWriters() const;
  void removeLeftTemporaries() const;
  Tree freshTree() const;

  std::mutex mutex_;
  Root root_;
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::filesystem::path lockFile_;
  std::filesystem::path journalFile_;
  // guarded by mutex_:
  bool loaded_ = false;
  bool cleaned_ = false;            // the left temporary files were removed
  Identity identity_;               // of the hive file read (all zero: there is none)
  std::uint64_t hiveSequence_ = 0;  // at the top of the hive file read
  FileId journal_;                  // the journal applied
  std::size_t journalEnd_ = 0;      // the length of its whole groups applied (0: no journal applies)
  std::optional<Damage> damage_;    // of the journal applied, once found
  bool damagePending_ = false;      // found by a refresh without the writers' lock
  FileId damageReported_;           // the damaged journal whose set-aside failure was reported
  Tree tree_;
};

// The hive of a root in the given folder (one object per folder and root, kept for
// the life of the process).
std::shared_ptr<Hive> hiveFor(const std::filesystem::path& folder, Root root);

}  // namespace registry
