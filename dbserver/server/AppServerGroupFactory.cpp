/*
 * Passes a connection group's requests on to the code that makes or drives each object, keeping no
 * state between calls. Arguments that arrive as general interfaces are first narrowed with
 * QueryInterface. The connection and synchronizator calls report a wrong object as an HRESULT or,
 * when stopping, ignore it; the notification thread's start and counter throw instead. To get a
 * synchronizator, a caller first obtains a connection, for instance from connectHard, and hands it
 * to createSynchronizator.
 */
#include "dbserver/server/AppServerGroupFactory.h"

#include "common/ErrorLocation.h"
#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/db/OpenedMessages.h"
#include "dbserver/props/IAppConnection.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/server/CSynchronizatorWrapper.h"
#include "dbserver/server/DbBodyEvictionService.h"
#include "dbserver/server/DbCleanupService.h"
#include "dbserver/server/IAppServer.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"
#include "platform/statusui/SyncEventsUIStandIn.h"

namespace {

// Gets the concrete class behind the interface by asking for the class's own identifier, so an
// engine of another class is refused with E_NOINTERFACE instead of being miscast. The returned
// pointer holds a reference, which keeps the engine alive for the caller's whole expression.
ComPtr<CDbNotificationEngine> implementation(IDbNotificationEngine& engine) {
  CDbNotificationEngine* found = nullptr;
  if (FAILED(engine.QueryInterface(IID_CDbNotificationEngine, reinterpret_cast<void**>(&found)))) {
    VESK_HERE("AppServerGroupFactory::implementation").raise(E_NOINTERFACE);
  }
  // The class identity was counted through the engine's interface.
  ComPtr<CDbNotificationEngine> held(found);
  // Gives back QueryInterface's reference, as held has taken its own: from a count of 1, the query
  // makes 2, held 3, and this Release 2.
  static_cast<IDbNotificationEngine*>(found)->Release();
  return held;
}

}  // namespace

HRESULT AppServerGroupFactory::createNotificationEngine(IProfileLogSource& group,
                                                        IDbNotificationEngine** out) noexcept {
  return CDbNotificationEngine::create(group, out);
}

// Being noexcept, it must swallow the exception that implementation raises for a foreign engine;
// letting it out would end the process.
void AppServerGroupFactory::shutdownNotificationThread(IDbNotificationEngine& engine) noexcept {
  try {
    implementation(engine)->shutdownNotificationThread();
  } catch (const std::exception&) {
    // Not one of ours: it has no thread of ours to stop.
  }
}

// Throws in two cases: E_NOINTERFACE for a foreign engine, or the engine's own failure code when
// its thread does not start.
void AppServerGroupFactory::startNotificationThread(IDbNotificationEngine& engine) {
  const HRESULT hr = implementation(engine)->startNotificationThread();
  if (FAILED(hr)) {
    VESK_HERE("AppServerGroupFactory::startNotificationThread")
        .raise(hr, L"Cannot create notification thread in notification engine");
  }
}

// A foreign engine makes this throw; it is not reported as a count of zero.
unsigned AppServerGroupFactory::getNotificationCounter(IDbNotificationEngine& engine) {
  return implementation(engine)->getNotificationCounter();
}

boost::shared_ptr<IDbCleanupService> AppServerGroupFactory::createCleanupService(
    const boost::shared_ptr<ConnectionGroup>& group) {
  return DbCleanupServiceCreator::create(group);
}

boost::shared_ptr<IDbBodyEvictionService> AppServerGroupFactory::createBodyEvictionService(
    const boost::shared_ptr<ConnectionGroup>& group) {
  return DbBodyEvictionServiceCreator::create(group);
}

HRESULT AppServerGroupFactory::connectHard(IUnknown* appServer, const _ServerConfiguration* configuration,
                                           IUnknown** connection) {
  if (appServer == nullptr || connection == nullptr) return E_INVALIDARG;
  ComPtr<IAppServer> server;
  if (const HRESULT hr = appServer->QueryInterface(IID_IAppServer, server.putVoid()); FAILED(hr)) return hr;
  ComPtr<IAppConnection> made;
  // The result goes to a local pointer first, so the caller's connection is written only on
  // success, when detach hands over the reference and the caller must release it.
  const HRESULT hr = server->connect(const_cast<_ServerConfiguration*>(configuration),
                                     static_cast<_ConnectionType>(connectionHard), 0, made.put());
  if (FAILED(hr)) return hr;
  *connection = made.detach();
  return hr;
}

HRESULT AppServerGroupFactory::createSynchronizator(IUnknown* connection, ULONG mode, IUnknown** synchronizator) {
  if (connection == nullptr || synchronizator == nullptr) return E_INVALIDARG;
  ComPtr<IAppConnection> appConnection;
  if (const HRESULT hr = connection->QueryInterface(IID_IAppConnection, appConnection.putVoid()); FAILED(hr)) {
    return hr;
  }
  // The new ISynchronizator pointer lands directly in the caller's IUnknown slot, with no further
  // QueryInterface.
  return createSynchronizatorWrapper(nullptr, appConnection.get(), nullptr, mode,
                                     reinterpret_cast<ISynchronizator**>(synchronizator));
}

// An object that does not offer ISynchronizator is left alone, and the caller is not told.
void AppServerGroupFactory::stopSynchronizator(IUnknown& synchronizator) noexcept {
  ComPtr<ISynchronizator> found;
  if (SUCCEEDED(synchronizator.QueryInterface(SyncEngine::IID_ISynchronizator, found.putVoid()))) found->stop();
}

HRESULT AppServerGroupFactory::changeSynchronizatorConfiguration(IUnknown& synchronizator,
                                                                 const _ServerConfiguration* configuration) {
  ComPtr<ISynchronizator> found;
  if (const HRESULT hr = synchronizator.QueryInterface(SyncEngine::IID_ISynchronizator, found.putVoid()); FAILED(hr)) {
    return hr;
  }
  // The cast only fits the parameter type, which lacks const; the record stays the caller's.
  return found->setConfiguration(const_cast<_ServerConfiguration*>(configuration), 1);
}

HRESULT AppServerGroupFactory::createSyncEventsUI(IDbNotificationEngine* engine, ILog* log,
                                                  StatusUi::ISyncEventsUI** out) {
  return StatusUi::createSyncEventsUI(engine, log, out);
}

std::shared_ptr<OpenedMessages> AppServerGroupFactory::createOpenedMessages() { return OpenedMessages::create(); }

boost::shared_ptr<IRunningSearch> AppServerGroupFactory::createRunningSearch(
    const boost::shared_ptr<ConnectionGroup>& group, const VersionedId& folderId, const VersionedId& storeId) {
  return RunningSearch::create(group, folderId, storeId);
}
