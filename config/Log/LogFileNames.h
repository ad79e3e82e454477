#pragma once
// The names of a log file and its backup in the log folder, and which of them rotation
// may use. Rotation renames the log onto its backup name, replacing what is there, so a
// backup name must not be the log's own name or a folder's, and an existing file under it
// is replaced only when it is a former log file, one that rotation made.

#include <string>

namespace logFileNames {

inline constexpr const wchar_t* kDefaultName = L"debug.log";
inline constexpr const wchar_t* kDefaultBackupName = L"debug.1.log";

// The names in use: an empty name takes its default.
std::wstring nameOrDefault(const std::wstring& name);
std::wstring backupNameOrDefault(const std::wstring& backupName);

// Whether a client may name the files so (empty names standing for the defaults): both
// plain names in the log folder, the backup's not the log's own, and in the log folder
// `directory` (with its trailing separator; empty when not known yet) the backup name
// neither a folder nor a file that rotation may not replace.
bool acceptable(const std::wstring& directory, const std::wstring& name, const std::wstring& backupName);

// Whether rotation may move the log onto `backupPath`: nothing is there, or a former log
// file (one that begins as every log file does: the byte-order mark and the header line).
bool mayBecomeBackup(const std::wstring& backupPath);

}  // namespace logFileNames
