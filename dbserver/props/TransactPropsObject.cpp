/*
 * Keeps a database object's working version apart from its committed one: the first write moves to
 * a shadow copy, an aborted attempt steps back, and a save makes the working version the committed
 * one. The transaction callbacks keep the version and lock flags in step with each attempt. Beside
 * that, it commits opened property streams when their values are needed or saved. It also tells
 * registered sinks about sub-object changes, holding the notifications back while a change scope
 * is open.
 */
#include "dbserver/props/TransactPropsObject.h"

#include <cstring>

#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "comsupport/EntryId.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr const char* kFile = "TransactPropsObject";

constexpr ULONG kObjectCreated = 0x4;    // fnevObjectCreated
constexpr ULONG kObjectDeleted = 0x8;    // fnevObjectDeleted
constexpr ULONG kObjectModified = 0x10;  // fnevObjectModified
constexpr ULONG kTableModified = 0x100;  // fnevTableModified
constexpr ULONG kSubmitFlagsMask = 0xC;  // MSGFLAG_SUBMIT | MSGFLAG_UNSENT

}  // namespace

TransactPropsObject::~TransactPropsObject() {
  subobjectSinks_.clear();
  streamPropIds_.clear();
  openedStreams_.clear();
}

// ---- Set-up

void TransactPropsObject::setupIds(const VersionedId& objectId, const Guid& parentId, const Guid& topLevelMessageId,
                                   const VersionedId& storeId) {
  // Only the object's own id is checked; the parent, top-level message and store ids are taken as
  // given.
  if (!objectId.id.isSet()) VESK_HERE("TransactPropsObject::setupIds").raise(E_INVALIDARG, L"objectId is null");
  setObjectId(objectId);
  parentId_ = parentId;
  topLevelMessageId_ = topLevelMessageId;
  setStoreId(storeId);
}

void TransactPropsObject::setupIdsForNew(const VersionedId& objectId, const Guid& parentId,
                                         const Guid& topLevelMessageId, const VersionedId& storeId) {
  setupIds(objectId, parentId, topLevelMessageId, storeId);
  // Zero means that nothing is committed yet: an abort has no version to return to, and a nonzero
  // working version already counts as writable without a shadow.
  committedVersion_ = 0;
}

void TransactPropsObject::setupIdsForExisting(const VersionedId& objectId, const Guid& parentId,
                                              const Guid& topLevelMessageId, const VersionedId& storeId) {
  setupIds(objectId, parentId, topLevelMessageId, storeId);
  // With both versions equal, the next ordinary write has to make a shadow first.
  committedVersion_ = getObjectIdRef().version;
  onVersionReset();
}

// Called once the working version is the saved one. From then on the two versions are equal again,
// so the next write starts a new shadow.
void TransactPropsObject::markSaved() {
  committedVersion_ = getObjectIdRef().version;
  onVersionReset();
}

void TransactPropsObject::setReadOnly() {
  if (isUnsaved()) {
    VESK_HERE("TransactPropsObject::setReadOnly").raise(E_FAIL, L"Unsaved object cannot be set to read-only");
  }
  BasePropsObject::setReadOnly(true);
}

HRESULT TransactPropsObject::setSubmitFlags(ULONG value, ULONG mask) {
  return runWriteAttempts(TransactionKind::clientWrite, kFile, __LINE__, "TransactPropsObject::setSubmitFlags",
                          [&](DbTransaction& transaction) {
                            ensureWritableObjectVersion(transaction, false);
                            // The shadow has to exist by now, or the change would hit the
                            // committed version. Bits outside the two submit flags are dropped
                            // from the mask: 0x1D becomes 0xC.
                            updateFlags(transaction, value, mask & kSubmitFlagsMask);
                          });
}

// ---- Versions in write attempts

void TransactPropsObject::tellTransactionStarted() { writeLockTaken_ = false; }

void TransactPropsObject::tellTransactionCommitted() {
  // The shadow is now stored, so the abort of a later transaction must not throw it away.
  shadowCreated_ = false;
  // The lock stays with the committed shadow until the save.
  writeLockTaken_ = false;
}

