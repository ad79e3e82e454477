#pragma once
// What the application server gives every connection group it makes: the real
// notification engine and registry of opened messages, the synchronizator (the wrapper
// over a hard connection that the group opens through the application server's connect)
// the sync-events user interface of StatusUi, the cleanup and body-eviction services,
// and one RunningSearch for each search folder.

#include "dbserver/db/IConnectionGroupFactory.h"

class AppServerGroupFactory : public IConnectionGroupFactory {
 public:
  HRESULT createNotificationEngine(IProfileLogSource& group, IDbNotificationEngine** out) noexcept override;
  void shutdownNotificationThread(IDbNotificationEngine& engine) noexcept override;
  void startNotificationThread(IDbNotificationEngine& engine) override;
  unsigned getNotificationCounter(IDbNotificationEngine& engine) override;

  boost::shared_ptr<IDbCleanupService> createCleanupService(const boost::shared_ptr<ConnectionGroup>& group) override;
  boost::shared_ptr<IDbBodyEvictionService> createBodyEvictionService(
      const boost::shared_ptr<ConnectionGroup>& group) override;

  // IAppServer connect with the configuration, kind 2 and flags 0; E_NOINTERFACE when
  // appServer is no application server.
  HRESULT connectHard(IUnknown* appServer, const _ServerConfiguration* configuration, IUnknown** connection) override;
  // createSynchronizatorWrapper over the connection's IAppConnection, without
  // configuration and log.
  HRESULT createSynchronizator(IUnknown* connection, ULONG mode, IUnknown** synchronizator) override;
  void stopSynchronizator(IUnknown& synchronizator) noexcept override;
  // The synchronizator's setConfiguration with the record and 1.
  HRESULT changeSynchronizatorConfiguration(IUnknown& synchronizator,
                                            const _ServerConfiguration* configuration) override;

  HRESULT createSyncEventsUI(IDbNotificationEngine* engine, ILog* log, StatusUi::ISyncEventsUI** out) override;

  std::shared_ptr<OpenedMessages> createOpenedMessages() override;

  // A RunningSearch, its thread started.
  boost::shared_ptr<IRunningSearch> createRunningSearch(const boost::shared_ptr<ConnectionGroup>& group,
                                                        const VersionedId& folderId,
                                                        const VersionedId& storeId) override;
};
