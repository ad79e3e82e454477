/*
 * Reads the list of stores from a profile's common database, asks each store's own file about its
 * versions, and deletes the profile's files. The databases are opened by direct attachments with a
 * read-only transaction, not through a connection pool, and are closed again before the deletion
 * starts. collectStoreVersions takes a snapshot of the highest versions; removeProfileFiles can
 * later compare the stores with that snapshot and refuse to delete when something is
 * unsynchronized. A missing store file is treated as a store with nothing left to lose.
 */
#include "dbserver/db/DbFilesUtils.h"

#include <filesystem>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "common/SafeFormat.h"
#include "config/DataDirs/DataDirectories.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/SqlClientUtils.h"
#include "platform/files/FileOperations.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IDatabase.h"
#include "sqlclient/IStatement.h"
#include "sqlclient/ITransaction.h"

namespace {

// The HRESULT forms of the Win32 errors 2 (file not found) and 3 (path not found), used to tell an
// absent database from a real failure.
constexpr HRESULT kFileNotFound = HRESULT(0x80070002);
constexpr HRESULT kPathNotFound = HRESULT(0x80070003);
constexpr HRESULT kNullColumn = HRESULT(0x80041000);

// One direct attachment with its read-only transaction.
struct DirectSession {
  // The transaction is declared after the database it runs on, so its reference is released first
  // when the session goes away, also during unwinding.
  SqlClient::IDatabasePtr database;
  SqlClient::ITransactionPtr transaction;

  SqlClient::IStatementPtr prepare(const std::string& sql) const {
    return SqlClient::StatementFactory(database, transaction, sql);
  }
};

// An empty name gives the path of the common database, a GUID as text that of a store.
std::wstring databasePath(const std::wstring& profile, ULONG service, const std::wstring& name) {
  return DbUtilities::getDatabasePathFromProfileName(0, profile, service, false, name);
}

std::wstring storeFileName(const Guid& guid) { return guid.toWString(); }

// Connects first, since the transaction is created on the database and started on the open
// attachment. A failure in any step is thrown, and the references already made are released by
// unwinding.
DirectSession openDirect(const std::wstring& path) {
  const DbUtilities::CacheLogin login = DbUtilities::cacheLogin();
  DirectSession session;
  session.database =
      SqlClient::DatabaseFactory("", utf::wideToUtf8(path), login.user, login.password, "SYNCHRONIZATOR", "NONE", "");
  session.database->Connect();
  session.transaction =
      SqlClient::TransactionFactory(session.database, SqlClient::AccessMode::Read,
                                    SqlClient::IsolationLevel::Concurrency, SqlClient::LockResolution::Wait, 0);
  session.transaction->Start();
  return session;
}

// Gives the column reads of this file one shared code, kNullColumn, for a null where a value is
// required.
template <class Value>
void getNotNull(const SqlClient::IStatementPtr& statement, const std::string& column, Value& out) {
  sqlClientUtils::getNotNull(statement, column, out, kNullColumn);
}

Guid getGuid(const SqlClient::IStatementPtr& statement, const std::string& column) {
  Guid guid;
  getNotNull(statement, column, guid);
  return guid;
}

// The list, and the failure that ended it early (S_OK when it was read to its end).
HRESULT readStores(const std::wstring& profile, ULONG service, bool withNamespaces, const Guid* store,
                   std::vector<StoreFileEntry>& entries) noexcept {
  // Cleared before anything can fail, so a failed attachment leaves an empty list. Entries added
  // before a later failure stay in it, which is why the result code matters to a caller that needs
  // the whole list.
  entries.clear();
  try {
    const DirectSession session = openDirect(databasePath(profile, service, L""));
    auto statement = session.prepare(withNamespaces ? "select namespace_guid, store_guid, to_delete from stores"
                                                    : "select store_guid, to_delete from stores");
    statement->Execute();
    while (statement->Fetch()) {
      const Guid storeGuid = getGuid(statement, "STORE_GUID");
      if (withNamespaces) {
        // The filter compares the store GUID, but the entry receives the namespace GUID, because
        // that one names the store's file. The filter has no effect without namespaces.
        if (store != nullptr && storeGuid != *store) continue;
        entries.push_back({getGuid(statement, "NAMESPACE_GUID"), 0});
      } else {
        bool toDelete = false;
        // When Get answers true the value is discarded and the store counts as not marked for
        // deletion, so it stays in the list.
        if (statement->Get("TO_DELETE", toDelete)) toDelete = false;
        if (!toDelete) entries.push_back({storeGuid, 0});
      }
    }
    session.transaction->Commit();
    return S_OK;
  } catch (const std::exception& error) {
    const HRESULT hr = DbUtilities::exceptionToHResult(error);
    // Keeps a caught exception from being reported as S_OK, which would pass a list cut short off
    // as complete.
    return hr != S_OK ? hr : E_FAIL;
  }
}

// Runs one procedure on the store's file; false when the file is missing.
template <class Read>
bool onStoreDatabase(const std::wstring& profile, ULONG service, const StoreFileEntry& entry, const Read& read) {
  try {
    const DirectSession session = openDirect(databasePath(profile, service, storeFileName(entry.guid)));
    read(session);
    session.transaction->Commit();
    return true;
  } catch (const std::exception& error) {
    // Just the missing file is turned into an answer; a locked, damaged or refused database is
    // thrown on, so it cannot be mistaken for an absent store.
    if (DbUtilities::exceptionToHResult(error) == kFileNotFound) return false;
    throw;
  }
}

// An error code of 0 would translate to S_OK, so a failure without a code becomes E_FAIL.
HRESULT lastErrorCode(DWORD error) { return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error); }

