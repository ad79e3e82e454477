#pragma once
// The private temporary folder: one per user (mode 0700, owned by the user, not a
// link) below the temporary directory (TMPDIR, else /tmp), and unique files in it.
// Names are never reused: each file is created exclusively with a fresh random name.

#include <string>

#include "platform/wintypes.h"

namespace vesk::files {

// The folder with a trailing "/", created when missing; a folder of that name that is
// not the user's own private one is refused (ERROR_ACCESS_DENIED).
DWORD privateTempDir(std::string& folder);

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
// private folder, opened for reading and writing.
DWORD createTempFile(const std::string& prefix, std::string& path, UniqueFd& file);

// Writes all bytes, retrying short writes.
DWORD writeAll(int fd, const void* bytes, std::size_t size);

}  // namespace vesk::files
