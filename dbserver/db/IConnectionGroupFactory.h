#pragma once
// What a connection group starts and holds, made by the components above the cache
// databases: the application server gives each group a factory at its creation, and
// the group reaches these components only through it.
//
// - The notification engine, made for the group (its notification thread running),
//   its thread stopped and started again as clients leave and come, and its counter.
// - The cleanup and body-eviction services, made at activation and started there.
// - The synchronizator: a hard connection to the same profile through the application
//   server given to getSynchronizator, and the synchronizator wrapper over it. The
//   connect runs on the caller's thread while the group's state lock is held: the new
//   connection counts itself in the group (kind 2) and activates it.
// - The sync-events user interface.
// - The registry of opened messages.
// - The running search of a search folder, made and already started.

#include <boost/shared_ptr.hpp>
#include <memory>

#include "common/Guid.h"
#include "common/ILog.h"
#include "common/ServerConfiguration.h"
#include "dbserver/db/GroupServices.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/db/IRunningSearch.h"
#include "dbserver/db/ObjectReadInfo.h"
#include "dbserver/db/ProfileLogSource.h"
#include "platform/com/Unknown.h"
#include "platform/statusui/ISyncEventsUI.h"

class ConnectionGroup;
class OpenedMessages;

// The synchronizator's interface as the group hands it out.
VESK_DEFINE_IID(IID_ISynchronizator, 0xFE50FFBB, 0x7F0D, 0x42B8, 0x85, 0x0C, 0x16, 0x74, 0xFF, 0x83, 0xDA, 0x3B);

// The kind of a hard connection (the synchronizator's).
inline constexpr int kHardConnection = 2;

class IConnectionGroupFactory {
 public:
  virtual ~IConnectionGroupFactory() = default;

  // ---- Notification engine
  // A new engine for the group with its notification thread running, given as its
  // IDbNotificationEngine; the failure's HRESULT otherwise.
  virtual HRESULT createNotificationEngine(IProfileLogSource& group, IDbNotificationEngine** out) noexcept = 0;
  // Stops the engine's notification thread and waits for it; the engine stays usable.
  virtual void shutdownNotificationThread(IDbNotificationEngine& engine) noexcept = 0;
  // Raises HResultException "Cannot create notification thread in notification engine".
  virtual void startNotificationThread(IDbNotificationEngine& engine) = 0;
  virtual unsigned getNotificationCounter(IDbNotificationEngine& engine) = 0;

  // ---- Background services (each keeps the group by weak reference only)
  virtual boost::shared_ptr<IDbCleanupService> createCleanupService(
      const boost::shared_ptr<ConnectionGroup>& group) = 0;
  virtual boost::shared_ptr<IDbBodyEvictionService> createBodyEvictionService(
      const boost::shared_ptr<ConnectionGroup>& group) = 0;

  // ---- Synchronizator
  // The application server's connect with the configuration, the hard kind and flags 0.
  virtual HRESULT connectHard(IUnknown* appServer, const _ServerConfiguration* configuration,
                              IUnknown** connection) = 0;
  // The synchronizator wrapper over the connection (no configuration, no log) in the mode.
  virtual HRESULT createSynchronizator(IUnknown* connection, ULONG mode, IUnknown** synchronizator) = 0;
  // The synchronizator's stop, on the caller's own thread.
  virtual void stopSynchronizator(IUnknown& synchronizator) noexcept = 0;
  // The synchronizator's configuration change with the new record.
  virtual HRESULT changeSynchronizatorConfiguration(IUnknown& synchronizator,
                                                    const _ServerConfiguration* configuration) = 0;

  // ---- Sync-events user interface
  virtual HRESULT createSyncEventsUI(IDbNotificationEngine* engine, ILog* log, StatusUi::ISyncEventsUI** out) = 0;

  // ---- Registry of opened messages (made once, with the group)
  virtual std::shared_ptr<OpenedMessages> createOpenedMessages() = 0;

  // ---- Running searches
  // The folder and its store with their versions (get_search_folder_list's columns).
  virtual boost::shared_ptr<IRunningSearch> createRunningSearch(const boost::shared_ptr<ConnectionGroup>& group,
                                                                const VersionedId& folderId,
                                                                const VersionedId& storeId) = 0;
};
