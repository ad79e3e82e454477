#pragma once
// What another process holds of this one: its descriptors beyond the standard streams
// that name a file this process has open (the same device and inode), as
// "fd N -> TARGET". Anonymous objects (event, signal and poll descriptors share one
// inode across processes) and /dev/null do not count.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vesk::testing {

inline std::vector<std::string> descriptorsSharedWith(pid_t other) {
  namespace fs = std::filesystem;
  const auto counts = [](const fs::path& entry) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry, error).string();
    return !error && target.rfind("anon_inode:", 0) != 0 && target != "/dev/null";
  };
  std::set<std::pair<dev_t, ino_t>> own;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    struct stat status {};
    if (counts(entry.path()) && ::stat(entry.path().c_str(), &status) == 0) own.insert({status.st_dev, status.st_ino});
  }
  std::vector<std::string> shared;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(other) + "/fd", error)) {
    if (std::stoi(entry.path().filename().string()) <= 2 || !counts(entry.path())) continue;
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) != 0 || own.count({status.st_dev, status.st_ino}) == 0) continue;
    std::error_code unread;
    shared.push_back("fd " + entry.path().filename().string() + " -> " +
                     fs::read_symlink(entry.path(), unread).string());
  }
  return shared;
}

// The targets of this process's descriptors that stay open across exec.
inline std::vector<std::string> inheritableDescriptors() {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::error_code unread;
    const std::string target = fs::read_symlink(entry.path(), unread).string();
    if (::fcntl(fd, F_GETFD) == 0) found.push_back(target);
  }
  return found;
}

}  // namespace vesk::testing
