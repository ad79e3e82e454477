#pragma once
// CAppConnection: one client's connection to one mail profile. A thin view over the
// profile's shared ConnectionGroup (which owns the databases, pools, services,
// notification engine and synchronizator): the connection adds its kind (1 soft, every
// other value hard), its own logger and error reporter, the client's profile names and
// service number, and aggregates the profile's named-property manager.
//
// The application server makes one for every connect, create and append and calls init
// or initAsAppended on it before handing it out. Every IAppConnection method is a
// thread-hop entry point running the implementation of the same name with the prefix AS_.
// The database and object layers reach the connection's services by asking any of its
// interfaces for IID_CAppConnection (IAppConnectionServices).
//
// The members set by init are read without a lock afterwards; the special storage is
// guarded by storageLock_.

#include <array>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ErrorReporter.h"
#include "common/Guid.h"
#include "common/ILogger.h"
#include "common/Lock.h"
#include "dbserver/namedprops/NamedPropsManagerConnection.h"
#include "dbserver/props/AppConnectionServices.h"
#include "dbserver/props/IAppConnection.h"
#include "dbserver/server/IAppServer.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"

class ConnectionGroup;
class DbTransaction;
class OpenMessageGuard;
struct StoreRecord;
struct ObjectLoadInfo;
enum class ObjectKind;

