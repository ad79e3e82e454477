/*
 * Manages the databases of one profile: a common database with the stores table, and one file for
 * each store. Start-up brings the schema up to date, reads the stores table and gives each usable
 * store a pool and an entry in the connection map; only then does the background thread start.
 * Deleting a store merely marks its row, and the file goes later, in a cleanup tick or at the next
 * initialisation. Where both locks are needed, operationsLock_ is taken before poolsLock_. Methods
 * holding them call others that take them again, so both must be re-entrant.
 */
#include "dbserver/db/DatabaseOperations.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "config/Registry/RegistryValues.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "dbserver/db/ConnectionStoreMap.h"
#include "dbserver/db/DatabaseUpdater.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbFiles.h"
#include "dbserver/db/DbProcessState.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/NamedPropsManagerCache.h"
#include "dbserver/db/ProfileFileOperations.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/StoreIdentifiers.h"
#include "dbserver/db/StoreKinds.h"
#include "platform/com/Apartment.h"
#include "platform/hresults.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

// A macro, so that __LINE__ gives the line where the error is raised and not the line of a shared
// helper.
#define OPERATIONS_HERE(function) (ErrorLocation{"DatabaseOperations", __LINE__, function})

namespace {

// A configuration without a client profile name holds a null BSTR, which becomes an empty string
// here.
std::wstring bstrText(BSTR text) { return text != nullptr ? utf::utf16ToWide(text) : std::wstring(); }

}  // namespace

// The log comes first because the pools and the store identifiers are both given it. The cleanup
// of an interrupted migration comes last and so runs at each construction, before startThread
// opens any database.
DatabaseOperations::DatabaseOperations(const _ServerConfiguration* configuration, const std::wstring& profileName,
                                       const boost::shared_ptr<CommonLog>& commonLog, const CLock& poolsLock)
    : ProfileLog(configuration, profileName, commonLog),
      Thread(false, "DatabaseOperationsThread"),
      profileName_(profileName),
      mapiProfileName_(bstrText(configuration->clientProfileName)),
      serviceNumber_(static_cast<ULONG>(configuration->serviceNumber)),
      poolsLock_(poolsLock) {
  constexpr const char* function = "DatabaseOperations::DatabaseOperations";
  {
    ComPtr<ILog> log;
    if (const HRESULT hr = getLog(log.put()); FAILED(hr)) OPERATIONS_HERE(function).raise(hr);
    pools_ = boost::make_shared<DbConnectionPoolsWrapper>(log.get());
  }
  if (const HRESULT hr = StoreIdentifiers::create(configuration, storeIdentifiers_, logger()); FAILED(hr))
    OPERATIONS_HERE(function).raise(hr);
  cleanupInterruptedMigration();
}

// The thread works with this object's members, so shutDown runs in the destructor body, before
// they are destroyed.
DatabaseOperations::~DatabaseOperations() { shutDown(); }

// Writes nothing when there is no logger or the severity is switched off. Callers pass their own
// __LINE__, and they have already formatted the text by the time it is checked here.
void DatabaseOperations::logLine(int severity, int line, const char* function, const std::wstring& text, HRESULT hr) {
  const auto& log = logger();
  if (log && log->isEnabled(severity, logFacility::database))
    log->log(severity, logFacility::database, "DatabaseOperations", line, function, text, hr);
}

// ---- Start and end

void DatabaseOperations::startThread() {
  {
    // The guard covers the initialisation and ends before run(). The thread's ticks use the pools
    // and the stores table, so both must be ready by then.
    const CLockGuard operations(operationsLock_);
    DatabaseUpdater updater(updaterNames());
    initializeDbConnectionPools(true, &updater);
  }
  if (!run()) {
    OPERATIONS_HERE("DatabaseOperations::startThread")
        .raise(HRESULT_FROM_WIN32(GetLastError()), L"Can't start the connection pool thread");
  }
}

// Empties the pools first and ends the thread afterwards. shutDown stays outside the guards
// because a tick takes the same locks in runStoresCleanup and currentPools: waiting for the thread
// while holding them could block both sides.
void DatabaseOperations::clearPools() {
  {
    const CLockGuard operations(operationsLock_);
    const CLockGuard pools(poolsLock_);
    namedPropsCache_.reset();
    // The thread calls maintain() after currentPools() has let go of poolsLock_, so that lock
    // alone doesn't keep a tick away from the wrapper; hence its own lock as well.
    const CLockGuard wrapper(*pools_);
    pools_->clear();
  }
  shutDown();
}

