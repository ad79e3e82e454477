#pragma once
// Temporary files of the process: files without a name in a private per-user folder,
// so that nothing is left on disk once the file is closed, also when the process dies.
//
// The folder is "vesk-<uid>" in $TMPDIR (or /tmp). It is created with mode 0700; an
// existing folder of that name must be a real directory (no link) owned by the user,
// and is closed to others (chmod 0700) when it is not already.
//
// Failures are reported as the Win32 calls they stand for do: false (or an empty
// result) with the thread's last error set (platform/lasterror.h).

#include <filesystem>
#include <string>

#include "platform/wintypes.h"

namespace tempfiles {

// The private folder, created when missing; empty when it cannot be used.
std::filesystem::path privateFolder();
// Why the private folder cannot be used, naming it ("the private folder /tmp/vesk-1000
// belongs to user 1001, not to this user (1000)"); empty when it can.
std::string privateFolderProblem();

// What a file's metadata tells about it.
struct FileInfo {
  ULONGLONG size;
  FILETIME lastWrite;
  FILETIME creation;
  FILETIME lastAccess;
};

// One temporary file, open for reading and writing, owned by this object.
class TempFile {
 public:
  TempFile() noexcept = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Makes a new empty file in the private folder and closes the one held before.
  // `prefix` begins the file's name where the file system cannot make it without one
  // (the name is removed again right after the file is opened).
  bool create(const char* prefix = "TAL");
  bool isOpen() const noexcept { return fd_ >= 0; }
  void close() noexcept;

  // Reads up to `count` bytes at `offset`; at or beyond the end 0 bytes are read.
  bool read(ULONGLONG offset, void* buffer, ULONG count, ULONG* done);
  // Writes all `count` bytes at `offset`; a gap beyond the old end reads as zeros.
  bool write(ULONGLONG offset, const void* buffer, ULONG count, ULONG* done);
  bool setSize(ULONGLONG size);
  bool size(ULONGLONG* out);
  bool info(FileInfo* out);

  int descriptor() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

namespace detail {

// Opens the private folder (a directory descriptor), -1 with the last error and errno
// set (EACCES for a folder of another user) and, when given, `problem` saying what is
// wrong with it.
int openPrivateFolder(std::string* problem = nullptr);
// Makes a named file in the folder and removes its name at once (the way taken where
// the file system cannot make a file without a name); -1 with the last error set.
int openUnlinked(int folder, const char* prefix);

}  // namespace detail
}  // namespace tempfiles
