// The operations of DatabaseOperations that bring new databases into being: the common
// database of a new profile with its first row and preset names, one store database
// per new message store registered in the stores table, and the checks and clean-up of
// the older single-file layout and of an interrupted migration.

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "config/Registry/RegistryValues.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "dbserver/db/ConnectionStoreMap.h"
#include "dbserver/db/DatabaseOperations.h"
#include "dbserver/db/DatabaseUpdater.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbFiles.h"
#include "dbserver/db/DbProcessState.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/ProfileFileOperations.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/StoreIdentifiers.h"
#include "dbserver/db/StoreKinds.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

// A macro and not a function, so that __LINE__ gives the line that raises the error.
#define CREATION_HERE(function) (ErrorLocation{"DatabaseOperations", __LINE__, function})

namespace {

constexpr HRESULT kAlreadyExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);

// Whether the legacy "store.fdb" lies in the profile's folder.
bool legacyStorePresent(const std::wstring& profile, ULONG service) {
  std::wstring folder;
  bool exists = false;
  return getLegacyStorePath(profile, service, true, folder, exists) && exists;
}

}  // namespace

// An empty name selects the common database; a store database passes its namespace GUID as text.
// An empty profile name raises an exception instead of returning a path.
std::wstring DatabaseOperations::getDatabasePath(const std::wstring& name, bool createFolder) const {
  if (profileName_.empty())
    CREATION_HERE("DatabaseOperations::getDatabasePath").raise(E_INVALIDARG, L"profile not specified");
  return DbUtilities::getDatabasePathFromProfileName(0, profileName_, serviceNumber_, createFolder, name);
}

HRESULT DatabaseOperations::checkDbNonexistence(const std::wstring& path, bool quiet) {
  DWORD error = ERROR_SUCCESS;
  // Any answer other than Present counts as nonexistent, and the error value is not examined. The
  // quiet flag suppresses the log line but not the result.
  if (profileFiles::presence(path, error) != profileFiles::Presence::Present) return S_OK;
  if (!quiet) {
    logLine(logSeverity::error, __LINE__, "DatabaseOperations::checkDbNonexistence",
            safeFormat(L"Database file %s (for profile %s) already exists", path, profileName_));
  }
  return kAlreadyExists;
}

// ---- The common database

HRESULT DatabaseOperations::createCommonDatabase(ULONG flags) {
  constexpr const char* function = "DatabaseOperations::createCommonDatabase";
  const bool skipTest = (flags & kSkipLegacyTest) != 0;
  // Worked out before the try block, so a missing profile name reaches the caller as an exception
  // and not as a returned HRESULT.
  const std::wstring path = getDatabasePath(std::wstring(), true);
  // The migration test takes the process's global lock, which is held around the
  // reinitialisation of pools that takes the operations lock: it is answered first.
  const bool migrationRunning =
      !skipTest && legacyStorePresent(profileName_, serviceNumber_) && DbProcess::testAndSetMigrationRunning(false);

  // Held from the existence check to the end of the clean-up, so threads sharing this lock cannot
  // both find the path free and create the file.
  const CLockGuard operations(operationsLock_);
  // Must return before the try block: the handler below deletes the file at this path, which would
  // destroy a database that was already there.
  if (const HRESULT hr = checkDbNonexistence(path, (flags & kQuietIfExists) != 0); hr != S_OK) return hr;
  try {
    checkLegacyDatabase(skipTest, migrationRunning);
    DbUtilities::loadDatabaseFromResource(L"DbServerCommonImage", DatabaseUpdater::kCommonTables,
                                          DatabaseUpdater::kCommonProcedures, path, true, (flags & kUseTemplate) != 0);
    initializeCommonDatabase();
    return S_OK;
  } catch (const std::exception& error) {
    const HRESULT hr =
        DbUtilities::handleException(logger(), &errorReporter_, error, "DatabaseOperations", __LINE__, function);
    // Leaves before the clean-up, so the pool and the file stay: the database already has its info
    // row and may be in use.
    if (hr == VESK_E_MAYBE_CONCURRENT) {
      logLine(logSeverity::error, __LINE__, function,
              safeFormat(L"Trying to write second row to table info in common db of profile %s", profileName_));
      return E_FAIL;
    }
    // The file was there before the load, so it is not this call's to delete.
    if (hr == VESK_E_EXISTS) return kAlreadyExists;
    // The pool goes first: an attached file cannot be deleted, and a pool left behind
    // would refuse every later creation.
    dropCommonPool();
    profileFiles::deleteDatabaseFile(path);
    return hr;
  }
}

