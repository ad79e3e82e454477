#include "platform/registry/Hive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include "platform/files/UniqueFd.h"
#include "platform/registry/HiveFile.h"
#include "platform/registry/HiveJournal.h"
#include "platform/registry/JournalSync.h"
#include "platform/registry/Notices.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace registry {

using vesk::files::UniqueFd;

const wchar_t* const kDefaultKeySecurity = L"D:(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KA;;;CO)";

const char* rootName(Root root) {
  switch (root) {
    case Root::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case Root::CurrentUser: return "HKEY_CURRENT_USER";
    case Root::LocalMachine: return "HKEY_LOCAL_MACHINE";
  }
  return "";
}

std::filesystem::path registryFolder() {
  const char* named = std::getenv("VESK_REGISTRY");
  if (named != nullptr && *named != '\0') return named;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config != nullptr && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "/") / ".config";
  }
  return base / "vesk" / "registry";
}

namespace {

// The journal's size below which it is never folded into the hive file, and the
// size beyond which it is refused as damaged.
constexpr std::size_t kMinJournalBytes = 256 * 1024;
constexpr std::size_t kMaxJournalBytes = 3 * kMaxHiveFileBytes;

bool writeAll(int fd, const std::string& text, std::size_t at = 0) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The prefix of the temporary files of a root's writers.
std::string temporaryPrefix(Root root) { return std::string(rootName(root)) + ".tmp."; }

// The sequence number at the top of a hive file (nothing when unreadable).
std::optional<std::uint64_t> headerSequence(int fd) {
  char buffer[64];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  return parseSequence(std::string_view(buffer, static_cast<std::size_t>(n)));
}

bool readRange(int fd, std::size_t at, std::size_t length, std::string& text) {
  text.assign(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, text.data() + done, length - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return done == length;
}

}  // namespace

Hive::Hive(std::filesystem::path folder, Root root)
    : root_(root),
      folder_(std::move(folder)),
      file_(folder_ / (std::string(rootName(root)) + ".hive")),
      lockFile_(folder_ / (std::string(rootName(root)) + ".lock")),
      journalFile_(folder_ / (std::string(rootName(root)) + ".journal")) {}

Hive::Identity Hive::identityOf(const struct stat& info) {
  return Identity{static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino),
                  static_cast<unsigned long long>(info.st_size),
                  info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                  info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
}

Tree Hive::freshTree() const {
  Tree tree;
  tree.root.id = tree.nextStamp();
  tree.root.security = kDefaultKeySecurity;
  tree.root.lastWrite = currentFileTime();
  if (root_ == Root::CurrentUser) {
    // The mount point of HKEY_CLASSES_ROOT in the user's tree, present as on Windows.
    bool created = false;
    Key& software = tree.root.addSubkey(L"Software", tree.nextStamp(), tree.root.security, created);
    software.addSubkey(L"Classes", tree.nextStamp(), tree.root.security, created);
  }
  tree.measure();
  return tree;
}

LONG Hive::refreshHive() {
  const UniqueFd file(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) {
    if (errno != ENOENT && errno != ENOTDIR) return ERROR_CANTREAD;
    if (!loaded_ || identity_ != Identity{}) {
      tree_ = freshTree();
      identity_ = Identity{};
      hiveSequence_ = 0;
      journal_ = FileId{};
      journalEnd_ = 0;
      loaded_ = true;
    }
    return ERROR_SUCCESS;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return ERROR_CANTREAD;
  const Identity seen = identityOf(info);
  // File times are coarse and inode numbers come back, so the identity alone can miss
  // a change; every change also raises the sequence number at the top of the file.
  if (loaded_ && seen == identity_ && headerSequence(file.get()) == hiveSequence_) return ERROR_SUCCESS;
  if (seen.size > kMaxHiveFileBytes) {
    loaded_ = false;
    return ERROR_BADDB;
  }
  std::string text;
  if (!readRange(file.get(), 0, static_cast<std::size_t>(info.st_size), text)) return ERROR_CANTREAD;
  auto tree = parseTree(text);
  if (!tree) {
    loaded_ = false;
    return ERROR_BADDB;
  }
  tree_ = std::move(*tree);
  identity_ = seen;
  hiveSequence_ = tree_.sequence;
  journal_ = FileId{};
  journalEnd_ = 0;
  loaded_ = true;
  return ERROR_SUCCESS;
}

Hive::CatchUp Hive::catchUpJournal() {
  if (identity_ == Identity{}) return CatchUp::Done;  // a journal follows a hive file
  const UniqueFd file(::open(journalFile_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) {
    if (errno != ENOENT && errno != ENOTDIR) return CatchUp::Unreadable;
    if (journalEnd_ > 0) return CatchUp::Reload;
    journal_ = FileId{};
    return CatchUp::Done;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return CatchUp::Unreadable;
  const FileId id{static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)};
  const auto size = static_cast<std::size_t>(info.st_size);
  std::size_t start = journalEnd_;
  if (journalEnd_ > 0) {
    // What was applied from the journal must still be there: a journal is only ever
    // replaced after the hive file was, and only cut back to its whole groups.
    if (id != journal_ || size < journalEnd_) return CatchUp::Reload;
    if (size == journalEnd_) return CatchUp::Done;
  } else {
    std::string head;
    if (!readRange(file.get(), 0, std::min<std::size_t>(size, 64), head)) return CatchUp::Unreadable;
    const auto sequence = parseJournalHeader(head, start);
    if (!sequence || *sequence != hiveSequence_) return CatchUp::Done;  // it follows another hive file
  }
  if (size > kMaxJournalBytes) return CatchUp::TooLarge;
  // Nothing past a known damage is read: a group after it may rest on the damaged one.
  std::size_t end = size;
  if (damage_ && damage_->journal == id) end = std::clamp(damage_->at, start, size);
  std::string text;
  if (!readRange(file.get(), start, end - start, text)) return CatchUp::Unreadable;
  const JournalReplay replay = replayJournal(tree_, text);
  if (replay.treeSpoiled) {
    // Read the hive file again and replay only the groups before the damage.
    damage_ = Damage{id, start + replay.taken};
    return CatchUp::Reload;
  }
  journal_ = id;
  journalEnd_ = start + replay.taken;
  if (replay.damaged) damage_ = Damage{id, journalEnd_};
  if (damage_ && damage_->journal == id && damage_->at == journalEnd_ && size > journalEnd_) return CatchUp::Damaged;
  return CatchUp::Done;
}

LONG Hive::refresh(bool locked) {
  damagePending_ = false;
  // Each new try follows a writer that replaced the files meanwhile.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const LONG status = refreshHive();
    if (status != ERROR_SUCCESS) return status;
    switch (catchUpJournal()) {
      case CatchUp::Done: return ERROR_SUCCESS;
      case CatchUp::Damaged:
        if (locked) return setAsideJournal();
        damagePending_ = true;
        return ERROR_SUCCESS;
      case CatchUp::TooLarge: loaded_ = false; return ERROR_BADDB;
      case CatchUp::Unreadable: loaded_ = false; return ERROR_CANTREAD;
      case CatchUp::Reload: loaded_ = false; break;
    }
  }
  return ERROR_CANTREAD;
}

LONG Hive::read(const std::function<LONG(const Tree&)>& reader) {
  std::lock_guard guard(mutex_);
  LONG status = refresh(false);
  if (status == ERROR_SUCCESS && damagePending_) {
    // Setting a damaged journal aside takes the writers' lock. The tree as read up to
    // the damage serves the reader whether or not that succeeds.
    if (const UniqueFd lock = lockWriters(); lock) {
      status = refresh(true);
      if (status == ERROR_CANTWRITE) status = ERROR_SUCCESS;
    }
  }
  if (status != ERROR_SUCCESS) return status;
  return reader(tree_);
}

// Writes a new file whole through a temporary file renamed over it, and keeps the
// rename on disk before anything else is changed.
UniqueFd Hive::replaceFile(const std::filesystem::path& target, const std::string& text) const {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path temporary =
      folder_ / (temporaryPrefix(root_) + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)));
  UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return out;
  if (!writeAll(out.get(), text) || ::fsync(out.get()) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return UniqueFd();
  }
  if (const UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) ::fsync(folder.get());
  return out;
}