// Undoes what the failed attempt did to this object's state. With committed version 5 and shadow 9
// made in this attempt, the id goes back to 5. Had an earlier transaction committed shadow 9,
// shadowCreated_ would be false and the id would stay at 9.
void TransactPropsObject::tellTransactionAborted() {
  const std::int64_t working = getObjectIdRef().version;
  if (committedVersion_ != 0 && working != committedVersion_ && shadowCreated_) {
    const auto& logger = getLogger();
    if (logger && logger->isEnabled(logSeverity::debug, logFacility::database)) {
      logger->log(logSeverity::debug, logFacility::database, kFile, __LINE__,
                  "TransactPropsObject::tellTransactionAborted",
                  safeFormat(L"Object %s is rolled back from version %u to version %u", getObjectIdRef().id.toWString(),
                             working, committedVersion_),
                  S_OK);
    }
    VersionedId id = getObjectIdRef();
    id.version = committedVersion_;
    setObjectId(id);
    shadowCreated_ = false;
  }
  // Whatever failed the attempt, the lock it took goes back; with the owner gone there
  // is nothing left to give back.
  if (writeLockTaken_) {
    writeLockTaken_ = false;
    if (IDbMapiProps* owner = getOwner()) {
      if (auto* lock = dynamic_cast<RootWriteLock*>(owner)) lock->release();
    }
  }
}

void TransactPropsObject::checkBeforeObjectVersionCreated() {
  constexpr const char* function = "TransactPropsObject::checkBeforeObjectVersionCreated";
  // A working version that differs from the committed one is already a shadow or belongs to a new
  // object, so no lock is asked for.
  if (getObjectIdRef().version != committedVersion_) return;
  const HRESULT acquired = ownerAs<RootWriteLock>(function).acquire();
  if (FAILED(acquired)) VESK_HERE(function).raise(acquired);
  // Only S_OK counts as taken by this attempt. After any other success code the flag stays false,
  // and an abort then leaves the lock alone.
  if (acquired == S_OK) writeLockTaken_ = true;
}

// Does nothing at this level; the existence check used below is the base class's version with a
// second argument.
void TransactPropsObject::ensureObjectExists(DbTransaction&) {}

void TransactPropsObject::ensureWritableObjectVersion(DbTransaction& transaction, bool synchronizing) {
  if (isReadOnly() && !writeToReadOnlyAllowed_) {
    VESK_HERE_SEVERITY("TransactPropsObject::ensureWritableObjectVersion", logSeverity::warning)
        .raise(E_ACCESSDENIED, L"Attempt to write to read-only object");
  }
  // Synchronizing writes go straight into the current version without a shadow. For an object that
  // has a committed version, the base class first checks that it still exists.
  if (synchronizing) {
    if (committedVersion_ != 0) BasePropsObject::ensureObjectExists(transaction, false);
    return;
  }
  // One shadow serves all writes until the save. If version 5 was copied to 9, the committed
  // version stays 5 and later calls return here.
  if (getObjectIdRef().version != committedVersion_) return;
  VersionedId id = getObjectIdRef();
  id.version = transaction.dbProc_copy_to_shadow_object(id.version);
  setObjectId(id);
  // Lets tellTransactionAborted know that the version this id now names disappears with the
  // transaction.
  shadowCreated_ = true;
}

// ---- Property streams

void TransactPropsObject::registerPropertyStream(USHORT propId, IStream* stream) {
  // An entry stays listed, and holds its stream, until the owner detaches or the object is
  // destroyed; saving does not remove it.
  const CLockGuard guard(getObjectLock());
  openedStreams_.emplace_back(propId, ComPtr<IStream>(stream));
}

// Takes no lock itself, so the caller must hold the object lock. It returns copies, so a commit
// that changes openedStreams_ cannot upset the caller's loop.
std::vector<ComPtr<IStream>> TransactPropsObject::streamsOf(USHORT propId) {
  std::vector<ComPtr<IStream>> streams;
  for (const auto& [id, stream] : openedStreams_)
    if (id == propId) streams.push_back(stream);
  return streams;
}

// The first access for writing only marks the property. Every later access, for reading or
// writing, first commits the streams opened on it, so that the stored value is up to date. Reading
// a property that was not marked commits nothing.
void TransactPropsObject::prepareStreamAccess(USHORT propId, bool forWrite) {
  const CLockGuard guard(getObjectLock());
  if (streamPropIds_.contains(propId)) {
    // A failed write-back is logged and recorded by setStreamProp, and the stream keeps
    // its change for the next commit.
    for (const ComPtr<IStream>& stream : streamsOf(propId)) stream->Commit(STGC_DEFAULT);
  } else if (forWrite) {
    streamPropIds_.insert(propId);
  }
}