// Works in two ways. With the test, an existing legacy file ends the creation, because
// checkMigrationRequirements raises in both of its cases and the orphaned files are not touched.
// With skipTest the legacy file is deleted and creation goes on. If no legacy path can be
// determined, nothing is done at all.
void DatabaseOperations::checkLegacyDatabase(bool skipTest, bool migrationRunning) {
  std::wstring folder;
  bool exists = false;
  if (!getLegacyStorePath(profileName_, serviceNumber_, !skipTest, folder, exists)) return;
  if (!skipTest && exists) checkMigrationRequirements(migrationRunning);
  if (skipTest) {
    DWORD error = ERROR_SUCCESS;
    // The file name is appended directly, so folder has to end with a path separator.
    if (profileFiles::presence(folder + L"store.fdb", error) == profileFiles::Presence::Present)
      removeFiles(folder + L"store.fdb");
  }
  // Store files of an earlier common database: their rows went with it, but their
  // changes may never have been synchronized, so they are kept aside.
  profileFiles::moveOrphanedStoreFiles(folder, logger());
}

// Does not return normally: the argument only chooses between the error for a running migration
// and the one for a migration still to be done.
void DatabaseOperations::checkMigrationRequirements(bool migrationRunning) {
  constexpr const char* function = "DatabaseOperations::checkMigrationRequirements";
  if (migrationRunning) CREATION_HERE(function).raise(VESK_E_RUNNING_MIGRATION, L"Database migration is running");
  CREATION_HERE(function).raise(VESK_E_REQUIRED_MIGRATION, L"Old database requiring migration found");
}

void DatabaseOperations::cleanupInterruptedMigration() {
  std::wstring key;
  if (FAILED(VeskRegistryUtils::getSectionKeyPath(mapiProfileName_, serviceNumber_, false, key))) return;
  DWORD value = 0;
  // The presence of the value is the marker of a migration that began; what it contains is not
  // looked at.
  if (FAILED(getRegistryDword(HKEY_CURRENT_USER, key, L"MigrationRunning", value))) return;
  // A migration that is still running owns these files and the marker, so both are left alone.
  if (DbProcess::testAndSetMigrationRunning(false)) return;
  std::wstring folder;
  bool exists = false;
  if (getLegacyStorePath(profileName_, serviceNumber_, true, folder, exists) && exists) {
    removeFiles(folder + L"{", 1);
    const std::wstring base = folder + L"base.mig";
    DWORD error = ERROR_SUCCESS;
    if (profileFiles::presence(base, error) == profileFiles::Presence::Present) removeFiles(base);
  }
  // Removed last, so that if an exception cuts the clean-up short, the marker survives and the
  // next call tries again. It is also removed when no legacy file was found.
  deleteRegistryValue(HKEY_CURRENT_USER, key, L"MigrationRunning");
}

void DatabaseOperations::initializeCommonDatabase() {
  // The pools have to exist first, because the transaction on the next line takes its connection
  // from them.
  initializeDbConnectionPools(false, nullptr);
  DbTransaction transaction(getCommonDbConnection(true), DbTransactionKind::readWrite);
  // Created once per common database. getMappingSignature reads it back later, and createStore
  // passes it into each new store database.
  const Guid signature = Guid::create();
  sqlClientUtils::bindAndExecute(
      transaction.prepare("insert into common_info (mapping_signature, profile_name) values (?, ?)"), signature,
      utf::wideToUtf8(profileName_));
  // Makes the info row permanent while the transaction stays usable for the preset names. If
  // adding those fails, the row is not rolled back, but createCommonDatabase then deletes the
  // whole file on its general error path.
  transaction.commitRetaining();
  DatabaseUpdater updater(updaterNames());
  updater.addAllPresetNamedProps(transaction);
  transaction.commit();
  logLine(logSeverity::debug, __LINE__, "DatabaseOperations::initializeCommonDatabase",
          safeFormat(L"New common database created, signature is %s", signature.toWString()));
}