LONG Hive::startJournal() {
  const std::string header = journalHeader(hiveSequence_);
  const UniqueFd out = replaceFile(journalFile_, header);
  struct stat info {};
  if (!out || ::fstat(out.get(), &info) != 0) return ERROR_CANTWRITE;
  journal_ = FileId{static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)};
  journalEnd_ = header.size();
  return ERROR_SUCCESS;
}

LONG Hive::store() {
  const UniqueFd out = replaceFile(file_, serializeTree(tree_));
  if (!out) return ERROR_CANTWRITE;
  // The file is ours until the lock is released: the tree just written is its
  // content, so it is kept rather than read back.
  struct stat info {};
  if (::fstat(out.get(), &info) != 0) {
    loaded_ = false;
    return ERROR_SUCCESS;
  }
  identity_ = identityOf(info);
  hiveSequence_ = tree_.sequence;
  journal_ = FileId{};
  journalEnd_ = 0;
  // The change is kept by the hive file already; without a new journal the next
  // write starts one.
  startJournal();
  return ERROR_SUCCESS;
}

LONG Hive::append(const std::string& group) {
  if (journalEnd_ == 0) {
    if (const LONG status = startJournal(); status != ERROR_SUCCESS) return status;
  }
  const UniqueFd out(::open(journalFile_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat info {};
  if (!out || ::fstat(out.get(), &info) != 0 ||
      FileId{static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)} != journal_)
    return ERROR_CANTWRITE;
  // Cut off the torn group of a writer that was killed.
  const auto end = static_cast<off_t>(journalEnd_);
  if (info.st_size != end && ::ftruncate(out.get(), end) != 0) return ERROR_CANTWRITE;
  if (!writeAll(out.get(), group, journalEnd_)) {
    [[maybe_unused]] const int cut = ::ftruncate(out.get(), end);
    return ERROR_CANTWRITE;
  }
  journalEnd_ += group.size();
  syncSoon(journalFile_);
  return ERROR_SUCCESS;
}

UniqueFd Hive::lockWriters() const {
  UniqueFd lock(::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return lock;
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return UniqueFd();
  }
  return lock;
}

// The name under which the journal is kept: one that already names it (a set-aside
// cut short before the hive file was written), else a new one.
std::filesystem::path Hive::keptJournalName(const FileId& journal) const {
  const std::string prefix = std::string(rootName(root_)) + ".journal.damaged.";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    struct stat info {};
    if (entry.path().filename().string().starts_with(prefix) && ::lstat(entry.path().c_str(), &info) == 0 &&
        FileId{static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)} == journal)
      return entry.path();
  }
  for (unsigned n = 1; n < 10000; ++n) {
    const std::filesystem::path kept = folder_ / (prefix + std::to_string(n));
    // A second name of the same file: nothing is copied, and the name is taken
    // only when no file has it.
    if (::link(journalFile_.c_str(), kept.c_str()) == 0) {
      struct stat info {};
      if (::lstat(kept.c_str(), &info) == 0 && FileId{static_cast<unsigned long long>(info.st_dev),
                                                      static_cast<unsigned long long>(info.st_ino)} == journal) {
        if (const UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder)
          ::fsync(folder.get());
        return kept;
      }
      ::unlink(kept.c_str());
      return {};
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

// Under the writers' lock, with the tree read up to the damage of the journal.
LONG Hive::setAsideJournal() {
  const std::size_t at = damage_ ? damage_->at : journalEnd_;
  const std::filesystem::path kept = keptJournalName(journal_);
  const std::wstring journal = utf::utf8ToWide(journalFile_.string());
  const std::wstring where = L"The registry journal " + journal + L" is damaged at byte " + std::to_wstring(at);
  if (kept.empty()) {
    if (damageReported_ != journal_)
      reportNotice(where +
                   L"; it could not be kept under a name of its own, so the hive takes no change until it can.");
    damageReported_ = journal_;
    return ERROR_CANTWRITE;
  }
  // A sequence no group of the damaged journal may name follows it in the hive file.
  tree_.nextStamp();
  if (store() != ERROR_SUCCESS) {
    if (damageReported_ != journal_)
      reportNotice(where + L"; it is kept as " + utf::utf8ToWide(kept.string()) + L", but the hive file " +
                   utf::utf8ToWide(file_.string()) +
                   L" could not be written, so the hive takes no change until it can.");
    damageReported_ = journal_;
    return ERROR_CANTWRITE;
  }
  damage_.reset();
  reportNotice(where + L". The changes before that byte are kept in " + utf::utf8ToWide(file_.string()) +
               L"; the whole journal, with the changes after it that could not be applied, is kept as " +
               utf::utf8ToWide(kept.string()) + L".");
  return ERROR_SUCCESS;
}

// Under the writers' lock no writer is between creating its temporary file and
// renaming it, so every temporary file of the root is one a writer left when it
// was killed (whether or not its process id has come back since).
void Hive::removeLeftTemporaries() const {
  DIR* folder = ::opendir(folder_.c_str());
  if (folder == nullptr) return;
  const std::string prefix = temporaryPrefix(root_);
  const int descriptor = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    if (std::string_view(entry->d_name).substr(0, prefix.size()) == prefix) ::unlinkat(descriptor, entry->d_name, 0);
  }
  ::closedir(folder);
}

LONG Hive::write(const std::function<LONG(Tree&, bool& changed)>& changer) {
  std::lock_guard guard(mutex_);
  std::error_code error;
  if (!std::filesystem::exists(folder_, error)) {
    std::filesystem::create_directories(folder_, error);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, error);
  }
  const UniqueFd lock = lockWriters();
  if (!lock) return ERROR_CANTWRITE;
  if (!cleaned_) {
    removeLeftTemporaries();
    cleaned_ = true;
  }
  LONG status = refresh(true);
  if (status != ERROR_SUCCESS) return status;
  tree_.changes.clear();
  bool changed = false;
  try {
    status = changer(tree_, changed);
  } catch (...) {
    loaded_ = false;  // a change cut short: read the files again next time
    tree_.changes.clear();
    throw;
  }
  if (status != ERROR_SUCCESS || !changed) {
    if (!tree_.changes.empty()) loaded_ = false;
    tree_.changes.clear();
    return status;
  }
  if (tree_.fileBytes() > kMaxHiveFileBytes) {
    loaded_ = false;  // drop the change
    tree_.changes.clear();
    return ERROR_CANTWRITE;
  }
  const std::string group = journalGroup(tree_.changes, tree_.sequence);
  tree_.changes.clear();
  // Writing the tree whole once the journal is half the hive file's size keeps the
  // cost of a change, over many changes, that of the change.
  const bool whole = identity_ == Identity{} ||
                     journalEnd_ + group.size() > std::max<std::size_t>(kMinJournalBytes, identity_.size / 2);
  status = whole ? store() : append(group);
  if (status != ERROR_SUCCESS) loaded_ = false;  // drop the change: re-read the files next time
  return status;
}

std::shared_ptr<Hive> hiveFor(const std::filesystem::path& folder, Root root) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, Root>, std::shared_ptr<Hive>> hives;
  std::lock_guard guard(mutex);
  auto& hive = hives[{folder.string(), root}];
  if (!hive) hive = std::make_shared<Hive>(folder, root);
  return hive;
}

}  // namespace registry
