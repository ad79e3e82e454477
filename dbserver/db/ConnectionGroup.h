#pragma once
// ConnectionGroup: the database context of one MAPI profile and message service, shared
// by every connection to it: the client connections (soft, role "CLIENT") and the
// synchronizator's connection (hard, kind 2, role "SYNCHRONIZATOR"). Over the profile's
// databases (DatabaseOperations) it keeps what runs while connections exist: the
// notification engine, the synchronizator, the sync-events UI, the cleanup and
// body-eviction services, the running searches, the registry of opened messages, the
// message sending turns, the stores' first calls and the messages' last access times.
// What it starts and holds comes from the factory the group is created with.
//
// A group lives in shared ownership from its first moment (create). The first
// connection counts itself and activates the group; the last one to leave returns it
// to inactive, keeping its configuration, first calls and access times.
//
// Locks, in the order they are taken:
//   - the process-wide connection lock of the application server comes before every
//     group lock: a connect holds it while it counts its connection in and activates the
//     group. No holder of a state lock takes it: getSynchronizator leaves the state lock
//     while it opens its hard connection and takes it again to keep the synchronizator.
//   - the state lock;
//   - then the services lock (the pools lock of DatabaseOperations) or the search lock;
//   - the access lock, the configuration lock and the opened-message registry's lock
//     are taken alone (the configuration lock also under the state lock).
// All are re-entrant. The notification thread is stopped with no group lock held.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "common/Lock.h"
#include "common/ServerConfiguration.h"
#include "dbserver/db/DatabaseOperations.h"
#include "dbserver/db/DbFilesUtils.h"
#include "dbserver/db/FTSIndexingService.h"
#include "dbserver/db/IConnectionGroupFactory.h"
#include "dbserver/db/MessageSendingRegistry.h"
#include "dbserver/db/OpenedMessages.h"
#include "platform/com/ComPtr.h"

class CommonLog;
namespace SyncEngine {
struct ISynchronizator;
}
class DbConnection;
class OpenMessageGuard;

