/*
 * Carries out file operations with POSIX calls on the UTF-8 form of wide paths and turns errno
 * into Win32 codes where a call fails. Deletes and moves first ask isLockedByOthers, because POSIX
 * itself would let a file in use be unlinked or renamed. A wildcard delete collects names with
 * findFiles and passes each to deleteFile, so every match gets the same check. Both copy functions
 * share copyContents and remove their unfinished file when a step fails.
 */
#include "platform/files/FileOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/files/NamedTempFiles.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace vesk::files {

namespace {

std::string onDisk(const std::wstring& path) { return utf::wideToUtf8(path); }

// Has to be called directly after the failing call, before another one can overwrite errno.
DWORD lastErrno() { return win32ErrorFromErrno(errno); }

// The folder and the last component of a path.
void split(const std::wstring& path, std::wstring& folder, std::wstring& name) {
  // "x/y.db" splits into "x" and "y.db", "y.db" into "." and "y.db", and "/y.db" into "/" and
  // "y.db". The folder therefore never comes out empty.
  const auto slash = path.find_last_of(L'/');
  folder = slash == std::wstring::npos ? L"." : path.substr(0, slash == 0 ? 1 : slash);
  name = slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool hasWildcard(const std::wstring& text) { return text.find_first_of(L"*?") != std::wstring::npos; }

// Folds ASCII letters only, independent of the locale; other letters must match exactly.
wchar_t folded(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool matchFrom(const wchar_t* name, const wchar_t* pattern) {
  // Iterative wildcard match with backtracking to the last '*'.
  const wchar_t* star = nullptr;
  const wchar_t* resume = nullptr;
  while (*name != 0) {
    if (*pattern == L'*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == L'?' || (*pattern != 0 && folded(*pattern) == folded(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      // The last star swallows one more character and matching starts again behind it. For "abab"
      // against "*ab" the pattern is used up at index 2 with text left, so it retries from index
      // 1, fails, and succeeds from index 2.
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == L'*') ++pattern;
  // The name is used up, so the pattern matches only if nothing but stars was left of it.
  return *pattern == 0;
}

// Copies from the current offset of one descriptor to that of the other until end of file. On
// failure the part already written stays, and the callers remove it.
DWORD copyContents(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t read = ::read(from, buffer, sizeof buffer);
    if (read < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return lastErrno();
    }
    if (read == 0) return ERROR_SUCCESS;
    if (const DWORD error = writeAll(to, buffer, static_cast<std::size_t>(read)); error != ERROR_SUCCESS) return error;
  }
}

}  // namespace

bool isLockedByOthers(const std::wstring& path) noexcept {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW makes a
  // symbolic link fail to open. A path that cannot be opened counts as not locked.
  const int fd = ::open(onDisk(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool locked = false;
  // A shared lock conflicts with an exclusive one only, so files with shared holders pass. The
  // lock belongs to the open file description, so this fresh open also meets a lock held elsewhere
  // in the same process.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
    locked = errno == EWOULDBLOCK;
  else
    ::flock(fd, LOCK_UN);
  ::close(fd);
  return locked;
}

DWORD deleteFile(const std::wstring& path) {
  struct stat info {};
  const std::string file = onDisk(path);
  // lstat looks at a link itself, so a link to a folder is not taken for a folder and the link is
  // what gets removed.
  if (::lstat(file.c_str(), &info) != 0) return lastErrno();
  if (S_ISDIR(info.st_mode)) return ERROR_ACCESS_DENIED;
  if (isLockedByOthers(path)) return ERROR_SHARING_VIOLATION;
  return ::unlink(file.c_str()) == 0 ? ERROR_SUCCESS : lastErrno();
}

DWORD deleteMatching(const std::wstring& path) {
  std::wstring folder, name;
  split(path, folder, name);
  if (hasWildcard(name)) {
    DWORD first = ERROR_SUCCESS;
    // The list is complete before the first delete, so the folder is not changed while it is being
    // read.
    for (const std::wstring& match : findFiles(path)) {
      const DWORD error = deleteFile(withTrailingSeparator(folder) + match);
      // Only the first failure is kept: success, ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED
      // answers ERROR_SHARING_VIOLATION.
      if (first == ERROR_SUCCESS) first = error;
    }
    return first;
  }
  struct stat info {};
  const std::string target = onDisk(path);
  if (::lstat(target.c_str(), &info) != 0) return lastErrno();
  if (S_ISDIR(info.st_mode)) {
    if (::rmdir(target.c_str()) == 0) return ERROR_SUCCESS;
    // POSIX allows either errno for a folder that still has entries.
    return errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : lastErrno();
  }
  return deleteFile(path);
}

bool matchesWildcard(const std::wstring& name, const std::wstring& pattern) noexcept {
  // Matched literally, this pattern would demand a dot and miss a name such as "README".
  if (pattern == L"*.*") return true;
  return matchFrom(name.c_str(), pattern.c_str());
}

std::vector<std::wstring> findFiles(const std::wstring& pattern) {
  std::wstring folder, name;
  split(pattern, folder, name);
  std::vector<std::wstring> found;
  DIR* directory = ::opendir(onDisk(folder).c_str());
  // A folder that cannot be opened looks the same as one without matches, so a wildcard delete
  // there answers success.
  if (directory == nullptr) return found;
  const int folderFd = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    const std::string entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    struct stat info {};
    // The entry is looked up relative to the open folder, without following links: a link to a
    // folder is listed as a file. An entry that has vanished since it was read is skipped.
    if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode)) continue;
    std::wstring wide = utf::utf8ToWide(entryName);
    if (matchesWildcard(wide, name)) found.push_back(std::move(wide));
  }
  ::closedir(directory);
  // readdir promises no order, so sorting makes the result repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

DWORD moveFileReplace(const std::wstring& from, const std::wstring& to) {
  struct stat info {};
  const std::string source = onDisk(from);
  // Checked first so that a missing source is reported as such. A missing target is no obstacle,
  // since the lock check answers false for it.
  if (::lstat(source.c_str(), &info) != 0) return lastErrno();
  if (isLockedByOthers(from) || isLockedByOthers(to)) return ERROR_SHARING_VIOLATION;
  if (::rename(source.c_str(), onDisk(to).c_str()) == 0) return ERROR_SUCCESS;
  return errno == EXDEV ? ERROR_NOT_SAME_DEVICE : lastErrno();
}

DWORD copyFileNoOverwrite(const std::wstring& from, const std::wstring& to) {
  const UniqueFd source(::open(onDisk(from).c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return lastErrno();
  const std::string target = onDisk(to);
  // O_EXCL makes the existence test and the creation one step, so two copies cannot both create
  // the target. The new file is accessible to its owner only.
  UniqueFd copy(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!copy) return errno == EEXIST ? ERROR_FILE_EXISTS : lastErrno();
  DWORD error = copyContents(source.get(), copy.get());
  // The result of reset counts as part of the copy, but an earlier error is kept over it.
  if (!copy.reset() && error == ERROR_SUCCESS) error = lastErrno();
  // Reached only when this call created the target, so a file that existed before is never removed
  // here.
  if (error != ERROR_SUCCESS) ::unlink(target.c_str());
  return error;
}

DWORD copyFileAtomically(const std::wstring& from, const std::wstring& to) {
  const UniqueFd source(::open(onDisk(from).c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return lastErrno();
  std::wstring folder, name;
  split(to, folder, name);
  // For "x/y.db" the template is "x/.y.db.XXXXXX", whose last six characters mkostemp replaces. It
  // lies in the target's folder because rename does not work across file systems.
  std::string partial = onDisk(withTrailingSeparator(folder) + L"." + name + L".") + "XXXXXX";
  UniqueFd copy(::mkostemp(partial.data(), O_CLOEXEC));
  if (!copy) return lastErrno();
  DWORD error = copyContents(source.get(), copy.get());
  // The data has to reach the disk before the rename, or a crash could leave the target's name on
  // incomplete contents.
  if (error == ERROR_SUCCESS && ::fsync(copy.get()) != 0) error = lastErrno();
  if (!copy.reset() && error == ERROR_SUCCESS) error = lastErrno();
  if (error == ERROR_SUCCESS && ::rename(partial.c_str(), onDisk(to).c_str()) != 0) error = lastErrno();
  if (error != ERROR_SUCCESS) ::unlink(partial.c_str());
  return error;
}

bool renameExtension(std::wstring& path, const std::wstring& extension) {
  const auto slash = path.find_last_of(L'/');
  const auto dot = path.find_last_of(L'.');
  // A dot counts only behind the last slash: with "db", "a.b/c" becomes "a.b/c.db" and "a/c.txt"
  // becomes "a/c.db".
  const bool hasExtension = dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
  std::wstring renamed = (hasExtension ? path.substr(0, dot) : path) + L"." + extension;
  // A result of 259 characters fits and one of 260 does not; on refusal the path is left
  // unchanged.
  if (renamed.size() >= kMaxPath) return false;
  path = std::move(renamed);
  return true;
}

std::wstring withTrailingSeparator(const std::wstring& folder) {
  // An empty folder becomes "/", which is the root and not the current folder.
  return !folder.empty() && folder.back() == L'/' ? folder : folder + L"/";
}

}  // namespace vesk::files
