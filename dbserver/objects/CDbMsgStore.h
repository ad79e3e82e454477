#pragma once
// CDbMsgStore: the COM object a client holds for one cached message store. Through it
// the client opens the store's objects by id and its root folder, reads the whole folder
// tree in one call, maps the synchronizator's ids (SIDs) to object ids, reads the
// synchronisation data of many messages at once, brings soft-deleted objects back and
// starts a background warm-up of the store database. Its properties are those of its
// StorePropsObject.
//
// Made by create (which binds the property object to the connection), then bound to the
// store's row by bindToDatabase (an existing store) or createInDatabase (a new one).
// Every method of IDbMsgStore is a thread-hop entry point running the implementation of
// the same name with the prefix AS_, under the object lock.

#include <array>
#include <memory>
#include <string>

#include "dbserver/objects/CDbMapiPropsImpl.h"
#include "dbserver/objects/IDbMsgStore.h"
#include "dbserver/objects/ObjectMakers.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"
#include "platform/threads/Thread.h"

class StorePropsObject;

// The class identity, which gives the implementation object itself.
VESK_DEFINE_IID(IID_CDbMsgStore, 0x51FA9618, 0x806B, 0x4FD8, 0xAE, 0x45, 0xDE, 0xA0, 0x24, 0x89, 0x8E, 0x26);

class CDbMsgStore : public CDbMapiPropsImpl<IDbMsgStore> {
 public:
  static constexpr ComAggregation aggregation = ComAggregation::Refused;
  static constexpr auto interfaceMap() {
    return std::array{comInterface<CDbMsgStore, IDbMsgStore>(), comInterface<CDbMsgStore, IDbMapiProps>(),
                      comClassIdentity<CDbMsgStore, IDbMsgStore>(IID_CDbMsgStore),
                      comAggregate<CDbMsgStore>(IID_IMarshal, &CDbMsgStore::marshaler_),
                      comAggregate<CDbMsgStore>(IID_IExternalConnection, &CDbMsgStore::externalConnection_)};
  }

  // A new store object bound to the connection (any of its interfaces); E_INVALIDARG for
  // a null connection or a type code other than 0 (the row is not a store). Failures raise.
  static void create(IUnknown* connection, const Guid& storeId, bool readOnly, ComPtr<CDbMsgStore>& out, int typeCode);
  // The object behind a store interface of this class; null for another object.
  static ComPtr<CDbMsgStore> implementation(IUnknown* object);
  // The store's maker of the opening path: create and bindToDatabase.
  static ComPtr<IDbMapiProps> makeFromRow(const ObjectMakeRequest& request);

  CDbMsgStore() = default;
  ~CDbMsgStore();
  HRESULT FinalConstruct();
  void FinalRelease();

  // Binds the property object to the store's row and records the row's visible-object
  // information in the transaction's cache level (unless the cache is off).
  void bindToDatabase(const ObjectLoadInfo& row, DbTransaction& transaction);
  // Creates the store's database and rows under the group's creation lock and binds the
  // object; never raises.
  HRESULT createInDatabase(const Guid& storeId, const Guid& rootFolderId, int storeType,
                           const std::wstring& displayName, ULONG flags) noexcept;
  StorePropsObject& storeProps() const;

  // ---- IDbMsgStore entry points
  HRESULT openEntry(GUID id, ULONG flags, IDbMapiProps** object) override;
  HRESULT openRootFolder(ULONG flags, IDbFolder** folder) override;
  HRESULT undeleteObject(GUID id) override;
  HRESULT getCompleteHierarchy(ULONG flags, SRowSet** rows) override;
  HRESULT setEntryID(ULONG size, BYTE* entryId) override;
  HRESULT getObjectIdFromSID(const char* sid, GUID* id) override;
  HRESULT getSyncInfo(ULONG count, const char** sids, ULONG* returned, _SyncInfo** infos) override;
  HRESULT performPresearch() override;

  // The statement of getSyncInfo for a batch of 1, 2, 4, ... 128 SIDs: eight parameters
  // of the version properties, then the batch's SIDs.
  static const std::string& syncInfoStatement(ULONG batch);

  // The warm-up body, run by the store's thread; never raises.
  void doPerformPresearch(HANDLE terminationEvent) noexcept;

 protected:
  // The store answers getType under the object lock (the base's rule).
  virtual HRESULT AS_openEntry(GUID id, ULONG flags, IDbMapiProps** object);
  virtual HRESULT AS_openRootFolder(ULONG flags, IDbFolder** folder);
  virtual HRESULT AS_undeleteObject(GUID id);
  virtual HRESULT AS_getCompleteHierarchy(ULONG flags, SRowSet** rows);
  virtual HRESULT AS_setEntryID(ULONG size, BYTE* entryId);
  virtual HRESULT AS_getObjectIdFromSID(const char* sid, GUID* id);
  virtual HRESULT AS_getSyncInfo(ULONG count, const char** sids, ULONG* returned, _SyncInfo** infos);
  virtual HRESULT AS_performPresearch();

 private:
  class DbMsgStoreThread;

  // Reads the batches of getSyncInfo into the zeroed records (CDbMsgStoreSync.cpp).
  void readSyncInfo(ULONG count, const char** sids, _SyncInfo* records);
  ComPtr<IAppConnection> connection(const char* function) const;

  // The warm-up thread, made once by performPresearch.
  std::shared_ptr<DbMsgStoreThread> storeThread_;  // guarded by objectLock_
};