// ---- Connections

boost::shared_ptr<DbConnection> DatabaseOperations::getCommonDbConnection(bool client) {
  const CLockGuard pools(poolsLock_);
  // A default-constructed Guid is the key of the common database's pool here, in
  // initializeDbConnectionPools and in dropCommonPool. The last argument makes a missing pool an
  // error instead of an empty result.
  return pools_->getDbConnection(Guid(), client, true);
}

// With mustExist false, a store without a pool gives an empty pointer, which callers have to
// check.
boost::shared_ptr<DbConnection> DatabaseOperations::getDbConnection(const Guid& store, bool client, bool mustExist) {
  const CLockGuard pools(poolsLock_);
  return pools_->getDbConnection(store, client, mustExist);
}

boost::shared_ptr<DbConnection> DatabaseOperations::getDbConnectionByNamespace(const Guid& namespaceGuid, bool client) {
  const CLockGuard pools(poolsLock_);
  return pools_->getDbConnectionByNamespace(namespaceGuid, client);
}

Guid DatabaseOperations::findStoreByNamespace(const Guid& namespaceGuid) {
  const CLockGuard pools(poolsLock_);
  return pools_->findStoreByNamespace(namespaceGuid);
}

void DatabaseOperations::getNamespaceGuids(std::vector<Guid>& out) {
  const CLockGuard operations(operationsLock_);
  // Earlier content of the caller's vector is dropped, so the result holds only the current
  // namespaces.
  out.clear();
  pools_->getNamespaceGuids(out);
}

void DatabaseOperations::getAllConnections(bool client, boost::shared_ptr<DbConnection>& common,
                                           std::vector<boost::shared_ptr<DbConnection>>& stores) {
  const CLockGuard pools(poolsLock_);
  pools_->getAllPools(client, common, stores);
}

// Returns a shared pointer of its own, so the caller can work on the pools after poolsLock_ is
// released and the wrapper stays alive meanwhile.
boost::shared_ptr<DbConnectionPoolsWrapper> DatabaseOperations::currentPools() {
  const CLockGuard pools(poolsLock_);
  return pools_;
}

// Undoes the addPool of the common database when the initialisation that added it fails.
void DatabaseOperations::dropCommonPool() {
  const CLockGuard pools(poolsLock_);
  pools_->removePool(Guid());
}

// ---- Helpers made on first use

boost::shared_ptr<NamedPropsManagerCache> DatabaseOperations::getNamedPropsCache() {
  const CLockGuard pools(poolsLock_);
  // Made on first use and dropped by clearPools, after which the next call makes a new one.
  if (!namedPropsCache_) namedPropsCache_ = NamedPropsManagerCache::create(&namedPropsLink_);
  return namedPropsCache_;
}

// The cache also serves as the updater's source of names, so both work on the same object.
boost::shared_ptr<DbUpdaterNames> DatabaseOperations::updaterNames() { return getNamedPropsCache(); }

boost::shared_ptr<ConnectionStoreMap> DatabaseOperations::getConnectionStoreMap() {
  const CLockGuard operations(operationsLock_);
  // Initialisation resets the map when store numbers collide, and so does a full rebuild. The next
  // call then makes a new one from the same storeIdentifiers_, so callers shouldn't keep an old
  // pointer across those steps.
  if (!storeMap_) storeMap_ = boost::make_shared<ConnectionStoreMap>(storeIdentifiers_);
  return storeMap_;
}

// ---- Stores table and pools

