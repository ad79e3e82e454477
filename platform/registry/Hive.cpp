#include "platform/registry/Hive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include "platform/files/UniqueFd.h"
#include "platform/registry/HiveFile.h"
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

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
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

}  // namespace

Hive::Hive(std::filesystem::path folder, Root root)
    : root_(root),
      folder_(std::move(folder)),
      file_(folder_ / (std::string(rootName(root)) + ".hive")),
      lockFile_(folder_ / (std::string(rootName(root)) + ".lock")) {}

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
  return tree;
}

LONG Hive::refresh() {
  const UniqueFd file(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) {
    if (errno != ENOENT && errno != ENOTDIR) return ERROR_CANTREAD;
    if (!loaded_ || identity_ != Identity{}) {
      tree_ = freshTree();
      identity_ = Identity{};
      loaded_ = true;
    }
    return ERROR_SUCCESS;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return ERROR_CANTREAD;
  const Identity seen = identityOf(info);
  // File times are coarse and inode numbers come back, so the identity alone can miss
  // a change; every change also raises the sequence number at the top of the file.
  if (loaded_ && seen == identity_ && headerSequence(file.get()) == tree_.sequence) return ERROR_SUCCESS;
  if (seen.size > kMaxHiveFileBytes) {
    loaded_ = false;
    return ERROR_BADDB;
  }

  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(file.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != text.size()) return ERROR_CANTREAD;
  auto tree = parseTree(text);
  if (!tree) {
    loaded_ = false;
    return ERROR_BADDB;
  }
  tree_ = std::move(*tree);
  identity_ = seen;
  loaded_ = true;
  return ERROR_SUCCESS;
}

LONG Hive::read(const std::function<LONG(const Tree&)>& reader) {
  std::lock_guard guard(mutex_);
  const LONG status = refresh();
  if (status != ERROR_SUCCESS) return status;
  return reader(tree_);
}

LONG Hive::store() {
  static std::atomic<unsigned> counter{0};
  const std::string text = serializeTree(tree_);
  if (text.size() > kMaxHiveFileBytes) return ERROR_CANTWRITE;
  const std::filesystem::path temporary =
      folder_ / (temporaryPrefix(root_) + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)));
  const UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return ERROR_CANTWRITE;
  if (!writeAll(out.get(), text) || ::fsync(out.get()) != 0 || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return ERROR_CANTWRITE;
  }
  // The rename lasts only once the folder is on disk too.
  if (const UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) ::fsync(folder.get());
  // The file is ours until the lock is released: the tree just written is its
  // content, so it is kept rather than read back.
  struct stat info {};
  if (::fstat(out.get(), &info) != 0) {
    loaded_ = false;
    return ERROR_SUCCESS;
  }
  identity_ = identityOf(info);
  loaded_ = true;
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
  const UniqueFd lock(::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return ERROR_CANTWRITE;
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return ERROR_CANTWRITE;
  }
  if (!cleaned_) {
    removeLeftTemporaries();
    cleaned_ = true;
  }
  LONG status = refresh();
  if (status != ERROR_SUCCESS) return status;
  bool changed = false;
  try {
    status = changer(tree_, changed);
  } catch (...) {
    loaded_ = false;  // a change cut short: read the file again next time
    throw;
  }
  if (status != ERROR_SUCCESS || !changed) return status;
  status = store();
  if (status != ERROR_SUCCESS) loaded_ = false;  // drop the change: re-read the file next time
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
