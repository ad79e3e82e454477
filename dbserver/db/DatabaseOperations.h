#pragma once
// The owner of one profile's databases: the common database and one store database per
// message store, the connection pools that open them, the in-memory map of the stores,
// the store numbers and the named-property cache. It reads the common database's
// stores table and keeps the pools in step with it, marks stores for deletion and
// removes their files later, changes store flags, creates new common and store
// databases from the carried images, and runs the profile's maintenance thread
// ("DatabaseOperationsThread"): pool maintenance every 29 s after a first wait of
// 120 s, and the removal of deleted stores every 200th tick.
//
// Locks: the operations lock serialises creation, deletion, flag changes, clean-up and
// pool initialisation; the pools lock (given by the owner, who may use the same
// critical section for its own members) guards the pools and the name cache. The
// operations lock is always taken before the pools lock; both are re-entrant. The
// process's global lock (DbProcess::globalLock) may be held around
// reinitializeDbConnectionPools, so nothing here takes it while holding the
// operations lock: the migration test of a creation is answered before.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ErrorReporter.h"
#include "common/Guid.h"
#include "common/Lock.h"
#include "common/ServerConfiguration.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/db/DbConnectionPoolsWrapper.h"
#include "dbserver/db/NamedPropsCacheOwner.h"
#include "dbserver/db/ProfileLog.h"
#include "platform/threads/Thread.h"
#include "platform/wintypes.h"

class CommonLog;
class ConnectionStoreMap;
class DatabaseUpdater;
class DbTransaction;
class DbUpdaterNames;
class NamedPropsManagerCache;
class StoreIdentifiers;

class DatabaseOperations : public ProfileLog, public Thread {
 public:
  // One row of the common database's stores table.
  struct StoreRecord {
    Guid storeGuid;
    std::int32_t storeBase = 0;
    Guid namespaceGuid;  // also names the store's database file
    Guid providerGuid;
    std::wstring owner;
    bool toDelete = false;        // NULL reads as false
    std::int32_t storeFlags = 1;  // NULL reads as 1
  };

  // Flags of createCommonDatabase (createStoreDatabase reads only kUseTemplate).
  static constexpr ULONG kQuietIfExists = 2;   // an existing common file is answered without logging
  static constexpr ULONG kSkipLegacyTest = 4;  // the older layout is not looked for; its "store.fdb" goes
  static constexpr ULONG kUseTemplate = 8;     // the cached template copy is allowed

  // The maintenance thread's timing.
  static constexpr DWORD kFirstTickMs = 120000;
  static constexpr DWORD kTickMs = 29000;
  static constexpr std::int64_t kCleanupTicks = 200;

  // The profile name names the profile's data folder; the configuration gives the MAPI
  // profile name and the service number. The lock is the pools lock (shared, as CLock
  // copies are). Raises HResultException when the log, the pools or the store numbers
  // cannot be made. Removes what an interrupted migration left behind.
  DatabaseOperations(const _ServerConfiguration* configuration, const std::wstring& profileName,
                     const boost::shared_ptr<CommonLog>& commonLog, const CLock& poolsLock);
  // Stops the maintenance thread and waits for it, then releases the members.
  ~DatabaseOperations() override;

  // Under the operations lock: initialises the pools (forced, with the schema upgrades
  // and the preset names), then starts the maintenance thread.
  void startThread();
  // Drops the name cache and every pool, then stops the thread (outside both locks).
  void clearPools();

  // ---- Connections, each from the pools under the pools lock
  // Role "CLIENT" when client, else "SYNCHRONIZATOR"; a missing common pool raises.
  boost::shared_ptr<DbConnection> getCommonDbConnection(bool client);
  // A store without a pool raises MAPI_E_NOT_FOUND when it must exist, else is empty.
  boost::shared_ptr<DbConnection> getDbConnection(const Guid& store, bool client, bool mustExist);
  boost::shared_ptr<DbConnection> getDbConnectionByNamespace(const Guid& namespaceGuid, bool client);
  // The null GUID when no pool has the namespace.
  Guid findStoreByNamespace(const Guid& namespaceGuid);
  // The non-null namespaces of all pools (under the operations lock).
  void getNamespaceGuids(std::vector<Guid>& out);
  // One connection of the role from every pool: the common database's apart, the
  // stores' appended to the list.
  void getAllConnections(bool client, boost::shared_ptr<DbConnection>& common,
                         std::vector<boost::shared_ptr<DbConnection>>& stores);

  // ---- Helpers made on first use
  // The profile's name cache (dropped by clearPools).
  boost::shared_ptr<NamedPropsManagerCache> getNamedPropsCache();
  boost::shared_ptr<ConnectionStoreMap> getConnectionStoreMap();