Guid DatabaseOperations::getMappingSignature(DbTransaction& transaction) {
  auto statement = transaction.prepare("select mapping_signature from common_info");
  statement->Execute();
  // The info row is written when the common database is created, so finding none is an error and
  // not an empty result.
  if (!statement->Fetch())
    CREATION_HERE("DatabaseOperations::getMappingSignature").raise(E_ABORT, L"Can't get mapping signature");
  Guid signature;
  sqlClientUtils::getNotNull(statement, "MAPPING_SIGNATURE", signature, VESK_E_DATABASE);
  return signature;
}

// ---- Store databases

HRESULT DatabaseOperations::createStoreDatabase(const Guid& store, const Guid& rootFolder, int kind,
                                                const std::wstring& owner, ULONG flags, std::int64_t& storeVersion,
                                                ULONG& storeNumber, Guid& namespaceGuid) {
  constexpr const char* function = "DatabaseOperations::createStoreDatabase";
  // Taken before poolsLock_, here and in initializeStoreDatabase, which runs under it. Keep that
  // order, since taking the two the other way round could deadlock.
  const CLockGuard operations(operationsLock_);
  std::wstring path;
  DWORD error = ERROR_SUCCESS;
  // The namespace GUID names the file, so a new one is drawn until its path is free. The caller
  // receives this GUID even when the creation fails later.
  do {
    namespaceGuid = Guid::create();
    path = getDatabasePath(namespaceGuid.toWString(), true);
  } while (profileFiles::presence(path, error) == profileFiles::Presence::Present);

  // Has no end condition of its own: an attempt returns, or continues after a busy error. Retries
  // use the same path and GUID, which is why the handler deletes the partial file before it
  // continues.
  for (unsigned attempt = 0;; ++attempt) {
    // Reset for each attempt and filled through a reference, so the handler knows whether the pool
    // was added even when initializeStoreDatabase ends in an exception.
    bool poolAdded = false;
    try {
      DbUtilities::loadDatabaseFromResource(L"DbServerStoreImage", DatabaseUpdater::kStoreTables,
                                            DatabaseUpdater::kStoreProcedures, path, true, (flags & kUseTemplate) != 0);
      initializeStoreDatabase(path, namespaceGuid, store, rootFolder, kind, owner, storeVersion, storeNumber,
                              poolAdded);
      return S_OK;
    } catch (const std::exception& failure) {
      const HRESULT hr =
          DbUtilities::handleException(logger(), &errorReporter_, failure, "DatabaseOperations", __LINE__, function);
      // Returns before the clean-up, so a file that this attempt did not create is kept.
      if (hr == VESK_E_EXISTS) return kAlreadyExists;
      // Only a pool this creation added is removed (before its file, which cannot be
      // deleted while attached): any other pool of the GUID is the registered store's.
      if (poolAdded) {
        const CLockGuard pools(poolsLock_);
        pools_->removePool(store);
      }
      profileFiles::deleteDatabaseFile(path);
      // Checked after the deletion, unlike in createCommonDatabase: this file has a fresh name and
      // belongs to this attempt alone, while the store itself may already be registered under
      // another file.
      if (hr == VESK_E_MAYBE_CONCURRENT) {
        try {
          reinitializeDbConnectionPools(false);
        } catch (const std::exception& again) {
          // A failure to rebuild the pools is passed to the handler and its result dropped; the
          // caller still learns that the store exists.
          DbUtilities::handleException(logger(), &errorReporter_, again, "DatabaseOperations", __LINE__, function);
        }
        logLine(logSeverity::error, __LINE__, function,
                safeFormat(L"Trying to create twice store %s in profile %s", store.toWString(), profileName_));
        return kAlreadyExists;
      }
      // The retry needs both a busy error and the consent of shouldRetry, which gets the attempt
      // number, 0 for the first failure.
      if (hr == VESK_E_BUSY && DbUtilities::shouldRetry(logger(), &errorReporter_, failure, attempt,
                                                        "DatabaseOperations", __LINE__, function))
        continue;
      return hr;
    }
  }
}