void DatabaseOperations::readStores(const boost::shared_ptr<DbConnection>& connection, std::vector<StoreRecord>& out,
                                    bool onlyToDelete) {
  out.clear();
  // Reading has a transaction of its own, which ends before callers open a read-write one for
  // their changes.
  DbTransaction transaction(connection, DbTransactionKind::readOnly);
  auto statement = transaction.prepare(
      "select store_guid, store_base, namespace_guid, provider_guid, store_owner, to_delete, store_flags from stores");
  statement->Execute();
  while (statement->Fetch()) {
    StoreRecord record;
    // These five columns must be filled: a null in one of them ends the whole read with
    // VESK_E_DATABASE.
    sqlClientUtils::getNotNull(statement, "STORE_GUID", record.storeGuid, VESK_E_DATABASE);
    sqlClientUtils::getNotNull(statement, "STORE_BASE", record.storeBase, VESK_E_DATABASE);
    sqlClientUtils::getNotNull(statement, "NAMESPACE_GUID", record.namespaceGuid, VESK_E_DATABASE);
    sqlClientUtils::getNotNull(statement, "PROVIDER_GUID", record.providerGuid, VESK_E_DATABASE);
    sqlClientUtils::getNotNull(statement, "STORE_OWNER", record.owner, VESK_E_DATABASE);
    // Get answers true for a null column. A null to_delete then counts as not marked, and null
    // flags count as 1.
    if (statement->Get("TO_DELETE", record.toDelete)) record.toDelete = false;
    if (statement->Get("STORE_FLAGS", record.storeFlags)) record.storeFlags = 1;
    // The query fetches all rows and the filter is applied here, after the null default above has
    // been set.
    if (!onlyToDelete || record.toDelete) out.push_back(std::move(record));
  }
  transaction.commit();
}

// Opens the common pool, reads the stores table and settles each row through
// verifyStoreDbPresence. The added flag tells whether this call created the common pool. Without
// forced, finding one already there is an error; with it, the existing pool is used.
void DatabaseOperations::initializeDbConnectionPools(bool forced, DatabaseUpdater* updater) {
  const bool added = pools_->addPool(Guid(), getDatabasePath(std::wstring(), false));
  if (!forced && !added) {
    OPERATIONS_HERE("DatabaseOperations::initializeDbConnectionPools")
        .raise(E_FAIL, L"Database file probably disappeared under existing connection group");
  }
  try {
    const auto connection = getCommonDbConnection(true);
    // The schema is brought up to date before the stores table is read; the preset
    // names follow with the store databases below, so that the identifiers a preset
    // takes over reach the stores' values.
    if (updater != nullptr) {
      int tables = 0;
      int procedures = 0;
      updater->checkDatabaseVersion(connection, true, tables, procedures);
    }
    std::vector<StoreRecord> records;
    readStores(connection, records, false);
    // Read-write, because settling a row may delete it. All rows share this transaction, which is
    // committed only when each of them has been dealt with.
    DbTransaction transaction(connection, DbTransactionKind::readWrite);
    // The first collision sets reset and drops the map, and the second pass starts again at the
    // first record. Repeating is harmless for a row deleted in the first pass, since its delete
    // then matches nothing. A second collision is thrown on, so there are at most two passes.
    for (bool reset = false;;) {
      try {
        for (const StoreRecord& record : records) verifyStoreDbPresence(transaction, record);
        break;
      } catch (const HResultException& error) {
        // Store numbers that disagree with the table: the identifiers were reset, the
        // map goes, and one more pass registers the table's numbers anew.
        if (error.getHResult() != MAPI_E_COLLISION || reset) throw;
        reset = true;
        const CLockGuard operations(operationsLock_);
        storeMap_.reset();
      }
    }
    transaction.commit();
    // Runs after the commit, when the store pools have been added, so the updates can reach the
    // store databases as well as the common one.
    if (updater != nullptr) updater->performInitialUpdates(currentPools());
  } catch (...) {
    // Only a common pool added by this call is dropped; one that was there before may be in use
    // elsewhere.
    if (added) dropCommonPool();
    throw;
  }
}

// Rebuilds pools and map from the stores table. With dropAll the present ones go first; without it
// they stay and missing ones are added. The null updater leaves out the schema check and the
// initial updates.
void DatabaseOperations::reinitializeDbConnectionPools(bool dropAll) {
  const CLockGuard operations(operationsLock_);
  const CLockGuard pools(poolsLock_);
  if (dropAll) {
    {
      const CLockGuard wrapper(*pools_);
      pools_->clear();
    }
    storeMap_.reset();
  }
  initializeDbConnectionPools(true, nullptr);
}