  // ---- Stores table and pools
  // Every row, or only those marked to delete.
  void readStores(const boost::shared_ptr<DbConnection>& connection, std::vector<StoreRecord>& out, bool onlyToDelete);
  // Runs under the caller's locks. Registers the common pool (not forced: raises E_FAIL
  // when it existed), runs the updater's common step, then makes the pools and the map
  // match the stores table; a common pool added here is removed again on failure.
  void initializeDbConnectionPools(bool forced, DatabaseUpdater* updater);
  // Under the operations lock and the pools lock; with drop all, every pool and the map
  // are dropped first.
  void reinitializeDbConnectionPools(bool dropAll);
  // One row of the stores table against its file: a missing file, or one marked to
  // delete that could be deleted, loses its row and pool; a marked file that cannot be
  // deleted stays (logged and recorded); any other gets its pool and map entry.
  void verifyStoreDbPresence(DbTransaction& transaction, const StoreRecord& record);
  // Marks the store's row to delete: S_OK when it had a pool, else MAPI_E_NOT_FOUND.
  HRESULT deleteStore(const Guid& store);
  // False when the store is unknown or its flags are unchanged (nothing is written).
  bool setStoreFlags(const Guid& store, std::int32_t flags);
  // Deletes the files of the stores marked to delete and then their rows.
  void runStoresCleanup();

  // ---- Creation of databases
  HRESULT createCommonDatabase(ULONG flags);
  HRESULT createStoreDatabase(const Guid& store, const Guid& rootFolder, int kind, const std::wstring& owner,
                              ULONG flags, std::int64_t& storeVersion, ULONG& storeNumber, Guid& namespaceGuid);
  // The path of a database of this profile: the common one for an empty name, else a
  // store's by its braced namespace GUID. An empty profile name raises E_INVALIDARG.
  std::wstring getDatabasePath(const std::wstring& name, bool createFolder) const;
  // S_OK when no file is at the path, else 0x800700B7 (logged unless quiet).
  HRESULT checkDbNonexistence(const std::wstring& path, bool quiet);

  const std::wstring& getProfileName() const noexcept { return profileName_; }
  const std::wstring& getMapiProfileName() const noexcept { return mapiProfileName_; }
  ULONG getServiceNumber() const noexcept { return serviceNumber_; }
  const boost::shared_ptr<StoreIdentifiers>& getStoreIdentifiers() const noexcept { return storeIdentifiers_; }
  ErrorReporter& getErrorReporter() noexcept { return errorReporter_; }

 protected:
  // The maintenance thread's body.
  void execute() override;

  // The older single-file layout: with "store.fdb" present (and looked for) raises the
  // migration refusal; otherwise the folder's database files are moved aside.
  void checkLegacyDatabase(bool skipTest, bool migrationRunning);
  // Always raises: VESK_E_RUNNING_MIGRATION or VESK_E_REQUIRED_MIGRATION.
  [[noreturn]] void checkMigrationRequirements(bool migrationRunning);
  void cleanupInterruptedMigration();
  void initializeCommonDatabase();
  Guid getMappingSignature(DbTransaction& transaction);
  ULONG getStoreBase(const Guid& store);
  void initializeStoreDatabase(const std::wstring& path, const Guid& namespaceGuid, const Guid& store,
                               const Guid& rootFolder, int kind, const std::wstring& owner, std::int64_t& storeVersion,
                               ULONG& storeNumber, bool& poolAdded);
  std::int64_t createNewStore(DbTransaction& transaction, const Guid& namespaceGuid, const Guid& store, ULONG number,
                              int kind, const std::wstring& owner);
  std::int64_t createStore(const Guid& signature, const Guid& namespaceGuid, const Guid& store, ULONG number,
                           const Guid& rootFolder, int kind, const std::wstring& owner, std::int64_t storeOrder);

 private:
  // What the name cache asks of its owner, answered by these operations: the common
  // database's connections and the profile's log.
  class NamedPropsLink final : public NamedPropsCacheOwner {
   public:
    explicit NamedPropsLink(DatabaseOperations& operations) noexcept : operations_(operations) {}
    boost::shared_ptr<DbConnection> getCommonDbConnection(bool client) override {
      return operations_.getCommonDbConnection(client);
    }
    const ProfileLog& getProfileLog() const override { return operations_; }

   private:
    DatabaseOperations& operations_;
  };

  boost::shared_ptr<DbConnectionPoolsWrapper> currentPools();
  void dropCommonPool();
  // The profile's name cache as the schema updater uses it.
  boost::shared_ptr<DbUpdaterNames> updaterNames();
  void logLine(int severity, int line, const char* function, const std::wstring& text, HRESULT hr = 0);

  boost::shared_ptr<DbConnectionPoolsWrapper> pools_;  // guarded by poolsLock_
  std::wstring profileName_;
  std::wstring mapiProfileName_;
  ULONG serviceNumber_ = 0;
  NamedPropsLink namedPropsLink_{*this};
  boost::shared_ptr<NamedPropsManagerCache> namedPropsCache_;  // guarded by poolsLock_
  CLock operationsLock_;
  CLock poolsLock_;
  boost::shared_ptr<ConnectionStoreMap> storeMap_;  // guarded by operationsLock_
  std::int64_t tickCounter_ = 0;                    // the maintenance thread's own
  boost::shared_ptr<StoreIdentifiers> storeIdentifiers_;
  ErrorReporter errorReporter_;
};
