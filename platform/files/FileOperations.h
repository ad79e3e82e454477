#pragma once
// File operations of the cache-database layer, answering with Win32 error codes (0 on
// success). Paths are the program's wide text, UTF-8 on disk, "/" separated.
//
// A file that some open file description holds an exclusive advisory lock on (the
// embedded engine locks every database file it has open, in this process or another)
// is in use: deleting it, renaming it or replacing it is refused with
// ERROR_SHARING_VIOLATION, as Windows refuses it for an open file, instead of letting
// the live database be unlinked.

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace vesk::files {

inline constexpr std::size_t kMaxPath = 260;

// True when another open description holds an exclusive lock on the file.
bool isLockedByOthers(const std::wstring& path) noexcept;

// Deletes one file (not a folder, not through a link to a folder).
DWORD deleteFile(const std::wstring& path);

// Deletes what the path names: with a wildcard (* or ?) in its last component, every
// file of that folder whose name matches (no folders, no descent into subfolders);
// otherwise the one file, or the folder when it is empty. The first failure is
// answered, the other files are still deleted; a pattern that matches nothing is no
// failure, a missing file is ERROR_FILE_NOT_FOUND.
DWORD deleteMatching(const std::wstring& path);

// The names (without folder) of the files of a folder whose names match the pattern
// in the last component of the path, sorted. Wildcards: * any run, ? one character;
// "*.*" matches every name.
std::vector<std::wstring> findFiles(const std::wstring& pattern);

// Whether a name matches a wildcard pattern, without regard to ASCII case.
bool matchesWildcard(const std::wstring& name, const std::wstring& pattern) noexcept;

// Renames a file, replacing an existing target.
DWORD moveFileReplace(const std::wstring& from, const std::wstring& to);

// Copies a file to a new one; ERROR_FILE_EXISTS when the target exists. A failed copy
// leaves no target behind.
DWORD copyFileNoOverwrite(const std::wstring& from, const std::wstring& to);

// Copies a file under a temporary name in the target's folder, flushes it and then
// renames it to the target, so the target is never seen half written.
DWORD copyFileAtomically(const std::wstring& from, const std::wstring& to);

// Replaces the extension of the last component (the part from its last '.'), or
// appends one; false when the result would not fit kMaxPath characters.
bool renameExtension(std::wstring& path, const std::wstring& extension);

// The folder of a path with a trailing "/" (added when missing).
std::wstring withTrailingSeparator(const std::wstring& folder);

}  // namespace vesk::files