void DatabaseOperations::initializeStoreDatabase(const std::wstring& path, const Guid& namespaceGuid, const Guid& store,
                                                 const Guid& rootFolder, int kind, const std::wstring& owner,
                                                 std::int64_t& storeVersion, ULONG& storeNumber, bool& poolAdded) {
  // Stays open on the common database while the store database is filled by a second transaction.
  // The stores row is committed only after that has succeeded, so a failure in createStore does
  // not leave a committed row for a database that is about to be deleted.
  DbTransaction transaction(getCommonDbConnection(true), DbTransactionKind::readWrite);
  const Guid signature = getMappingSignature(transaction);
  const ULONG number = getStoreBase(store);
  storeNumber = number;
  const std::int64_t storeOrder = createNewStore(transaction, namespaceGuid, store, number, kind, owner);
  {
    // Held just for the insertion and released before createStore asks for a connection.
    const CLockGuard pools(poolsLock_);
    poolAdded = pools_->addPool(store, path);
  }
  // The GUID already has a pool. As poolAdded is false, the caller's handler leaves that pool in
  // place and removes only the new file.
  if (!poolAdded) {
    CREATION_HERE("DatabaseOperations::initializeStoreDatabase")
        .raiseFormatted(E_FAIL, "Store %s already has a connection pool", store.toString());
  }
  // Needs the pool added above, and commits its own transaction before it returns.
  storeVersion = createStore(signature, namespaceGuid, store, number, rootFolder, kind, owner, storeOrder);
  transaction.commit();
  // Follows the commit, so the map does not list a store whose row was not written. The flags
  // value 1 makes getStores return the new store for kind 1 as well as kind 0.
  getConnectionStoreMap()->appendStore(
      ::StoreRecord{store, owner, storeProviderGuid(kind), static_cast<std::int32_t>(number), 1}, false);
  logLine(logSeverity::debug, __LINE__, "DatabaseOperations::initializeStoreDatabase",
          safeFormat(L"New msgstore database %s for store %s (owned by %s) created", namespaceGuid.toWString(),
                     store.toWString(), owner));
}

ULONG DatabaseOperations::getStoreBase(const Guid& store) {
  ULONG number = 0;
  if (const HRESULT hr = storeIdentifiers_->getStoreNumber(store, number); FAILED(hr))
    CREATION_HERE("DatabaseOperations::getStoreBase").raise(hr);
  return number;
}

std::int64_t DatabaseOperations::createNewStore(DbTransaction& transaction, const Guid& namespaceGuid,
                                                const Guid& store, ULONG number, int kind, const std::wstring& owner) {
  // An execute procedure statement gives its output row directly, so the value is read without the
  // Fetch that the select in getMappingSignature needs.
  auto statement = sqlClientUtils::bindAndExecute(
      transaction.prepare("execute procedure create_new_store(?, ?, ?, ?, ?)"), store,
      static_cast<std::int32_t>(number), storeProviderGuid(kind), namespaceGuid, utf::wideToUtf8(owner));
  std::int64_t storeOrder = 0;
  // A null order raises VESK_E_DATABASE. The value is handed on to createStore, which passes it to
  // the store database.
  sqlClientUtils::getNotNull(statement, "STORE_ORDER", storeOrder, VESK_E_DATABASE);
  return storeOrder;
}

std::int64_t DatabaseOperations::createStore(const Guid& signature, const Guid& namespaceGuid, const Guid& store,
                                             ULONG number, const Guid& rootFolder, int kind, const std::wstring& owner,
                                             std::int64_t storeOrder) {
  DbTransaction transaction(getDbConnection(store, true, true), DbTransactionKind::readWrite);
  transaction.insertInfo();
  // Keeps the info row and leaves the transaction open for the procedure. If the procedure fails,
  // the row remains, and it goes when the caller deletes the file.
  transaction.commitRetaining();
  constexpr int kFromRegistry = 2;
  const std::int64_t version = transaction.dbProc_create_store(
      store, static_cast<std::int32_t>(number), rootFolder, storeProviderGuid(kind),
      selectStoreGuid(kind, kFromRegistry), namespaceGuid, utf::wideToUtf8(owner), signature, storeOrder);
  // Committed before the version is returned, so the caller gets the version of data that is
  // already permanent.
  transaction.commit();
  return version;
}
