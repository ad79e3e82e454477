#pragma once
// Putting a rebuilt file in place of the original, as ReplaceFile does without a
// backup name, for files a database engine may hold. The original is replaced only
// when no open description (the engine of any process that has the database open
// holds one, locked exclusively) holds either file, and, when its state was taken
// beforehand, only when it has not changed since.

#include <sys/types.h>

#include <ctime>
#include <string>

#include "platform/wintypes.h"

namespace vesk::files {

// What tells one version of a file from another: the file itself, its size and the
// times of its last write and of its last change of metadata.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileState& other) const noexcept;
};

// The state of the file at the path (links are not followed).
DWORD getFileState(const std::wstring& path, FileState& state);

// Renames the replacement to the replaced file's name. While it checks and renames,
// the replaced file is locked exclusively, so no engine can open it in between.
// ERROR_SHARING_VIOLATION when another open description holds either file;
// ERROR_UNABLE_TO_REMOVE_REPLACED when `unchangedSince` is given and the replaced
// file's state differs from it (then both files are kept as they are).
DWORD replaceFile(const std::wstring& replaced, const std::wstring& replacement,
                  const FileState* unchangedSince = nullptr);

}  // namespace vesk::files
