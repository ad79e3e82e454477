#pragma once
// The database files this process has attached. Linux lets a file that the engine holds
// open be deleted, renamed or replaced, which loses the database; the file operations
// of the cache-database layer ask here first and refuse such a file.

#include <string>

namespace SqlClient {

// True while an attachment of this process holds the file (compared by its absolute,
// symlink-resolved path).
bool IsDatabaseFileAttached(const std::string& path);

// True when another process holds the engine's exclusive lock on the file, or this
// process has it attached. A file that does not exist is not in use.
bool IsDatabaseFileInUse(const std::string& path);

}  // namespace SqlClient

namespace sqlclient_internals {

// Called by an attachment once it holds the file, and when it lets it go.
void RegisterAttachedFile(const std::string& path);
void UnregisterAttachedFile(const std::string& path);

}  // namespace sqlclient_internals
