/*
 * Declares the COM interface by which a client reaches the stores, folders and objects of its
 * profile and the services around them, such as notifications and named properties. Results come
 * back through output pointers while the HRESULT tells success or failure. Stores and objects are
 * named by GUID, and the open and create calls turn these into interface pointers. By the usual
 * COM rule the caller releases each interface pointer it receives.
 */
#pragma once
// IAppConnection: one client's connection to one mail profile, through which it reaches
// the profile's stores, objects, named properties, notifications and synchronizator.
// Slot order is binding.

#include "common/DbError.h"
#include "common/ILog.h"
#include "common/ObjectTypes.h"
#include "common/ServerConfiguration.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/namedprops/IDbNamedPropsManager.h"
#include "dbserver/props/AppConnectionServices.h"
#include "platform/com/Unknown.h"
#include "platform/mapi/MapiStructs.h"
#include "platform/syncengine/ISynchronizator.h"

// Declared by name only, since the methods below use nothing but pointers to them. Code that calls
// into these interfaces has to include their full definitions.
struct IDbMsgStore;
struct IDbFolder;
struct IDatabaseManager;

// The fixed underlying type makes these enums complete without enumerators and lets them hold each
// LONG value. They cross the interface as 32-bit numbers.
enum _StoreTypes : LONG {};
enum _StoreLimitType : LONG {};
enum _DbStoreFlags : LONG {};
enum _ProfileType : LONG {};

struct IAppConnection : IUnknown {
  // A static function takes no slot in the virtual table, so it does not move the methods below.
  static constexpr const IID& iid() noexcept { return IID_IAppConnection; }

  // The three IUnknown methods take slots 0 to 2, so this one is slot 3 and setConfiguration slot
  // 4. A method inserted here would move each later one by a slot and break callers built against
  // the old order.
  virtual HRESULT getConfiguration(_ServerConfiguration** configuration) = 0;
  virtual HRESULT setConfiguration(_ServerConfiguration* configuration, int permanent) = 0;
  virtual HRESULT putCookie(const wchar_t* name, int value, int overwrite) = 0;
  virtual HRESULT getCookie(const wchar_t* name, int* value) = 0;
  // The two ids are passed by pointer here, while deleteStore and openStore take the store's id by
  // value.
  virtual HRESULT createStore(GUID* storeId, GUID* rootFolderId, _StoreTypes type, const wchar_t* owner, ULONG flags,
                              IDbMsgStore** store) = 0;
  virtual HRESULT deleteStore(GUID storeId) = 0;
  virtual HRESULT openStore(GUID storeId, ULONG openMode, IDbMsgStore** store) = 0;
  virtual HRESULT openFolder(GUID folderId, GUID storeId, ULONG openMode, IDbFolder** folder) = 0;
  virtual HRESULT openObject(GUID objectId, GUID storeId, ULONG openMode, IDbMapiProps** object) = 0;
  virtual HRESULT getStores(ULONG flags, ULONG* count, GUID** ids) = 0;
  virtual HRESULT getNamedPropsManager(IDbNamedPropsManager** manager) = 0;
  // The parameter is the code being asked about; the returned HRESULT belongs to this call itself.
  virtual HRESULT getLastError(long hr, _DbError** error) = 0;
  virtual HRESULT getDatabaseManager(IDatabaseManager** manager) = 0;
  virtual HRESULT getNotificationEngine(IDbNotificationEngine** engine) = 0;
  virtual HRESULT getLog(ILog** log) = 0;
  // There is no output parameter, so the answer can lie only in the HRESULT. Compare the code
  // itself, because SUCCEEDED is true for S_OK and S_FALSE alike.
  virtual HRESULT isSoftConnection() = 0;
  virtual HRESULT getSynchronizator(int withSyncUi, SyncEngine::ISynchronizator** synchronizator) = 0;
  virtual HRESULT getSyncUI(IUnknown** syncUi) = 0;
  virtual HRESULT getIdOfMailbox(const wchar_t* mailbox, GUID* storeId) = 0;
  // A BSTR output belongs to the caller under COM rules and is freed with SysFreeString.
  virtual HRESULT getNameOfMailbox(GUID storeId, BSTR* mailbox) = 0;
  virtual HRESULT getProviderIdOfStore(GUID storeId, GUID* providerId) = 0;
  virtual HRESULT getOnlyStoreWithProviderId(GUID providerId, GUID* storeId) = 0;
  virtual HRESULT limitStores(_StoreLimitType type, GUID storeId, _SPropValueArray* values) = 0;
  virtual HRESULT registerMessageSending(ULONG* id) = 0;
  virtual HRESULT unregisterMessageSending(ULONG id) = 0;
  virtual HRESULT isActualMessageSending(ULONG id, ULONG* currentId) = 0;
  virtual HRESULT getProfileType(_ProfileType* type) = 0;
  // The key is binary and may contain zero bytes, so its length has to come with the pointer.
  virtual HRESULT objectIdFromSourceKey(ULONG size, BYTE* sourceKey, GUID* storeId, GUID* objectId,
                                        _ObjectType* type) = 0;
  virtual HRESULT savePostponedRequest(GUID storeId, SBinary* messageSid, SBinary* meetingGlobalObjectId,
                                       ULONG seconds) = 0;
  virtual HRESULT findPostponedRequests(GUID storeId, SBinary* meetingGlobalObjectId, SBinaryArray** found) = 0;
  virtual HRESULT fallenPostponedMessages(GUID storeId, ULONG seconds, SBinaryArray** found) = 0;
  virtual HRESULT removePostponedMessage(GUID storeId, SBinary* messageSid) = 0;
  virtual HRESULT findGlobalObjectId(GUID storeId, SBinary* globalObjectId, ULONG* count) = 0;
  virtual HRESULT getCalendarFolderId(GUID storeId, GUID* folderId) = 0;
  virtual HRESULT addPerformanceCount(long value) = 0;
  virtual HRESULT isFirstCall(GUID storeId) = 0;
  virtual HRESULT resetFirstCall(GUID storeId) = 0;
  virtual HRESULT getVisibleObjectProperty(GUID objectId, GUID storeId, _ObjectType type, SPropTagArray* tags,
                                           _SPropValueArray** values) = 0;
  virtual HRESULT setStoreFlag(GUID storeId, _DbStoreFlags flags) = 0;
  virtual HRESULT rebuildIndex() = 0;

 protected:
  // Protected, so that nobody can delete an object through this interface: its lifetime is ruled
  // by AddRef and Release. It is not virtual, because a virtual destructor would add entries to
  // the table.
  ~IAppConnection() = default;
};
