#pragma once
// Test support: a small file system of its own (a tmpfs of a given size and number of
// files) mounted on a fresh folder of the test, or on a given empty folder, so that a
// test can fill it and see how the code fares when the disk is full. Mounting needs the right to mount (root, or a
// user namespace that grants it); without it the test skips.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/testing/TestDirs.h"

namespace vesk::testing {

class SmallFileSystem {
 public:
  // `bytes` of space and at most `files` inodes (the root folder is one of them).
  SmallFileSystem(const char* name, std::size_t bytes, std::size_t files)
      : SmallFileSystem(testSubdir(name), bytes, files) {}
  SmallFileSystem(std::filesystem::path folder, std::size_t bytes, std::size_t files) : root_(std::move(folder)) {
    const std::string options = "size=" + std::to_string(bytes) + ",nr_inodes=" + std::to_string(files) + ",mode=0700";
    if (::mount("vesk-test", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      failure_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const noexcept { return mounted_; }
  // Why the mount failed, for the skip message.
  const std::string& failure() const noexcept { return failure_; }
  const std::filesystem::path& root() const noexcept { return root_; }

 private:
  std::filesystem::path root_;
  bool mounted_ = false;
  std::string failure_;
};

}  // namespace vesk::testing
