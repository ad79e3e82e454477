/*
 * Answers volume questions from the mount table, stat calls and sysfs. Paths are first made
 * canonical, because mount points are matched as text and a link would lead to the wrong mount.
 * mountOf then supplies the mount point and type on which the volume path, volume information and
 * drive type rest; the free-space query asks the file system directly. Exceptions are caught
 * inside each public function, since none may leave a noexcept one.
 */
#include "platform/files/Volumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

// One line of the mount table, reduced to where it is mounted, the file-system type and the
// mounted source.
struct Mount {
  std::string point;
  std::string type;
  std::string source;
};

// Always returns FALSE, so a caller can set the last error and return in one statement.
BOOL fail(DWORD error) noexcept {
  SetLastError(error);
  return FALSE;
}

// Mount points in mountinfo write blanks, tabs, line ends and backslashes as octal escapes.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      // The three digits after the backslash are octal: "\040" becomes character 32, a blank.
      // Skipping them here, plus the loop's own step, lands on the next plain character.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The nearest existing folder of a path, made absolute and free of links.
std::optional<std::filesystem::path> existingFolder(const wchar_t* path) {
  std::error_code error;
  std::filesystem::path at = std::filesystem::absolute(utf::wideToUtf8(path), error);
  if (error) return std::nullopt;
  // Climbs until something exists, because canonical needs an existing path: for "/data/new/file"
  // with only "/data" present, the result is "/data". Reaching the root without success ends the
  // search.
  while (!std::filesystem::exists(at, error)) {
    if (!at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
  auto canonical = std::filesystem::canonical(at, error);
  if (error) return std::nullopt;
  return canonical;
}

// The mount that holds a canonical path: the longest mount point above it.
std::optional<Mount> mountOf(const std::filesystem::path& path) {
  std::ifstream info("/proc/self/mountinfo");
  std::optional<Mount> best;
  std::string line;
  const std::string text = path.string();
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    std::string field;
    // The number of optional fields varies from line to line, so they are skipped up to the lone
    // "-"; the type and source follow it.
    while (fields >> field && field != "-") {
    }
    Mount mount{unescape(point), "", ""};
    fields >> mount.type >> mount.source;
    // The match must end at a component boundary. For the mount "/mnt/a", the path "/mnt/a/x" has
    // a slash at index 6 and matches, while "/mnt/ab" has a letter there and does not.
    const bool above = mount.point == "/" || (text.compare(0, mount.point.size(), mount.point) == 0 &&
                                              (text.size() == mount.point.size() || text[mount.point.size()] == '/'));
    // On equal length the later line wins, because a file system mounted over the same point is
    // listed after the one it hides.
    if (above && (!best || mount.point.size() >= best->point.size())) best = mount;
  }
  return best;
}

// A null buffer means the caller does not want the text and counts as success. The size includes
// the terminator, so "ext4" needs 5.
bool copyOut(const std::string& text, wchar_t* buffer, DWORD size) {
  if (buffer == nullptr) return true;
  const std::wstring wide = utf::utf8ToWide(text);
  if (wide.size() + 1 > size) return false;
  std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
  return true;
}

bool removableDevice(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  const std::string device =
      "/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
  // A whole disk has the flag in its own directory. A partition has none, and since the sysfs
  // entry is a link into the device tree, ".." from there reaches the disk that holds it.
  for (const char* candidate : {"/removable", "/../removable"}) {
    std::ifstream flag(device + candidate);
    int value = 0;
    // A file that is missing or unreadable fails the extraction, and the next candidate is tried.
    if (flag >> value) return value == 1;
  }
  return false;
}

}  // namespace