class CAppConnection : public ComObjectRoot,
                       public IAppConnection,
                       public IAppConnectionServices,
                       public NamedPropsManagerConnection {
 public:
  static constexpr ComAggregation aggregation = ComAggregation::Refused;
  static constexpr auto interfaceMap() {
    return std::array{comInterface<CAppConnection, IAppConnection>(),
                      comInterface<CAppConnection, IAppConnectionServices>(IID_CAppConnection),
                      comAggregate<CAppConnection>(IID_IMarshal, &CAppConnection::marshaler_),
                      comAggregate<CAppConnection>(IID_IDbNamedPropsManager, &CAppConnection::namedPropsManager_),
                      comAggregate<CAppConnection>(IID_IExternalConnection, &CAppConnection::externalConnection_)};
  }

  // Flags of init.
  static constexpr ULONG kCreateCommonDatabase = 1;
  static constexpr ULONG kExistingDatabaseAllowed = 2;

  // A new connection object, not yet initialised; its one reference goes to out.
  static HRESULT create(ComPtr<IAppConnection>& out) noexcept;
  // The object behind an interface that create handed out.
  static CAppConnection* implementation(IAppConnection* connection) noexcept {
    return static_cast<CAppConnection*>(connection);
  }

  CAppConnection() = default;
  // Counts the connection out of its group, if it joined one.
  virtual ~CAppConnection();

  HRESULT FinalConstruct();
  void FinalRelease();

  // ---- Creation (the application server, on a new object); failures raise
  // Joins (or makes) the profile's group and activates it; with kCreateCommonDatabase
  // the common database is made first. S_OK or VESK_W_DIFFERENT_CONFIG_RUNNING.
  HRESULT init(IAppServer* server, const _ServerConfiguration* configuration, LONG kind, ULONG flags);
  // Joins the live group of the profile: MAPI_E_NOT_INITIALIZED without one.
  void initAsAppended(IAppServer* server, const _ServerConfiguration* configuration, LONG kind);
  // Keeps the server, the kind and the configuration's names (the profile name checked),
  // and makes the logger on the server's log.
  void fillParams(IAppServer* server, const _ServerConfiguration* configuration, LONG kind);

  // ---- Service operations of the object layers
  bool isSoft() const noexcept { return kind_ == connectionSoft; }
  LONG getKind() const noexcept { return kind_; }
  const boost::shared_ptr<ILogger>& getLogger() const noexcept { return logger_; }

  // ---- IAppConnection entry points
  HRESULT getConfiguration(_ServerConfiguration** configuration) override;
  HRESULT setConfiguration(_ServerConfiguration* configuration, int permanent) override;
  HRESULT putCookie(const wchar_t* name, int value, int overwrite) override;
  HRESULT getCookie(const wchar_t* name, int* value) override;
  HRESULT createStore(GUID* storeId, GUID* rootFolderId, _StoreTypes type, const wchar_t* owner, ULONG flags,
                      IDbMsgStore** store) override;
  HRESULT deleteStore(GUID storeId) override;
  HRESULT openStore(GUID storeId, ULONG openMode, IDbMsgStore** store) override;
  HRESULT openFolder(GUID folderId, GUID storeId, ULONG openMode, IDbFolder** folder) override;
  HRESULT openObject(GUID objectId, GUID storeId, ULONG openMode, IDbMapiProps** object) override;
  HRESULT getStores(ULONG flags, ULONG* count, GUID** ids) override;
  HRESULT getNamedPropsManager(IDbNamedPropsManager** manager) override;
  HRESULT getLastError(long hr, _DbError** error) override;
  HRESULT getDatabaseManager(IDatabaseManager** manager) override;
  HRESULT getNotificationEngine(IDbNotificationEngine** engine) override;
  HRESULT getLog(ILog** log) override;
  HRESULT isSoftConnection() override;
  HRESULT getSynchronizator(int withSyncUi, SyncEngine::ISynchronizator** synchronizator) override;
  HRESULT getSyncUI(IUnknown** syncUi) override;
  HRESULT getIdOfMailbox(const wchar_t* mailbox, GUID* storeId) override;
  HRESULT getNameOfMailbox(GUID storeId, BSTR* mailbox) override;
  HRESULT getProviderIdOfStore(GUID storeId, GUID* providerId) override;
  HRESULT getOnlyStoreWithProviderId(GUID providerId, GUID* storeId) override;
  HRESULT limitStores(_StoreLimitType type, GUID storeId, _SPropValueArray* values) override;
  HRESULT registerMessageSending(ULONG* id) override;
  HRESULT unregisterMessageSending(ULONG id) override;
  HRESULT isActualMessageSending(ULONG id, ULONG* currentId) override;
  HRESULT getProfileType(_ProfileType* type) override;
  HRESULT objectIdFromSourceKey(ULONG size, BYTE* sourceKey, GUID* storeId, GUID* objectId, _ObjectType* type) override;
  HRESULT savePostponedRequest(GUID storeId, SBinary* messageSid, SBinary* meetingGlobalObjectId,
                               ULONG seconds) override;
  HRESULT findPostponedRequests(GUID storeId, SBinary* meetingGlobalObjectId, SBinaryArray** found) override;
  HRESULT fallenPostponedMessages(GUID storeId, ULONG seconds, SBinaryArray** found) override;
  HRESULT removePostponedMessage(GUID storeId, SBinary* messageSid) override;
  HRESULT findGlobalObjectId(GUID storeId, SBinary* globalObjectId, ULONG* count) override;
  HRESULT getCalendarFolderId(GUID storeId, GUID* folderId) override;
  HRESULT addPerformanceCount(long value) override;
  HRESULT isFirstCall(GUID storeId) override;
  HRESULT resetFirstCall(GUID storeId) override;
  HRESULT getVisibleObjectProperty(GUID objectId, GUID storeId, _ObjectType type, SPropTagArray* tags,
                                   _SPropValueArray** values) override;
  HRESULT setStoreFlag(GUID storeId, _DbStoreFlags flags) override;
  HRESULT rebuildIndex() override;

  // ---- IAppConnectionServices (getLog, getNotificationEngine, getStores and
  // getNamedPropsManager are the entry points above)
  HRESULT isClientConnection() override;
  HRESULT openObject(const GUID& objectId, const GUID& storeId, ULONG flags, IDbMapiProps** out) override;
  boost::shared_ptr<ConnectionGroup> getConnectionGroup() override;
  const CLock* getGroupLock() override;
  boost::shared_ptr<DbConnection> getDbConnection(const Guid& storeId, bool mustExist) override;
  SpecialStoragePtr getSpecialStorage() override;
  HRESULT openMessage(const Guid& objectId, bool modifying, bool newMessage,
                      std::shared_ptr<OpenMessageGuard>& guard) override;
  void countNewMessage() noexcept override;

  // ---- NamedPropsManagerConnection
  boost::shared_ptr<NamedPropsManagerCache> getNamedPropsCache() override;
  HRESULT queryAppConnection(IAppConnection** out) override;

 protected:
  virtual HRESULT AS_getConfiguration(_ServerConfiguration** configuration);
  virtual HRESULT AS_setConfiguration(_ServerConfiguration* configuration, int permanent);
  virtual HRESULT AS_putCookie(const wchar_t* name, int value, int overwrite);
  virtual HRESULT AS_getCookie(const wchar_t* name, int* value);
  virtual HRESULT AS_createStore(GUID* storeId, GUID* rootFolderId, _StoreTypes type, const wchar_t* owner, ULONG flags,
                                 IDbMsgStore** store);
  virtual HRESULT AS_deleteStore(GUID storeId);
  virtual HRESULT AS_openStore(GUID storeId, ULONG openMode, IDbMsgStore** store);
  virtual HRESULT AS_openFolder(GUID folderId, GUID storeId, ULONG openMode, IDbFolder** folder);
  virtual HRESULT AS_openObject(GUID objectId, GUID storeId, ULONG openMode, IDbMapiProps** object);
  virtual HRESULT AS_getStores(ULONG flags, ULONG* count, GUID** ids);
  virtual HRESULT AS_getNamedPropsManager(IDbNamedPropsManager** manager);
  virtual HRESULT AS_getLastError(long hr, _DbError** error);
  virtual HRESULT AS_getDatabaseManager(IDatabaseManager** manager);
  virtual HRESULT AS_getNotificationEngine(IDbNotificationEngine** engine);
  virtual HRESULT AS_getLog(ILog** log);
  virtual HRESULT AS_isSoftConnection();
  virtual HRESULT AS_getSynchronizator(int withSyncUi, SyncEngine::ISynchronizator** synchronizator);
  virtual HRESULT AS_getSyncUI(IUnknown** syncUi);
  virtual HRESULT AS_getIdOfMailbox(const wchar_t* mailbox, GUID* storeId);
  virtual HRESULT AS_getNameOfMailbox(GUID storeId, BSTR* mailbox);
  virtual HRESULT AS_getProviderIdOfStore(GUID storeId, GUID* providerId);
  virtual HRESULT AS_getOnlyStoreWithProviderId(GUID providerId, GUID* storeId);
  virtual HRESULT AS_limitStores(_StoreLimitType type, GUID storeId, _SPropValueArray* values);
  virtual HRESULT AS_registerMessageSending(ULONG* id);
  virtual HRESULT AS_unregisterMessageSending(ULONG id);
  virtual HRESULT AS_isActualMessageSending(ULONG id, ULONG* currentId);
  virtual HRESULT AS_getProfileType(_ProfileType* type);
  virtual HRESULT AS_objectIdFromSourceKey(ULONG size, BYTE* sourceKey, GUID* storeId, GUID* objectId,
                                           _ObjectType* type);
  virtual HRESULT AS_savePostponedRequest(GUID storeId, SBinary* messageSid, SBinary* meetingGlobalObjectId,
                                          ULONG seconds);
  virtual HRESULT AS_findPostponedRequests(GUID storeId, SBinary* meetingGlobalObjectId, SBinaryArray** found);
  virtual HRESULT AS_fallenPostponedMessages(GUID storeId, ULONG seconds, SBinaryArray** found);
  virtual HRESULT AS_removePostponedMessage(GUID storeId, SBinary* messageSid);
  virtual HRESULT AS_findGlobalObjectId(GUID storeId, SBinary* globalObjectId, ULONG* count);
  virtual HRESULT AS_getCalendarFolderId(GUID storeId, GUID* folderId);
  virtual HRESULT AS_addPerformanceCount(long value);
  virtual HRESULT AS_isFirstCall(GUID storeId);
  virtual HRESULT AS_resetFirstCall(GUID storeId);
  virtual HRESULT AS_getVisibleObjectProperty(GUID objectId, GUID storeId, _ObjectType type, SPropTagArray* tags,
                                              _SPropValueArray** values);
  virtual HRESULT AS_setStoreFlag(GUID storeId, _DbStoreFlags flags);
  virtual HRESULT AS_rebuildIndex();

 private:
  // ---- Opening stores and objects (CAppConnectionStores.cpp)
  // Makes the object of the row with the kind's maker (E_NOTIMPL while the kind has
  // none), refuses a read-only object opened with mode 1 and hands it out as IDbMapiProps.
  void createObjectImpl(ObjectKind kind, ObjectLoadInfo& row, ULONG mode, DbTransaction& transaction,
                        IDbMapiProps** out);
  // The boundary of openStore and openObject: a lock conflict is answered unlogged.
  HRESULT handleOpeningException(const std::exception& error, int line, const char* function) noexcept;
  // Registers the group with its indexing service, if it has one.
  void registerWithIndexing(const char* function);
  // Applies a pending store limit of a new store.
  void applyPendingLimit(const Guid& storeId);

  // ---- Store limits and visible object properties (CAppConnectionLimits.cpp)
  // The store's visible version of the object: MAPI_E_NOT_FOUND for a store the group
  // does not know or an object without a visible version.
  HRESULT getObjectVersion(const Guid& storeId, const Guid& objectId, std::int64_t& version) noexcept;
  // Keeps a copy of the values (or none) as the store's pending limit.
  void rememberPendingLimit(const Guid& storeId, const _SPropValueArray* values);
  // Keeps only the limited stores when the connection has any.
  void keepLimitedStores(std::vector<StoreRecord>& stores);

  // ---- Identities and cookies (CAppConnectionLookups.cpp)
  // The cookie key: the profile name and the service number as eight digits.
  std::wstring formatConnectionNumber() const;
  void logOpening(const ObjectLoadInfo& row, ULONG mode, const char* function);

  // Runs the body; a raised failure is logged, recorded and answered as its HRESULT.
  template <class Body>
  HRESULT guarded(int line, const char* function, Body&& body) noexcept;
  HRESULT handleException(const std::exception& error, int line, const char* function) noexcept;
  void logLine(int severity, int line, const char* function, const std::wstring& text, HRESULT hr = S_OK);
  // The part of init and initAsAppended after the group is kept and counted.
  void joinGroup(const _ServerConfiguration* configuration, const char* function);
  ConnectionGroup& group(const char* function) const;

  // A deep copy of the values given for a store not made yet; freed with the copy.
  using PendingLimit = std::shared_ptr<_SPropValueArray>;

  // The connection lock (reentrant).
  CLock storageLock_;
  SpecialStoragePtr specialStorage_;            // guarded by storageLock_
  std::map<Guid, std::int64_t> limitedStores_;  // guarded by storageLock_
  std::map<Guid, PendingLimit> pendingLimits_;  // guarded by storageLock_

  std::wstring profileName_;
  std::wstring clientProfileName_;
  ULONG serviceNumber_ = 0;
  boost::shared_ptr<ConnectionGroup> group_;
  // Whether group_ counts this connection.
  bool counted_ = false;
  LONG kind_ = connectionSoft;
  ComPtr<IUnknown> namedPropsManager_;
  ComPtr<IAppServer> server_;
  boost::shared_ptr<ILogger> logger_;
  ErrorReporter errorReporter_;
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> externalConnection_;
};