// Settles one row of the stores table. An absent file loses its pool and row, an uncertain one is
// reported and kept, a marked one is deleted, and any other gets a pool and a map entry. The file
// name comes from the namespace GUID, while the pool's key is the store GUID.
void DatabaseOperations::verifyStoreDbPresence(DbTransaction& transaction, const StoreRecord& record) {
  constexpr const char* function = "DatabaseOperations::verifyStoreDbPresence";
  const std::wstring path = getDatabasePath(record.namespaceGuid.toWString(), false);
  const auto forget = [&] {
    {
      const CLockGuard pools(poolsLock_);
      pools_->removePool(record.storeGuid);
    }
    // The delete belongs to the caller's transaction, so the row is really gone only after the
    // caller commits.
    sqlClientUtils::bindAndExecute(transaction.prepare("delete from stores where namespace_guid = ?"),
                                   record.namespaceGuid);
  };
  // Logs and remembers the error without throwing, so one troublesome file doesn't keep the
  // remaining stores from being opened.
  const auto keep = [&](HRESULT hr, const std::wstring& text) {
    logLine(logSeverity::error, __LINE__, function, text);
    errorReporter_.setLastError(hr, function, text.c_str());
  };

  DWORD error = ERROR_SUCCESS;
  switch (profileFiles::presence(path, error)) {
    case profileFiles::Presence::Absent: forget(); return;
    case profileFiles::Presence::Unknown:
      // The file may well be there: its row stays for a later pass.
      keep(profileFiles::errorResult(error), safeFormat(L"Can't check store db %s", path));
      return;
    case profileFiles::Presence::Present: break;
  }
  if (record.toDelete) {
    error = profileFiles::deleteDatabaseFile(path);
    // The file may vanish between the presence check and the deletion. Not finding it is as good
    // as having deleted it, so the row can go as well.
    if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) {
      forget();
    } else {
      keep(profileFiles::errorResult(error), safeFormat(L"CAppServer::remove failed to delete store db %s", path));
    }
    return;
  }
  {
    // The guard ends before getConnectionStoreMap, which takes operationsLock_; holding poolsLock_
    // there could reverse the usual order.
    const CLockGuard pools(poolsLock_);
    pools_->addPool(record.storeGuid, path);
  }
  // The leading :: picks the global StoreRecord that the map takes, not this class's record of a
  // table row.
  getConnectionStoreMap()->appendStore(
      ::StoreRecord{record.storeGuid, record.owner, record.providerGuid, record.storeBase, record.storeFlags}, false);
}

// Takes the store out of the pools and the map, then marks its row; the file and the row stay
// until a later cleanup. The result tells whether a pool existed: without one it is
// MAPI_E_NOT_FOUND, although the row has still been marked.
HRESULT DatabaseOperations::deleteStore(const Guid& store) {
  constexpr const char* function = "DatabaseOperations::deleteStore";
  const CLockGuard operations(operationsLock_);
  const CLockGuard pools(poolsLock_);
  try {
    const bool removed = pools_->removePool(store);
    const auto map = getConnectionStoreMap();
    std::wstring owner;
    // The owner is needed for the log line and must be fetched before removeStore drops the entry.
    map->getStoreBase(store, owner);
    map->removeStore(store);
    {
      DbTransaction transaction(getCommonDbConnection(true), DbTransactionKind::readWrite);
      // The condition on to_delete leaves a row that is already marked untouched, so a repeated
      // deletion changes nothing in the table.
      sqlClientUtils::bindAndExecute(
          transaction.prepare("update stores set to_delete = 'T' where store_guid = ? and to_delete = 'F'"), store);
      transaction.commit();
    }
    logLine(logSeverity::debug, __LINE__, function,
            safeFormat(L"Deleted store %s (owned by %s)", store.toWString(), owner));
    return removed ? S_OK : MAPI_E_NOT_FOUND;
  } catch (const std::exception& error) {
    const HRESULT hr =
        DbUtilities::handleException(logger(), &errorReporter_, error, "DatabaseOperations", __LINE__, function);
    try {
      // Pool and map entry may already be gone while the row is unmarked, so everything is rebuilt
      // from the table. A failure here is only logged, and the caller still gets the first error.
      reinitializeDbConnectionPools(true);
    } catch (const std::exception& again) {
      DbUtilities::handleException(logger(), &errorReporter_, again, "DatabaseOperations", __LINE__, function);
    }
    return hr;
  }
}

