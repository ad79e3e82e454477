#pragma once
// Named temporary files, for the programs that must be given a path (the engine's
// service manager reads a backup image from one). They are made in the private
// per-user folder of platform/TempFiles.h, each created exclusively under a fresh
// random name, so a name is never reused.

#include <string>

#include "platform/wintypes.h"

namespace vesk::files {

// An open file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  // Closes the descriptor; false when closing reported an error.
  bool reset() noexcept;

 private:
  int fd_ = -1;
};

// Creates a new empty file (mode 0600) named by the prefix and a random part in the
// private folder, opened for reading and writing; ERROR_ACCESS_DENIED when the private
// folder cannot be used.
DWORD createTempFile(const std::string& prefix, std::string& path, UniqueFd& file);

// Writes all bytes, retrying short writes.
DWORD writeAll(int fd, const void* bytes, std::size_t size);

}  // namespace vesk::files