HRESULT TransactPropsObject::beforeSaveChanges(ULONG) {
  std::vector<ComPtr<IStream>> streams;
  {
    const CLockGuard guard(getObjectLock());
    for (const auto& entry : openedStreams_) streams.push_back(entry.second);
    // Starts the marking afresh after the save; the streams themselves stay registered and can be
    // written again.
    streamPropIds_.clear();
  }
  // Runs on the copied list after the lock is released, so write-backs do not happen under this
  // method's guard.
  for (const ComPtr<IStream>& stream : streams) stream->Commit(STGC_DEFAULT);
  return S_OK;
}

void TransactPropsObject::onOwnerDetached() noexcept {
  // Declared outside the locked block, so the streams are released only after the lock is given
  // back.
  std::vector<std::pair<USHORT, ComPtr<IStream>>> streams;
  {
    const CLockGuard guard(getObjectLock());
    streams.swap(openedStreams_);
    streamPropIds_.clear();
  }
}

// ---- Sub-object tables

HRESULT TransactPropsObject::adviseSubobjectSink(IDbAdviseSink* sink, int objectType, int* cookie) {
  if (sink == nullptr) return E_INVALIDARG;
  if (cookie == nullptr) return E_POINTER;
  const CLockGuard guard(getObjectLock());
  // Counting up keeps the cookie of a removed sink from being handed to the next one.
  ++lastCookie_;
  subobjectSinks_[lastCookie_] = {objectType, ComPtr<IDbAdviseSink>(sink)};
  *cookie = lastCookie_;
  return S_OK;
}

HRESULT TransactPropsObject::unadviseSubobjectSink(int cookie) {
  if (cookie == 0) return E_INVALIDARG;
  // Declared before the guard and so destroyed after it: if this is the last reference, the sink
  // goes away with this guard already released.
  ComPtr<IDbAdviseSink> removed;
  const CLockGuard guard(getObjectLock());
  const auto entry = subobjectSinks_.find(cookie);
  if (entry == subobjectSinks_.end()) return MAPI_E_NOT_FOUND;
  removed = std::move(entry->second.sink);
  subobjectSinks_.erase(entry);
  return S_OK;
}

void TransactPropsObject::clearSubobjectSinks() {
  // Outlives the guard for the same reason, so the sinks are released after the unlock.
  std::map<int, SubobjectSink> removed;
  const CLockGuard guard(getObjectLock());
  removed.swap(subobjectSinks_);
}

void TransactPropsObject::dispatchSubobjectNotification(ULONG eventType, const Guid& subobjectId, int objectType) {
  if (eventType != kObjectCreated && eventType != kObjectDeleted && eventType != kObjectModified) {
    VESK_HERE("TransactPropsObject::dispatchSubobjectNotification")
        .raiseFormatted(E_INVALIDARG, "Invalid subobject table notification type: %08x", eventType);
  }
  // No row ids are passed on, so a recipient event sent through here ends without a delivery.
  doDispatchSubobjectNotification(eventType, subobjectId, objectType, {});
}

void TransactPropsObject::doDispatchSubobjectNotification(ULONG eventType, const Guid& subobjectId, int objectType,
                                                          const std::list<ULONG>& rowIds) {
  // Recipient changes get one notification per row; everything else, including a changed recipient
  // table, gets a single one.
  const bool perRow = objectType == otRecipient && eventType != kTableModified;
  // Recipient events name their rows: without a row there is nothing to tell.
  if (perRow && rowIds.empty()) return;

  SubobjectDelivery delivery;
  delivery.eventType = eventType;
  {
    const CLockGuard guard(getObjectLock());
    // The receivers are fixed at the time of the event: a sink removed while the delivery is held
    // back is still told, and one added later is not.
    for (const auto& entry : subobjectSinks_)
      if (entry.second.objectType == objectType) delivery.sinks.push_back(entry.second.sink);
    if (delivery.sinks.empty()) return;
    // Built now rather than at delivery, so the ids are those valid when the change happened.
    delivery.notifications = makeSubobjectNotifications(eventType, subobjectId, objectType, rowIds, perRow);
    // Inside a change scope the delivery waits in order of arrival, and the scope's destructor
    // sends it.
    if (changeScopes_ > 0) {
      heldDeliveries_.push_back(std::move(delivery));
      return;
    }
  }
  deliverSubobjectNotifications(delivery);
}

