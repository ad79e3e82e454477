/*
 * Rebuilds each database of a profile through a backup and a restore and swaps the result in for
 * the original. shrinkProfile obtains the list and shrinkDatabases walks it; for each pair,
 * rebuildDatabase records a file state that replaceByRebuilt then needs for the swap, so the two
 * run strictly in that order. Failures travel up as false, and databases swapped before a failure
 * stay swapped.
 */
#include "tools/cachebackup/Shrink.h"

#include <exception>
#include <iostream>
#include <optional>

#include "dbserver/db/DbUtilities.h"
#include "platform/files/FileOperations.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IDatabase.h"
#include "tools/cachebackup/BackupRestore.h"
#include "tools/cachebackup/EnginePath.h"

namespace CacheBackup {

namespace {

constexpr const char* kOperation = "Shrink";

// The caller handles kDatabasesFound before asking, so only failures arrive here; a code without
// its own case still gets a message.
const char* discoveryMessage(int result) {
  switch (result) {
    case kProfileNotReadable:
      return "Shrink failed: specified profile does not exist or it does not contain Talvo Mailbox Bridge.";
    case kNoUsableService:
      return "Shrink failed: specified profile does not contain any database suitable for shrinking.";
    case kDatabaseListFailed: return "Shrink failed: Failed to load list of databases.";
    default: return "Shrink failed: Unknown error occurred.";
  }
}

}  // namespace

namespace detail {

bool rebuildDatabase(const DatabasePair& pair, vesk::files::FileState& state) {
  try {
    // In the engine's one-process-per-file mode this attachment keeps every other
    // process out until the rebuild is done; the backup runs in this process beside it.
    const DbUtilities::CacheLogin login = DbUtilities::cacheLogin();
    const SqlClient::IDatabasePtr hold =
        SqlClient::DatabaseFactory("", pair.database, login.user, login.password, "", "NONE", "");
    hold->Connect();
    if (!backupRestore(pair.database, pair.target, std::nullopt, kOperation)) return false;
    // Detaching comes before the state is read, so that the state describes the file as this
    // attachment leaves it and not as it was during the hold.
    hold->Disconnect();
  } catch (const std::exception& error) {
    std::cerr << kOperation << " failed: " << error.what() << std::endl;
    return false;
  }
  if (const DWORD error = vesk::files::getFileState(utf::utf8ToWide(pair.database), state); error != ERROR_SUCCESS) {
    std::cerr << kOperation << " failed: Cannot read the state of the database file." << std::endl;
    return false;
  }
  return true;
}

bool replaceByRebuilt(const DatabasePair& pair, const vesk::files::FileState& state) {
  // Passing the recorded state makes the swap conditional: a database written to since the rebuild
  // would otherwise lose those changes.
  if (vesk::files::replaceFile(utf::utf8ToWide(pair.database), utf::utf8ToWide(pair.target), &state) == ERROR_SUCCESS)
    return true;
  // The rebuilt copy misses what the database holds now; left beside it, it could be
  // taken for a migration's result.
  vesk::files::deleteFile(utf::utf8ToWide(pair.target));
  std::cerr << "Shrink failed: Cannot replace original database with shrunk one." << std::endl;
  return false;
}

bool shrinkDatabases(const std::vector<DatabasePair>& databases) {
  const std::size_t count = databases.size();
  for (std::size_t i = 0; i < count; ++i) {
    // The line has no newline yet, so it is flushed to be visible during the rebuild. The index
    // counts from 0: i = 1 of 3 prints "nr. 2 (of 3)".
    std::cout << "Shrinking database nr. " << i + 1 << " (of " << count << ")..." << std::flush;
    vesk::files::FileState state;
    // The short circuit keeps the swap from running with a state that was never filled in. On
    // failure the progress line stays without its "done" and later databases are not touched.
    if (!rebuildDatabase(databases[i], state) || !replaceByRebuilt(databases[i], state)) return false;
    std::cout << "done" << std::endl;
  }
  return true;
}

}  // namespace detail

bool shrinkProfile(const std::wstring& profile) {
  try {
    registerEnginePath();
    std::vector<DatabasePair> databases;
    if (const int result = getDatabasesOfProfile(profile, databases); result != kDatabasesFound) {
      std::cerr << discoveryMessage(result) << std::endl;
      return false;
    }
    return detail::shrinkDatabases(databases);
  } catch (...) {
    return false;
  }
}

}  // namespace CacheBackup