BOOL GetVolumePathNameW(const wchar_t* path, wchar_t* volume, DWORD size) noexcept {
  try {
    if (path == nullptr || volume == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const auto folder = existingFolder(path);
    const auto mount = folder ? mountOf(*folder) : std::nullopt;
    if (!mount) return fail(ERROR_PATH_NOT_FOUND);
    std::string point = mount->point;
    // The root mount is already "/" and must not become "//".
    if (point.back() != '/') point += '/';
    if (!copyOut(point, volume, size)) return fail(ERROR_FILENAME_EXCED_RANGE);
    return TRUE;
  } catch (const std::exception&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL GetVolumeInformationW(const wchar_t* root, wchar_t* volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maximumComponentLength, DWORD* fileSystemFlags, wchar_t* fileSystemName,
                           DWORD fileSystemNameSize) noexcept {
  try {
    if (root == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const std::string native = utf::wideToUtf8(root);
    struct stat info {};
    struct statvfs space {};
    // Unlike GetVolumePathNameW, this does not climb to an existing parent: the root must itself
    // be an existing directory.
    if (::stat(native.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || ::statvfs(native.c_str(), &space) != 0)
      return fail(ERROR_PATH_NOT_FOUND);
    const auto mount = mountOf(std::filesystem::canonical(native));
    if (!mount) return fail(ERROR_PATH_NOT_FOUND);
    // The volume name is written as an empty string. It is copied before the type is checked for
    // size, so it may be set even when the call fails.
    if (!copyOut("", volumeName, volumeNameSize) || !copyOut(mount->type, fileSystemName, fileSystemNameSize))
      return fail(ERROR_INSUFFICIENT_BUFFER);
    // The device number is cut to the width of a DWORD.
    if (serialNumber != nullptr) *serialNumber = static_cast<DWORD>(info.st_dev);
    if (maximumComponentLength != nullptr) *maximumComponentLength = static_cast<DWORD>(space.f_namemax);
    if (fileSystemFlags != nullptr) *fileSystemFlags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES;
    return TRUE;
  } catch (const std::exception&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

UINT GetDriveTypeW(const wchar_t* root) noexcept {
  try {
    if (root == nullptr) return DRIVE_NO_ROOT_DIR;
    const std::string native = utf::wideToUtf8(root);
    std::error_code error;
    if (!std::filesystem::is_directory(native, error)) return DRIVE_NO_ROOT_DIR;
    const auto path = std::filesystem::canonical(native, error);
    if (error) return DRIVE_NO_ROOT_DIR;
    const auto mount = mountOf(path);
    if (!mount) return DRIVE_UNKNOWN;
    // The mounted type decides first; only types in none of these sets get as far as the sysfs
    // lookup for a removable device.
    static const std::set<std::string> ram = {"tmpfs", "ramfs"};
    static const std::set<std::string> remote = {"nfs",       "nfs4",       "cifs",       "smb3", "smbfs",
                                                 "sshfs",     "fuse.sshfs", "9p",         "afs",  "ceph",
                                                 "glusterfs", "davfs",      "fuse.rclone"};
    static const std::set<std::string> disc = {"iso9660", "udf"};
    if (ram.count(mount->type) != 0) return DRIVE_RAMDISK;
    if (remote.count(mount->type) != 0) return DRIVE_REMOTE;
    if (disc.count(mount->type) != 0) return DRIVE_CDROM;
    if (removableDevice(path)) return DRIVE_REMOVABLE;
    return DRIVE_FIXED;
  } catch (const std::exception&) {
    return DRIVE_UNKNOWN;
  }
}

BOOL GetDiskFreeSpaceExW(const wchar_t* path, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* totalFree) noexcept {
  try {
    if (path == nullptr) return fail(ERROR_INVALID_PARAMETER);
    struct statvfs space {};
    if (::statvfs(utf::wideToUtf8(path).c_str(), &space) != 0)
      return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32ErrorFromErrno(errno));
    // statvfs counts blocks in units of f_frsize, so 1000 blocks of 4096 bytes are 4096000 bytes.
    // f_bavail leaves out blocks reserved for privileged users, which f_bfree includes, so the
    // caller's figure can be the smaller one.
    const ULONGLONG unit = space.f_frsize;
    if (freeToCaller != nullptr) freeToCaller->QuadPart = space.f_bavail * unit;
    if (total != nullptr) total->QuadPart = space.f_blocks * unit;
    if (totalFree != nullptr) totalFree->QuadPart = space.f_bfree * unit;
    return TRUE;
  } catch (const std::exception&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}
