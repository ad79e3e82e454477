#pragma once
// Shrinking a profile's cache databases: each is rebuilt through a backup and a restore
// and the rebuilt file put in its place. A database is rebuilt while this process holds
// it attached, so no other process (the backend) can attach meanwhile, and replaced only
// when no process holds it and it is unchanged since that hold ended; otherwise it is
// kept as it was.

#include <string>
#include <vector>

#include "platform/files/FileReplace.h"
#include "tools/cachebackup/ProfileDatabases.h"

namespace CacheBackup {

// Shrinks every database of the MAPI profile in list order, printing the progress;
// stops at the first failure with its message. True when all were shrunk.
bool shrinkProfile(const std::wstring& profile);

namespace detail {

// The progress and the work of shrinkProfile once the list is known.
bool shrinkDatabases(const std::vector<DatabasePair>& databases);

// Rebuilds the database into its target while an attachment of this process holds it;
// the state of the database file right after that attachment ended. False after its
// failure has been written.
bool rebuildDatabase(const DatabasePair& pair, vesk::files::FileState& state);

// Puts the rebuilt target in place of the database when no process holds the database
// and it is still in that state. Otherwise writes "Shrink failed: Cannot replace
// original database with shrunk one.", keeps the database and deletes the stale target.
bool replaceByRebuilt(const DatabasePair& pair, const vesk::files::FileState& state);

}  // namespace detail
}  // namespace CacheBackup
