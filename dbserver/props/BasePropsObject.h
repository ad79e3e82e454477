#pragma once
// BasePropsObject: the server-side property object behind every property-bearing COM
// object (store, folders, messages, embedded messages, attachments). The COM object
// owns one through a Boost shared pointer, enters the shared lock and forwards its
// property calls; an opened property stream keeps a shared reference of its own, so a
// property object may outlive its COM object. The COM object's final release therefore
// detaches itself (detachOwner): from then on every use of the owner fails cleanly.
//
// The class holds what every kind has in common: the identity (object and store
// versions, type code), the access bits and the read-only flag, the kind's property set,
// an optional write transaction kept open across calls (the cached write transaction)
// and the hooks through which the kinds change the common property operations.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/Lock.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/props/PropTagSets.h"
#include "dbserver/props/PropertySetTraits.h"

class StreamConvertor;
struct IAppConnection;
struct IDbMapiProps;
struct IStream;

// The change reported to onPropertyChanged.
namespace propertyChange {
inline constexpr int written = 1;
inline constexpr int deleted = 2;
}  // namespace propertyChange

// The subsets of an object version's stored rows, by their client marks.
namespace storedSubset {
inline constexpr int all = 0;
// Changed on a client connection.
inline constexpr int changed = 1;
// Deleted on a client connection, not yet processed by the synchronizator.
inline constexpr int deleted = 2;
// The rows that exist.
inline constexpr int existing = 3;
}  // namespace storedSubset

// The access bits a new object has until its kind loads its rights (modify, read,
// delete).
inline constexpr std::uint32_t kDefaultObjectAccess = 0x7;

class BasePropsObject : public DbAccessor, public boost::enable_shared_from_this<BasePropsObject> {
 public:
  ~BasePropsObject() override;

  // ---- Set-up
  // An object opened or created straight on a connection: E_INVALIDARG without an
  // owner or a connection. The ids stay until set up.
  void init(IDbMapiProps* owner, IUnknown* connection, const Guid& storeId, bool readOnly, int typeCode);
  // An object opened or created through another property object: its connection and
  // store, its read-only flag when readOnly is false, its cached write transaction.
  // E_INVALIDARG without an owner or when the parent has no connection.
  HRESULT init(IDbMapiProps* owner, const BasePropsObject& parent, bool readOnly, int typeCode);
  // The identity from the object's row: MAPI_E_INVALID_OBJECT (nothing changed) when the
  // row is of another kind.
  void setupObjectFromDatabase(const ObjectLoadInfo& row);
  // MAPI_E_OBJECT_DELETED when the object (byKey: this version of it) is gone.
  void ensureObjectExists(DbTransaction& transaction, bool byKey);

  // ---- The owner (the COM object), valid until it detaches itself
  // Called by the owner's final release; afterwards the owner is null, and the kind
  // lets go of what only served the owner (onOwnerDetached).
  void detachOwner() noexcept;
  // The owner, or null once detached.
  IDbMapiProps* getOwner() const noexcept;
  // The owner; E_UNEXPECTED once detached.
  IDbMapiProps& requireOwner(const char* function) const;

  // ---- Identity (never raise)
  // The bound connection queried for IAppConnection; null when unbound. E_POINTER for a
  // null out.
  HRESULT getConnection(IAppConnection** out) const;
  HRESULT getType(int* out) const;
  // E_FAIL (recorded for getLastError) while the object is not set up.
  HRESULT getId(GUID* out);
  HRESULT getStoreId(GUID* out);
  // Through readParentId in a read transaction.
  HRESULT getParentId(GUID* out);
  // For the object's own calls, which hold its lock.
  const VersionedId& getObjectIdRef() const noexcept { return myObjectId_; }
  // A copy taken under the object's lock, for a caller that does not hold it: the first
  // change of a saved transacted object moves it to a new version meanwhile.
  VersionedId getObjectId() const;
  const VersionedId& getStoreIdRef() const noexcept { return myStoreId_; }
  int getObjectTypeCode() const noexcept { return typeCode_; }
  std::uint32_t getAccess() const noexcept { return access_; }
  bool isReadOnly() const noexcept { return readOnly_; }