// The line is passed in, as __LINE__ used here would name this helper and not the place of the
// event. The path is formatted after the severity check, so a disabled debug level costs nothing
// for it.
void logDebug(const boost::shared_ptr<ILogger>& logger, int line, const char* format, const std::wstring& path) {
  if (logger && logger->isEnabled(logSeverity::debug, logFacility::database)) {
    logger->log(logSeverity::debug, logFacility::database, __FILE__, line, "DbFilesUtils::removeProfileFiles",
                safeFormat(format, path), S_OK);
  }
}

// The folder without its trailing separator.
std::wstring stripSeparator(std::wstring folder) {
  while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
  // A lone "/" is kept, since the loop stops at one character.
  return folder;
}

void removeFolderIfEmpty(const std::wstring& folder) {
  // The error_code overloads make a missing or unreadable folder a plain false instead of an
  // exception, so cleanup cannot fail here on that account.
  std::error_code error;
  const std::filesystem::path path(utf::wideToUtf8(folder));
  if (std::filesystem::is_directory(path, error) && std::filesystem::is_empty(path, error)) {
    vesk::files::deleteMatching(folder);
  }
}

}  // namespace

namespace DbFilesUtils {

void listStores(const std::wstring& profile, ULONG service, bool withNamespaces, const Guid* store,
                std::vector<StoreFileEntry>& entries) {
  // The result code is dropped: a caller gets the stores read so far and cannot tell a short list
  // from a full one. removeProfileFiles therefore calls readStores itself.
  readStores(profile, service, withNamespaces, store, entries);
}

bool isStoreSynchronized(const std::wstring& profile, ULONG service, const StoreFileEntry& entry) {
  // Starts as true and is overwritten by the procedure's answer, so a store whose file is missing
  // counts as synchronized and does not block a removal.
  bool synchronized = true;
  onStoreDatabase(profile, service, entry, [&](const DirectSession& session) {
    auto statement = session.prepare("execute procedure profile_is_synchronized(?)");
    statement->Set(1, entry.highestVersion);
    statement->Execute();
    getNotNull(statement, "IS_SYNCHRONIZED", synchronized);
  });
  return synchronized;
}

// Stops at the first store with unsynchronized changes; an empty list answers true.
bool areAllStoresSynchronized(const std::wstring& profile, ULONG service, const std::vector<StoreFileEntry>& entries) {
  for (const StoreFileEntry& entry : entries) {
    if (!isStoreSynchronized(profile, service, entry)) return false;
  }
  return true;
}

std::int64_t getHighestActualVersion(const std::wstring& profile, ULONG service, const StoreFileEntry& entry) {
  // Remains 0 when the store's file is missing.
  std::int64_t highest = 0;
  onStoreDatabase(profile, service, entry, [&](const DirectSession& session) {
    auto statement = session.prepare("execute procedure highest_actual_version");
    statement->Execute();
    getNotNull(statement, "HIGHEST_VERSION", highest);
  });
  return highest;
}

// Builds the snapshot that removeProfileFiles takes: the entries carry namespace GUIDs, by which
// they are matched there.
void collectStoreVersions(const std::wstring& profile, ULONG service, std::vector<StoreFileEntry>& entries) {
  listStores(profile, service, true, nullptr, entries);
  for (StoreFileEntry& entry : entries) entry.highestVersion = getHighestActualVersion(profile, service, entry);
}

void removeProfileFiles(const std::wstring& profile, ULONG service, const boost::shared_ptr<ILogger>& logger,
                        bool checkSynchronized, const std::vector<StoreFileEntry>& snapshot) {
  // An empty name would make the deletions below work on the data root instead of one profile.
  if (profile.empty()) VESK_HERE("DbFilesUtils::removeProfileFiles").raise(E_INVALIDARG, L"Empty profileName");

  std::vector<StoreFileEntry> entries;
  const HRESULT listed = readStores(profile, service, true, nullptr, entries);
  if (checkSynchronized) {
    // A list cut short would let the check pass over stores it never saw; only a
    // profile without a common database has nothing to check.
    if (FAILED(listed) && listed != kFileNotFound) VESK_HERE("DbFilesUtils::removeProfileFiles").raise(listed);
    // Carries the versions of the snapshot over by GUID: if it holds 40 for a store, the procedure
    // is asked about 40. A store that is not in the snapshot keeps 0 from the listing.
    for (StoreFileEntry& entry : entries) {
      for (const StoreFileEntry& taken : snapshot) {
        if (taken.guid == entry.guid) {
          entry.highestVersion = taken.highestVersion;
          break;
        }
      }
    }
    // All stores are checked before the first deletion, so an abort leaves the profile's files as
    // they were.
    for (const StoreFileEntry& entry : entries) {
      if (!isStoreSynchronized(profile, service, entry)) {
        VESK_HERE("DbFilesUtils::removeProfileFiles")
            .raiseFormatted(E_ABORT, "There are some unsynchronized changes in profile %s", utf::wideToUtf8(profile));
      }
    }
  }

  // The store files go before the common database, because that holds the list of them. If a
  // deletion fails here, the list survives and a later call can find the remaining files. A file
  // that is already gone is logged and passed over.
  for (const StoreFileEntry& entry : entries) {
    const std::wstring path = databasePath(profile, service, storeFileName(entry.guid));
    const DWORD error = vesk::files::deleteFile(path);
    if (error == ERROR_SUCCESS) {
      logDebug(logger, __LINE__, "File %s deleted", path);
      continue;
    }
    const HRESULT hr = lastErrorCode(error);
    if (hr != kFileNotFound) VESK_HERE("DbFilesUtils::removeProfileFiles").raise(hr);
    logDebug(logger, __LINE__, "Store db %s not exists", path);
  }

  const std::wstring commonPath = databasePath(profile, service, L"");
  HRESULT commonResult = S_OK;
  if (const DWORD error = vesk::files::deleteFile(commonPath); error == ERROR_SUCCESS) {
    logDebug(logger, __LINE__, "Common db file %s deleted", commonPath);
  } else {
    commonResult = lastErrorCode(error);
    if (commonResult == kFileNotFound || commonResult == kPathNotFound) {
      logDebug(logger, __LINE__, "Common db file %s not exists", commonPath);
      commonResult = S_FALSE;
    }
  }

  std::wstring folder;
  if (SUCCEEDED(getProfileDataDir(folder, profile, service, false))) {
    folder = stripSeparator(folder);
    // Sweeps up what the list did not name. Its result is not looked at; the emptiness test that
    // follows decides whether the folder goes too.
    vesk::files::deleteMatching(folder + L"/*.*");
    removeFolderIfEmpty(folder);
  }
  // With a service number the folder just handled lies below the profile's own, which is removed
  // as well once nothing is left in it. Data of another service keeps it in place.
  if (service != 0 && SUCCEEDED(getProfileDataDir(folder, profile, 0, false))) {
    removeFolderIfEmpty(stripSeparator(folder));
  }

  if (commonResult != S_OK) {
    VESK_HERE("DbFilesUtils::removeProfileFiles")
        .raiseFormatted(commonResult, "CAppServer::remove failed to delete store db %s", utf::wideToUtf8(commonPath));
  }
}

}  // namespace DbFilesUtils