// Changes the map first and the table second. A store the map doesn't know gives false, and the
// table is left alone.
bool DatabaseOperations::setStoreFlags(const Guid& store, std::int32_t flags) {
  const CLockGuard operations(operationsLock_);
  const CLockGuard pools(poolsLock_);
  const auto map = getConnectionStoreMap();
  std::int32_t old = 0;
  if (!map->getStoreFlags(store, old)) return false;
  if (!map->setStoreFlags(store, flags)) return false;
  try {
    DbTransaction transaction(getCommonDbConnection(true), DbTransactionKind::readWrite);
    sqlClientUtils::bindAndExecute(transaction.prepare("update stores set store_flags = ? where store_guid = ?"),
                                   flags == 1 ? std::int32_t{0} : flags, store);
    transaction.commit();
    return true;
  } catch (...) {
    // The table update failed, so the map gets its old flags back before the error goes on to the
    // caller.
    map->setStoreFlags(store, old);
    throw;
  }
}

// Removes the files of stores marked for deletion, then their rows. With nothing marked it returns
// before a write transaction is opened.
void DatabaseOperations::runStoresCleanup() {
  constexpr const char* function = "DatabaseOperations::runStoresCleanup";
  const auto connection = getCommonDbConnection(true);
  const CLockGuard operations(operationsLock_);
  std::vector<StoreRecord> records;
  readStores(connection, records, true);
  if (records.empty()) return;
  DbTransaction transaction(connection, DbTransactionKind::readWrite);
  for (const StoreRecord& record : records) {
    const std::wstring path = getDatabasePath(record.namespaceGuid.toWString(), false);
    DWORD error = ERROR_SUCCESS;
    const profileFiles::Presence presence = profileFiles::presence(path, error);
    // Deletion is tried only on a file known to be there. When presence is unknown, error keeps
    // the reason of the failed check, which the warning below reports.
    if (presence == profileFiles::Presence::Present) error = profileFiles::deleteDatabaseFile(path);
    const bool gone =
        presence == profileFiles::Presence::Absent ||
        (presence == profileFiles::Presence::Present && (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND));
    // A row goes only when its file is gone. Otherwise it stays marked, and the next cleanup tries
    // again.
    if (gone) {
      sqlClientUtils::bindAndExecute(transaction.prepare("delete from stores where namespace_guid = ?"),
                                     record.namespaceGuid);
    } else {
      logLine(logSeverity::warning, __LINE__, function, safeFormat(L"Can't remove delete store db %s", path),
              profileFiles::errorResult(error));
    }
  }
  transaction.commit();
}

// ---- The maintenance thread

void DatabaseOperations::execute() {
  // Body of the maintenance thread: waits, does the upkeep of one tick, and repeats until it is
  // told to end. The first wait has its own length, kFirstTickMs, and later ones last kTickMs.
  constexpr const char* function = "DatabaseOperations::execute";
  const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  try {
    logLine(logSeverity::debug, __LINE__, function, L"Starting connection pool thread");
    for (DWORD timeout = kFirstTickMs;; timeout = kTickMs) {
      // One wait serves as timer and stop signal. A timeout means that a tick is due, while any
      // other result ends the loop, including a failed wait.
      const DWORD result = WaitForSingleObject(getTerminationEvent(), timeout);
      if (result != WAIT_TIMEOUT) {
        if (result == WAIT_OBJECT_0) {
          logLine(logSeverity::debug, __LINE__, function, L"Closing connection pool thread");
        } else {
          logLine(logSeverity::error, __LINE__, function,
                  safeFormat(L"Closing connection pool thread with wait result 0x%x", result));
        }
        break;
      }
      // A failed step of one tick is logged; the next tick runs as usual.
      if (++tickCounter_ % kCleanupTicks == 0) {
        try {
          runStoresCleanup();
        } catch (const std::exception& error) {
          DbUtilities::handleException(logger(), &errorReporter_, error, "DatabaseOperations", __LINE__, function);
        }
      }
      try {
        // Runs on each tick, including those with a cleanup. Its own try block means that a failed
        // cleanup doesn't skip it.
        currentPools()->maintain();
      } catch (const std::exception& error) {
        DbUtilities::handleException(logger(), &errorReporter_, error, "DatabaseOperations", __LINE__, function);
      }
    }
  } catch (const std::exception& error) {
    DbUtilities::handleException(logger(), &errorReporter_, error, "DatabaseOperations", __LINE__, function);
  }
  // Each successful CoInitializeEx needs one CoUninitialize, also when it answered S_FALSE. A
  // failed one must not be balanced, hence the test.
  if (SUCCEEDED(initialized)) CoUninitialize();
}
