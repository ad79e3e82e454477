#pragma once
// Backup and restore of one database file through the engine's service manager: backups
// as the engine administrator, restores as the cache login, which then owns the database
// as it owns those the backend makes. Paths are the UTF-8 bytes that name the files.
// Each operation returns true on success; a failure is written to standard error as
// "<operation> failed: <description>" and gives false. Nothing is thrown to the caller.

#include <optional>
#include <string>

namespace CacheBackup {

// Backs the database up into the backup file (the engine's non-transportable format),
// which is the user's alone afterwards.
bool backup(const std::string& database, const std::string& backupFile, const std::string& operation);

// Restores the backup file into the database, replacing an existing file; the database
// is the user's alone afterwards. The restore runs into a fresh file beside the
// database, which replaces it only once the restore has succeeded; an existing database
// is held attached from before the restore until then. A database another process
// holds is refused and, like one whose restore failed, left as it was.
bool restore(const std::string& backupFile, const std::string& database, const std::string& operation);

// Backs the source up and, only when that succeeded, restores the backup into the
// target as restore does, the target being held from before the backup. A given backup file is kept; without one a new
// temporary file of the private temporary folder carries the backup and is deleted at the end, whatever happened.
bool backupRestore(const std::string& source, const std::string& target, const std::optional<std::wstring>& backupFile,
                   const std::string& operation);

}  // namespace CacheBackup