class ConnectionGroup : public DatabaseOperations,
                        public IProfileLogSource,
                        public boost::enable_shared_from_this<ConnectionGroup> {
 public:
  // Message GUID to its last access; store GUID to its messages.
  using MessageAccessTimes = std::map<Guid, FILETIME>;
  using StoreAccessTimes = std::map<Guid, MessageAccessTimes>;

  // One search folder of a store database.
  struct SearchFolderEntry {
    Guid folderId;
    std::int64_t folderVersion = 0;
    Guid storeId;
    std::int64_t storeVersion = 0;
  };

  // The most messages whose access times a store keeps.
  static constexpr std::size_t kMaxAccessTimesPerStore = 10000;

  // ---- Creation and configuration ---------------------------------------------------

  // A new, inactive group. Raises E_INVALIDARG "Invalid configuration data" (testConfigData)
  // and E_INVALIDARG for a missing factory; the indexing service may be empty.
  static boost::shared_ptr<ConnectionGroup> create(const _ServerConfiguration* configuration,
                                                   const std::wstring& profileName,
                                                   const boost::shared_ptr<CommonLog>& commonLog,
                                                   const boost::shared_ptr<FTSIndexingService>& indexingService,
                                                   const boost::shared_ptr<IConnectionGroupFactory>& factory);
  ~ConnectionGroup() override;

  // Valid: the record exists, its profile name is not empty, and it keeps its password
  // or names a user. Otherwise raises E_INVALIDARG "Invalid configuration data".
  static void testConfigData(const _ServerConfiguration* configuration);
  // Host and user equal to the stored ones (ASCII case ignored), password exactly; a
  // null text counts as empty. Takes no group lock (the caller holds the process-wide
  // lock).
  bool isSameConfiguration(const _ServerConfiguration* configuration) const;
  // A deep copy of the stored record; MAPI_E_NOT_INITIALIZED when none is stored.
  void getConfiguration(ServerConfigurationGuard& out) const;
  // Stores a copy (E_POINTER for null) and hands it to the synchronizator, if any, whose
  // failure is raised.
  void setConfiguration(const _ServerConfiguration* configuration);
  LONG getProfileType() const noexcept { return profileType_; }
  // The lock that COM objects and their property objects hold for a whole call.
  const CLock& getGroupLock() const noexcept { return groupLock_; }
  // Whether the profile runs in online mode: 0x672C000B of the profile's global section
  // is present and not zero.
  bool isProfileFlagSet() const;
  MessageSendingRegistry& getMessageSendingRegistry() noexcept { return messageSendingRegistry_; }

  // ---- Connections ------------------------------------------------------------------

  // Kind 2 counts one hard client, any other kind one soft client.
  void countClient(int kind);
  // Starts the maintenance thread, the two services (a failure is logged and skipped),
  // the notification engine and the running searches; does nothing while active. Any
  // other failure is logged and raised as HResultException; the group stays inactive.
  void activate();
  // Counts a connection out; the last soft client stops the synchronizator, the last
  // client of all returns the group to inactive. Never raises.
  void close(int kind) noexcept;
  bool isActivated() const;
  int getClientCount(int kind) const;

  // ---- Objects of the group ---------------------------------------------------------

  // The engine (made on first use) as IDbNotificationEngine; E_POINTER for a null out,
  // the creation's failure.
  HRESULT getNotificationEngine(IDbNotificationEngine** out);
  // The sync-events UI (made on first use, over the engine) as IUnknown; E_POINTER for
  // a null out, the creation's failure.
  HRESULT getSyncUi(ILog* log, IUnknown** out);
  // The synchronizator as ISynchronizator, made over a new hard connection through the
  // application server on first use: E_INVALIDARG for a null out, VESK_E_CLOSING without
  // a soft client (also when the last one left while it was made), the failures of the
  // connect and of the creation. Of two made at once the first is kept and the other
  // stopped. With setUpUi the sync-events UI, if one exists, is set up once.
  HRESULT getSynchronizator(IUnknown* appServer, ULONG flags, bool setUpUi, IUnknown** out);
  // The synchronizator, or null; makes none and takes no lock of the group but the
  // synchronizator's own.
  ComPtr<IUnknown> peekSynchronizator() const;
  // The synchronizator as its interface with a reference added, or null when none was
  // made (or it does not answer the interface); makes none.
  ComPtr<SyncEngine::ISynchronizator> getSynchronizatorIfCreated() const;

  const std::shared_ptr<OpenedMessages>& getOpenedMessages() const noexcept { return openedMessages_; }
  // OpenedMessages::openMessage of the group's registry.
  HRESULT openObject(int connectionKind, OpenedMessages::OpenerToken opener, const Guid& messageId, bool modifying,
                     bool newMessage, std::shared_ptr<OpenMessageGuard>& guard);
  const boost::shared_ptr<FTSIndexingService>& getIndexingService() const noexcept { return indexingService_; }
  // The running search of the folder, made and started when there is none (or the one
  // there has stopped); null when the factory makes none.
  boost::shared_ptr<IRunningSearch> getRunningSearch(const VersionedId& folderId, const VersionedId& storeId);
  // The search folders the group knows of: each one with a running search, and each one
  // its objects are making. A folder event on one of them changes no search's scope (a
  // search folder holds no messages), so the running searches let it pass. A folder
  // the group does not know of is looked at as any other.
  void noteSearchFolder(const Guid& folderId);
  bool isKnownSearchFolder(const Guid& folderId) const;

  // ---- First calls and message access -----------------------------------------------

  // True, recording the store, when the store was not recorded.
  bool isFirstCall(const Guid& storeId);
  // Forgets the store; true when it was recorded.
  bool resetFirstCall(const Guid& storeId);

  // Stamps the message with the current time; a store keeping kMaxAccessTimesPerStore
  // messages first drops its oldest unless the message is among them. Out of memory
  // is swallowed.
  void recordMessageAccess(const Guid& storeId, const Guid& messageId) noexcept;
  // Merges times back, keeping the later time of each message.
  void mergeMessageAccessTimes(const Guid& storeId, const MessageAccessTimes& times);
  // Hands every collected time to the caller; the group starts again empty.
  void takeMessageAccessTimes(StoreAccessTimes& out);

  // ---- Searches and files -----------------------------------------------------------

  // Loads the search folders of every store once and starts their running searches.
  void startSearches();
  // Appends the search folders of the connection's store database.
  void getSearchFolders(const boost::shared_ptr<DbConnection>& connection, std::vector<SearchFolderEntry>& list);
  // Drops the running searches; the next activation loads them again.
  void stopSearches();
  // Whether the profile's files go when the group closes; with remove and collect, each
  // store's highest version is noted now for the synchronized check.
  void setRemoveFilesOnClose(bool remove, bool collect);
  // Removes the profile's files when asked (errors logged), then forgets the request.
  void doSweepWhenClosing();

  // IProfileLogSource: the profile's log, for the notification engine.
  ComPtr<ILog> getProfileLog() override;

 protected:
  ConnectionGroup(const _ServerConfiguration* configuration, const std::wstring& profileName,
                  const boost::shared_ptr<CommonLog>& commonLog,
                  const boost::shared_ptr<FTSIndexingService>& indexingService,
                  const boost::shared_ptr<IConnectionGroupFactory>& factory, const CLock& lock);

 private:
  void startCleanupService();
  void startBodyEvictionService();
  // With the services lock held.
  HRESULT ensureNotificationEngine();
  // Takes the state lock itself and makes the hard connection without it; a synchronizator
  // made but not kept is left in `made` for the caller to stop and release unlocked.
  HRESULT findOrMakeSynchronizator(IUnknown* appServer, ULONG flags, bool setUpUi, ComPtr<IUnknown>& made,
                                   IUnknown** out);
  // With the state lock held and the synchronizator made.
  HRESULT handOutSynchronizator(bool setUpUi, IUnknown** out);
  void setUpSyncUi();
  HRESULT handleException(const std::exception& error, const char* function) noexcept;

  const boost::shared_ptr<IConnectionGroupFactory> factory_;
  MessageSendingRegistry messageSendingRegistry_;

  CLock searchLock_;
  // Lock order: the state lock comes after the process-wide connection lock (which is
  // never taken under it) and before the services and search locks.
  CLock stateLock_;
  CLock groupLock_;
  const CLock servicesLock_;
  mutable std::mutex configurationLock_;

  int softClients_ = 0;  // guarded by stateLock_
  int hardClients_ = 0;  // guarded by stateLock_

  ComPtr<IDbNotificationEngine> notificationEngine_;  // guarded by servicesLock_
  // Changed under both stateLock_ and synchronizatorLock_, read under either; the
  // second is taken alone, so that peekSynchronizator fits under any lock.
  ComPtr<IUnknown> synchronizator_;
  mutable std::mutex synchronizatorLock_;
  boost::shared_ptr<IDbCleanupService> cleanupService_;        // guarded by servicesLock_
  boost::shared_ptr<IDbBodyEvictionService> evictionService_;  // guarded by servicesLock_
  const std::shared_ptr<OpenedMessages> openedMessages_;

  bool searchesStarted_ = false;                                       // guarded by searchLock_
  std::map<Guid, boost::shared_ptr<IRunningSearch>> runningSearches_;  // guarded by searchLock_
  // Taken alone, under any other lock (the running searches ask from inside the
  // notification engine's delivery).
  mutable std::mutex searchFoldersLock_;
  std::set<Guid> searchFolders_;  // guarded by searchFoldersLock_

  ComPtr<StatusUi::ISyncEventsUI> syncUi_;  // guarded by servicesLock_
  bool syncUiInitialised_ = false;          // guarded by stateLock_

  ServerConfigurationGuard configuration_;  // guarded by configurationLock_
  const LONG profileType_;

  bool activated_ = false;  // guarded by stateLock_
  bool closing_ = false;    // guarded by stateLock_

  std::set<Guid> firstCallStores_;  // guarded by stateLock_

  bool removeFilesOnClose_ = false;           // guarded by stateLock_
  std::vector<StoreFileEntry> profileFiles_;  // guarded by stateLock_

  const boost::shared_ptr<FTSIndexingService> indexingService_;

  CLock accessLock_;
  StoreAccessTimes messageAccessTimes_;  // guarded by accessLock_
};