// Three recipient rows give an array of three notifications that share subobjectId and differ in
// the child id. All entries name this object as the parent.
MapiArrayHolder<_NOTIFICATION_ARRAY> TransactPropsObject::makeSubobjectNotifications(
    ULONG eventType, const Guid& subobjectId, int objectType, const std::list<ULONG>& rowIds, bool perRow) {
  const ULONG count = perRow ? static_cast<ULONG>(rowIds.size()) : 1;
  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  // The holder owns the array from here on, so an exception while the ids are filled in does not
  // leak it.
  MapiArrayHolder<_NOTIFICATION_ARRAY> array(alloc.freeBuffer);
  InternalMapiAlloc::allocNotificationArray(array.out(), count, alloc);
  const GUID storeGuid = getStoreIdRef().id;
  const EntryId parent =
      EntryId::fromComponents(storeGuid, static_cast<_ObjectType>(getObjectTypeCode()), getObjectIdRef().id);
  auto row = rowIds.begin();
  for (ULONG i = 0; i < count; ++i) {
    NOTIFICATION& notification = array->notifications[i];
    std::memset(&notification, 0, sizeof notification);
    notification.ulEventType = eventType;
    OBJECT_NOTIFICATION& object = notification.info.obj;
    object.ulObjType = objectTypeToMapiType(static_cast<std::uint32_t>(objectType));
    EntryId entry;
    if (objectType == otRecipient) {
      // A changed recipient table names no single row, so its entry id carries child id 0.
      const ULONG childId = perRow ? *row++ : 0;
      entry.setComponents(storeGuid, otRecipient, subobjectId, &childId);
    } else {
      entry.setComponents(storeGuid, static_cast<_ObjectType>(objectType), subobjectId);
    }
    InternalMapiAlloc::copyEntryId(entry.data(), entry.size(), &object.lpEntryID, &object.cbEntryID,
                                   array->notifications, alloc);
    InternalMapiAlloc::copyEntryId(parent.data(), parent.size(), &object.lpParentID, &object.cbParentID,
                                   array->notifications, alloc);
  }
  return array;
}

// Calls the sinks in turn with the same array. A failing sink is logged and does not keep the
// others from being told.
void TransactPropsObject::deliverSubobjectNotifications(const SubobjectDelivery& delivery) noexcept {
  for (const ComPtr<IDbAdviseSink>& sink : delivery.sinks) {
    const HRESULT notified = sink->OnNotify(delivery.notifications.get());
    const boost::shared_ptr<ILogger>& logger = getLogger();
    if (FAILED(notified) && logger) {
      // The method is noexcept, so an exception escaping from formatting or logging would end the
      // process.
      try {
        logger->log(logSeverity::error, logFacility::database, kFile, __LINE__,
                    "TransactPropsObject::doDispatchSubobjectNotification",
                    safeFormat(L"subobject onNotify call returned error, notification type=%08x", delivery.eventType),
                    notified);
      } catch (const std::exception&) {
        // A failed log line leaves the other sinks to be told.
      }
    }
  }
}

// Takes the object lock for the whole life of the scope. Dispatching inside the scope locks it
// again on the same thread, so the lock has to be recursive.
TransactPropsObject::SubobjectChangeScope::SubobjectChangeScope(TransactPropsObject& props) : props_(props) {
  props_.getObjectLock().lock();
  ++props_.changeScopes_;
}

// Only the outermost scope sends: with two nested scopes the count goes from 2 to 1 and nothing
// happens, then to 0 and the held list is taken. The list is swapped out under the lock and
// delivered after the unlock. This also happens when the scope is left by an exception.
TransactPropsObject::SubobjectChangeScope::~SubobjectChangeScope() {
  std::vector<SubobjectDelivery> deliveries;
  if (--props_.changeScopes_ == 0) deliveries.swap(props_.heldDeliveries_);
  props_.getObjectLock().unlock();
  for (const SubobjectDelivery& delivery : deliveries) props_.deliverSubobjectNotifications(delivery);
}

// ---- Hooks of the message and attachment kinds

void TransactPropsObject::onAttachStorageCreated() {}
// These hooks are empty so that a kind of object with nothing to do at that point needs no code of
// its own.
void TransactPropsObject::onAttachmentChange(bool) {}
void TransactPropsObject::touchLastModificationTime() {}
void TransactPropsObject::consolidateBodiesInNewTransaction() {}
void TransactPropsObject::processDisplayAddressesInEmbeddedMessage() {}
// Runs after committedVersion_ has been set, on loading an existing object and after a save, but
// not when an abort steps back.
void TransactPropsObject::onVersionReset() {}
bool TransactPropsObject::areRecipientsChanged() { return false; }
void TransactPropsObject::processDisplayAddresses(DbTransaction&) {}
void TransactPropsObject::processMessageSize(DbTransaction&) {}
// With this default, setSubmitFlags still makes the shadow version but changes no flag.
void TransactPropsObject::updateFlags(DbTransaction&, ULONG, ULONG) {}