  // ---- Property operations (PropertyOperations.cpp). The forwarded ones return an
  // HRESULT and never raise: a failure is logged and recorded for getLastError.
  // The listed computed tags, the object-valued tags and the existing stored tags.
  HRESULT getPropList(SPropTagArray** out);
  // The values of the tags, or of every property when tags is null.
  HRESULT getProps(const SPropTagArray* tags, _SPropValueArray** out);
  // Problems of single values go into the problem array (not written when there are
  // none) and leave the result S_OK; the synchronizator's form is refused on a client
  // connection. Only a client write that changed something marks the object changed
  // and sends its modified event.
  HRESULT setProps(const _SPropValueArray* values, SPropProblemArray** problems, bool synchronizing);
  HRESULT deleteProps(const SPropTagArray* tags, SPropProblemArray** problems, bool synchronizing);
  // The client's pending changes and deletions; either pointer may be null. Refused on a
  // client connection.
  HRESULT getChangedPropList(SPropTagArray** changed, SPropTagArray** deleted);
  // Clears the pending marks; VESK_E_COLLISION (committed) when the database reports an
  // error. Refused on a client connection.
  HRESULT clearChangedPropList(long hasMoved, long propsChanged, int synchronizing);

  // The values of the tags in a new array, handed out on success or a warning only.
  HRESULT getChosenProps(ULONG count, const ULONG* tags, _SPropValueArray** out, DbTransaction& transaction);
  HRESULT getAllProps(_SPropValueArray** out, DbTransaction& transaction);
  // The tags of the property list (forList) or of every property.
  HRESULT collectPropTags(PropTagSet& tags, bool forList, DbTransaction& transaction);
  // The stored tags of a subset, from the cache when it is on, else from the database.
  HRESULT getStoredPropSet(PropTagSet& tags, int subset, DbTransaction& transaction);
  HRESULT getStoredPropSetFromCache(PropTagSet& tags, int subset, DbTransaction& transaction);
  HRESULT getStoredPropSetFromDatabase(PropTagSet& tags, int subset, DbTransaction& transaction);
  // One value of a write: a problem is recorded, a lock conflict raised for a retry.
  HRESULT setPropsOne(DbTransaction& transaction, const SPropValue* value, ULONG index,
                      std::vector<PropProblem>& problems);
  // Never raises.
  HRESULT deleteSingleProp(ULONG tag, DbTransaction& transaction);

  // ---- Property streams (PropertyStreams.cpp)
  // The property as an IStream in out (as IUnknown): for reading, for modifying, or
  // created empty with modify. A stream without modify is read-only; a modified stream
  // is written back at each commit that finds it changed, and a direct-write stream of a
  // transacted object also when its client releases it. Never raises.
  HRESULT openProperty(ULONG tag, const GUID& iid, ULONG interfaceOptions, int create, int modify, IUnknown** out);
  // The stream's whole content into the property, in client write attempts under the
  // object's lock. Never raises.
  HRESULT setStreamProp(ULONG tag, IStream* stream);
  // The property's content in a new stream, counted as unchanged (a created one as
  // changed and empty). A direct-write stream of a transacted object is registered with
  // the object; with bare such a stream is handed out itself, otherwise every stream in
  // its apartment wrapper.
  void loadPropertyToStream(DbTransaction& transaction, int create, int modify, ULONG tag, ULONG interfaceOptions,
                            IStream** out, bool bare, bool* registered);
  // False when the cache has no value it can give in the tag's type; MAPI_E_NOT_FOUND
  // when it knows the property does not exist.
  bool readStreamContentFromCache(DbTransaction& transaction, ULONG tag, bool commitOnRelease, IStream** out);
  // Text comes in the tag's form (UTF-16 or the ANSI code page) from the stored UTF-8.
  void readStreamContentFromDatabase(DbTransaction& transaction, ULONG tag, bool commitOnRelease, IStream** out);
  // Read-only without modify; registers the write-back listener on the stream's storage.
  void bindStreamToObject(IStream* stream, bool modify, ULONG tag);
  // One stream write through the stored-property writer; a failure is raised.
  void storeSingleStreamProp(ULONG tag, IStream* stream, DbTransaction& transaction);

  // ---- Property set
  const PropertySetTraits::FlagsMap& getFlagsMap() const noexcept { return traits_->getFlagsMap(); }
  bool hasFlags(ULONG tag, ULONG mask) const noexcept { return traits_->hasFlags(tag, mask); }
  bool isObjectProp(ULONG tag) const noexcept { return traits_->isObjectProp(tag); }
  const PropertySetTraits& getTraits() const noexcept { return *traits_; }

