#pragma once
// TransactPropsObject: the property object of the kinds changed in MAPI's transacted
// model (messages, associated and embedded messages, attachments). A client's changes go
// to a working copy of the object's rows, a shadow version made by the first write, while
// the committed version stays what other readers see until the MAPI objects save it and
// call markSaved. A write attempt that fails returns the object to its committed
// version and gives back the top-level message's write lock it took.
//
// It also keeps the property streams opened for writing until the save (they are
// committed before the property is read or opened again, and by beforeSaveChanges), the
// client's advise sinks of the sub-object tables (attachments, recipients), and the
// message submit-flag operation. A change of the sub-objects runs in a
// SubobjectChangeScope, which holds the object lock and collects the notifications the
// change makes; they reach the sinks once the outermost scope has released the lock.
// A table reads the message under its own lock (table lock, then object lock), so a
// sink is never called with the object lock held. The hooks of the message and
// attachment kinds do nothing here.
//
// The owner (the COM object) is reached through the owner detach and a checked downcast
// to the seams of NestedOwnerSeams.h; once it is detached every use of it fails with
// E_UNEXPECTED, so that a stream committed after its COM object went fails cleanly.

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/ErrorLocation.h"
#include "comsupport/IDbMapiProps.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/props/BasePropsObject.h"
#include "dbserver/props/NestedOwnerSeams.h"
#include "platform/com/ComPtr.h"

class TransactPropsObject : public BasePropsObject {
 public:
  ~TransactPropsObject() override;

  // ---- Set-up (by the MAPI objects when they create or open the object)
  // E_INVALIDARG "objectId is null" for a null object id.
  void setupIds(const VersionedId& objectId, const Guid& parentId, const Guid& topLevelMessageId,
                const VersionedId& storeId);
  // A new object, created directly as a shadow version: committed version 0.
  void setupIdsForNew(const VersionedId& objectId, const Guid& parentId, const Guid& topLevelMessageId,
                      const VersionedId& storeId);
  // An existing object: committed version := the working version.
  void setupIdsForExisting(const VersionedId& objectId, const Guid& parentId, const Guid& topLevelMessageId,
                           const VersionedId& storeId);

  // ---- Versions
  bool isNew() const noexcept { return committedVersion_ == 0; }
  bool isUnsaved() const noexcept { return getObjectIdRef().version != committedVersion_; }
  std::int64_t getSavedObjectVersion() const noexcept { return committedVersion_; }
  const Guid& getParentIdRef() const noexcept { return parentId_; }
  // The top-level message's id.
  void getObjectGuid(Guid& out) const noexcept { out = topLevelMessageId_; }
  // Announce the first save of a new message as new mail.
  void setCreateEventFlag() noexcept { newMailOnCreate_ = true; }
  bool getCreateEventFlag() const noexcept { return newMailOnCreate_; }
  // After the MAPI objects' save committed: committed version := working version.
  void markSaved();
  // E_FAIL "Unsaved object cannot be set to read-only" while unsaved.
  void setReadOnly();

  // ---- Messages: the submit and unsent flags (mask limited to 0x4 and 0x8).
  HRESULT setSubmitFlags(ULONG value, ULONG mask);

  // ---- Sub-object tables
  // E_INVALIDARG without a sink, E_POINTER without a cookie pointer; cookies from 1.
  HRESULT adviseSubobjectSink(IDbAdviseSink* sink, int objectType, int* cookie);
  // E_INVALIDARG for cookie 0, MAPI_E_NOT_FOUND for one not registered.
  HRESULT unadviseSubobjectSink(int cookie);
  void clearSubobjectSinks();
  // Created (4), deleted (8) or modified (16) sub-object; another type raises
  // E_INVALIDARG.
  void dispatchSubobjectNotification(ULONG eventType, const Guid& subobjectId, int objectType);
  // The notifications to the sinks of the object type: one per row id for recipient
  // rows (none without rows), one otherwise. A sink's failure is logged. Inside a
  // SubobjectChangeScope they are collected and sent when the outermost scope ends.
  void doDispatchSubobjectNotification(ULONG eventType, const Guid& subobjectId, int objectType,
                                       const std::list<ULONG>& rowIds);

  // Holds the object lock for a change of the sub-objects (attachments saved into the
  // object or deleted from it, recipients changed). The notifications dispatched meanwhile
  // wait; the outermost scope releases the lock, then sends them in the order they came.
  class SubobjectChangeScope {
   public:
    explicit SubobjectChangeScope(TransactPropsObject& props);
    ~SubobjectChangeScope();
    SubobjectChangeScope(const SubobjectChangeScope&) = delete;
    SubobjectChangeScope& operator=(const SubobjectChangeScope&) = delete;

   private:
    TransactPropsObject& props_;
  };

  // ---- Overrides of the base
  void tellTransactionStarted() override;
  void tellTransactionCommitted() override;
  void tellTransactionAborted() override;
  bool isTransacted() const override { return true; }
  // Takes the top-level message's write lock before the first shadow version.
  void checkBeforeObjectVersionCreated() override;
  // Nothing: a transacted object relies on its versions.
  void ensureObjectExists(DbTransaction& transaction) override;
  void ensureWritableObjectVersion(DbTransaction& transaction, bool synchronizing) override;
  void registerPropertyStream(USHORT propId, IStream* stream) override;
  void prepareStreamAccess(USHORT propId, bool forWrite) override;
  // Lets go of the opened streams: with the owner gone nobody saves them, and each of
  // them keeps this object alive through its write-back listener.
  void onOwnerDetached() noexcept override;

  // ---- Hooks of the message and attachment kinds
  // Commits every opened stream (after leaving the object's lock).
  virtual HRESULT beforeSaveChanges(ULONG saveFlags);
  void setWriteToReadOnlyAllowed(bool allowed) noexcept { writeToReadOnlyAllowed_ = allowed; }
  virtual void onAttachStorageCreated();
  virtual void onAttachmentChange(bool changed);
  virtual void touchLastModificationTime();
  virtual void consolidateBodiesInNewTransaction();
  virtual void processDisplayAddressesInEmbeddedMessage();
  // Run after the committed version was set or reset.
  virtual void onVersionReset();
  virtual bool areRecipientsChanged();
  virtual void processDisplayAddresses(DbTransaction& transaction);
  virtual void processMessageSize(DbTransaction& transaction);
  virtual void updateFlags(DbTransaction& transaction, ULONG value, ULONG mask);

 protected:
  TransactPropsObject(const PropertySetTraits* traits, const CLock& lock) : BasePropsObject(traits, lock) {}

  // The owner as the seam; E_UNEXPECTED once detached, E_POINTER when the owner does not
  // implement it.
  template <class Seam>
  Seam& ownerAs(const char* function) const;

 private:
  struct SubobjectSink {
    int objectType;
    ComPtr<IDbAdviseSink> sink;
  };
  // One notification array and the sinks it goes to.
  struct SubobjectDelivery {
    ULONG eventType = 0;
    std::vector<ComPtr<IDbAdviseSink>> sinks;
    MapiArrayHolder<_NOTIFICATION_ARRAY> notifications{nullptr};
  };
  // The array of the change, made under the object lock.
  MapiArrayHolder<_NOTIFICATION_ARRAY> makeSubobjectNotifications(ULONG eventType, const Guid& subobjectId,
                                                                  int objectType, const std::list<ULONG>& rowIds,
                                                                  bool perRow);
  // Calls the sinks (no lock held); failures are logged.
  void deliverSubobjectNotifications(const SubobjectDelivery& delivery) noexcept;
  // The streams of the property, in the order they were opened.
  std::vector<ComPtr<IStream>> streamsOf(USHORT propId);

  std::int64_t committedVersion_ = 0;
  // A shadow made in the current attempt, not yet committed.
  bool shadowCreated_ = false;
  // The current attempt took the top-level message's write lock.
  bool writeLockTaken_ = false;
  Guid parentId_;
  Guid topLevelMessageId_;
  bool writeToReadOnlyAllowed_ = false;
  bool newMailOnCreate_ = false;
  std::vector<std::pair<USHORT, ComPtr<IStream>>> openedStreams_;  // guarded by the object lock
  std::set<USHORT> streamPropIds_;                                 // guarded by the object lock
  std::map<int, SubobjectSink> subobjectSinks_;                    // guarded by the object lock
  int lastCookie_ = 0;                                             // guarded by the object lock
  int changeScopes_ = 0;                                           // guarded by the object lock
  std::vector<SubobjectDelivery> heldDeliveries_;                  // guarded by the object lock
};

template <class Seam>
Seam& TransactPropsObject::ownerAs(const char* function) const {
  auto* seam = dynamic_cast<Seam*>(&requireOwner(function));
  if (seam == nullptr) VESK_HERE(function).raise(E_POINTER);
  return *seam;
}