  // ---- Transactions
  // Kind 2 first calls checkBeforeObjectVersionCreated; the cached write transaction
  // answers every kind while it is held.
  boost::shared_ptr<DbTransaction> getTransaction(TransactionKind kind) override;
  // Nothing while a cached write transaction is held.
  void commitTransaction(DbTransaction& transaction) override;
  bool hasCachedWriteTransaction() const override { return static_cast<bool>(cachedWriteTransaction_); }
  // Read-only for read, and for write and clientWrite on a read-only object.
  boost::shared_ptr<DbTransaction> newTransaction(TransactionKind kind);
  boost::shared_ptr<DbTransaction> createCachedWriteTransaction();
  // An empty pointer drops the held one without committing it.
  void setCachedWriteTransaction(boost::shared_ptr<DbTransaction> transaction);
  boost::shared_ptr<DbTransaction> getCachedWriteTransaction() const { return cachedWriteTransaction_; }
  // E_FAIL when none is held.
  void commitAndReleaseCachedWriteTransaction();

  // ---- Helpers of the kinds' hooks
  // MAPI_E_COMPUTED on a client connection, else stored (cache mode 2).
  HRESULT storeServerOwnedProp(const SPropValue* value, DbTransaction& transaction);
  // E_ACCESSDENIED on a client connection, else deleteSingleStoredProp.
  HRESULT deleteServerOwnedProp(ULONG tag, DbTransaction& transaction);
  // Every stored value of the tag's property id: MAPI_E_NOT_FOUND when there was none.
  HRESULT deleteSingleStoredProp(ULONG tag, DbTransaction& transaction);
  // PR_ATTACH_DATA_BIN and PR_ATTACH_DATA_OBJ of an attachment.
  bool isAttachDataTag(ULONG tag) const noexcept;

  // ---- Hooks of the kinds
  virtual void collectModifyEvent(DbTransaction& transaction, DbNotificationList& list);
  virtual void checkBeforeObjectVersionCreated();
  virtual void prepareForGetProps(const SPropTagArray* tags, _SPropValueArray** out);
  virtual void ensureObjectExists(DbTransaction& transaction) = 0;
  virtual void ensureWritableObjectVersion(DbTransaction& transaction, bool synchronizing) = 0;
  virtual void deleteAttachDataWithout(int keptKind);
  virtual void deleteAttachDataWithout(int keptKind, DbTransaction& transaction);
  virtual HRESULT deleteAttachEmbeddedMessage(DbTransaction& transaction);
  // Ends with PR_NULL.
  virtual const ULONG* getObjectValuedTags() const;
  virtual HRESULT storeSpecialProp(const SPropValue* value, DbTransaction& transaction);
  virtual HRESULT deleteSpecialProp(ULONG tag, DbTransaction& transaction);
  virtual void onPropertyChanged(ULONG tag, int change, DbTransaction& transaction);
  virtual HRESULT readParentId(Guid& out, DbTransaction& transaction) = 0;
  // A FILETIME as a number; 0 for none.
  virtual std::int64_t getLastModificationTime() const;
  // Marks the object changed for the synchronizator, caching the new change counter
  // when the kind computes it.
  virtual void markObjectChanged(DbTransaction& transaction);
  virtual void registerPropertyStream(USHORT propId, IStream* stream);
  virtual void prepareStreamAccess(USHORT propId, bool forWrite);
  // Run by detachOwner, outside the object's lock.
  virtual void onOwnerDetached() noexcept;

 protected:
  // Only the kinds construct it, with their traits and the owning COM object's lock.
  BasePropsObject(const PropertySetTraits* traits, const CLock& lock);

  // Under the object's lock.
  void setObjectId(const VersionedId& id);
  void setStoreId(const VersionedId& id) noexcept { myStoreId_ = id; }
  void setAccess(std::uint32_t access) noexcept { access_ = access; }
  void setReadOnly(bool readOnly) noexcept { readOnly_ = readOnly; }
  const CLock& getObjectLock() const noexcept { return objectLock_; }
  const std::shared_ptr<StreamConvertor>& getStreamConvertor() const noexcept { return streamConvertor_; }

 private:
  bool readOnly_ = false;
  // The COM object, not counted; cleared by detachOwner.
  IDbMapiProps* owner_ = nullptr;  // guarded by objectLock_
  VersionedId myObjectId_;         // written under objectLock_
  int typeCode_ = otUnknown;
  std::uint32_t access_ = kDefaultObjectAccess;
  VersionedId myStoreId_;
  const PropertySetTraits* const traits_;
  boost::shared_ptr<DbTransaction> cachedWriteTransaction_;
  CLock objectLock_;
  std::shared_ptr<StreamConvertor> streamConvertor_;
};
