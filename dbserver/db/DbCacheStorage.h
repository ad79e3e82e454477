#pragma once
// DbCache::Storage: the object and property cache as one database transaction sees it,
// a transaction-local level over one shared level (MainStorage).
//
// Reads look in the local level first, then in the shared one, and never hold both
// locks. Changes go either copy-on-write (the record is copied into the local level, or
// created there, and changed there: others see it once the transaction commits) or in
// place (the record is changed where it is found: in the shared level at once for all).
// Commit moves the changed local records into the shared level under the transaction's
// new id; rollback empties the local level. Locks are always taken local before shared.
//
// A value that a transaction read from the database is stored in place only when no
// newer commit touched the record: the Storage's sequence number must not be lower than
// the record's. While the cache is disabled for the process every operation answers
// nothing-cached, unless the shared level keeps on.

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <vector>

#include "dbserver/db/DbCacheMainStorage.h"

class DbTransaction;

namespace DbCache {

// Where a change goes when its record is found only in the shared level (or nowhere):
//   InPlace                       changed in the shared level; created there
//   CopyToLocal                   copied into the local level; created there
//   CopyToLocalUnlessFullyLoaded  copied unless fully loaded (then changed in place);
//                                 created in the local level
// A record found in the local level is always changed there.
enum class WritePlacement : std::int32_t { InPlace = 0, CopyToLocal = 1, CopyToLocalUnlessFullyLoaded = 2 };

// Where a lookup for a change found its record; the caller's holder then holds that
// level's exclusive lock.
enum FoundIn : int { kFoundNowhere = 0, kFoundInMain = 1, kFoundInLocal = 2 };

class Storage : public AbstractStorage {
 public:
  // Over a shared level (E_INVALIDARG without one), with the transaction's id.
  Storage(boost::shared_ptr<MainStorage> mainStorage, SequenceNumber commitSequence);
  // Over a private shared level of its own with the limit, logger and keep-on flag.
  Storage(ULONG sizeLimit, boost::shared_ptr<ILogger> logger, bool ignoreDisabledSetting,
          SequenceNumber commitSequence);
  // Discards the local level without committing it.
  ~Storage() override;

  const boost::shared_ptr<MainStorage>& getMainStorage() const noexcept { return mainStorage; }
  SequenceNumber getCommitSequence() const noexcept { return commitSequence.load(); }

  // ---- Reads

  // The target answers: STATE_VALUE (or STATE_OUT_OF_MEMORY), STATE_NOT_FOUND when the
  // property does not exist, STATE_EMPTY on a miss. The instance index counts only for a
  // tag with both MV_FLAG and MV_INSTANCE.
  void getPropertyValue(void* allocationParent, ObjectVersion objectVersion, ULONG tag, ULONG instanceIndex,
                        bool truncate, PropTransferFormat& target, bool skipDeleted);
  // Appends the answers for the ids to `out`; true when every id was answered.
  bool getPropertyValueList(void* allocationParent, bool stopOnFirstMiss, ObjectVersion objectVersion,
                            const std::vector<USHORT>& propIds, bool truncate, std::vector<PropTransferFormat>& out,
                            bool skipDeleted);
  bool getVisibleObjectParent(const Guid& objectId, Guid& parentId, bool skipSoftDeleted);
  // 0 with the version and unread state of the visible object under the expected parent,
  // else 2.
  int getVisibleObjectVersionFromId(const Guid& objectId, const Guid& expectedParentId, bool skipSoftDeleted,
                                    ObjectVersion& objectVersion, bool& unread);
  bool isObjectInCache(ObjectVersion objectVersion, bool acceptNotLoaded);
  ObjectState getCachedObjectState(ObjectVersion objectVersion);

  // ---- Loading from the database
  //
  // A loaded record is fully loaded: each property of the object version has an entry,
  // with its value or as existing without a cached value. Loads go into this
  // transaction's local level, whose commit (read-only ones included) publishes them, so
  // that rows of a snapshot, or of a write that rolls back, never reach the shared level
  // directly. Loader failures (engine errors, "Got null in SID query", a null id) raise
  // and leave the record in the state it had.

  // The object's state and the tags of the properties whose row flags masked with
  // flagsMask equal flagsValue. With loadIfNeeded an object version not fully loaded is
  // first loaded without values (with its SID when loadSid). While disabled:
  // OBJECT_NOT_LOADED and no tags.
  ObjectState getCachedPropTags(DbTransaction& transaction, ObjectVersion objectVersion, USHORT flagsValue,
                                USHORT flagsMask, bool loadIfNeeded, bool loadSid, std::vector<ULONG>& tags);
  // Loads the object version (with values or descriptions only; with its SID and visible
  // information when asked) unless it is fully loaded already; forceReload loads a fresh
  // local copy in any case. True when something was loaded; false while disabled.
  bool lockingInitObjectFromDatabase(DbTransaction& transaction, ObjectVersion objectVersion,
                                     bool withSidAndVisibleInfo, bool loadValues, bool forceReload);

  // ---- Changes

  // A copy of the cached source for the shadow version, in the local level.
  void copyCachedObject(ObjectVersion objectVersion, ObjectVersion newObjectVersion);
  // Ignored when the tag's property id is not the value's.
  void setPropertyValue(ObjectVersion objectVersion, ULONG tag, const PropTransferFormat& value, bool toLocal);
  // Values of type PT_NULL or PT_ERROR are left out; `complete` marks the object fully
  // loaded. No sequence rule.
  void setPropertyValues(ObjectVersion objectVersion, const std::vector<PropTransferFormat>& values, bool complete,
                         bool toLocal);
  // True with the cached version of the visible object, whose parent becomes parentId.
  bool setVisibleObjectParent(const Guid& objectId, const Guid& parentId, ObjectVersion& objectVersion);
  // Makes the object version the visible one of the id; any other version loses the role.
  void setVisibleObjectAdditionalInfo(ObjectVersion objectVersion, const Guid& objectId, bool unread, bool softDeleted,
                                      const Guid& parentId, bool hasParentId);
  void setVisibleObjectMessageFlags(ObjectVersion objectVersion, const Guid& objectId, ULONG messageFlags,
                                    bool clientChange);
  // Clears the change flags (clearAll: drops the properties marked deleted, zeroes the
  // other flags) and resets or drops the change counter. True when a cached record was
  // found.
  bool clearPropertyFlags(ObjectVersion objectVersion, const Guid& objectId, bool clearAll, bool dropChangeCounter);
  // markDeleted keeps the values and marks the entry deleted; otherwise the property
  // becomes not existing.
  void deletePropertyValue(ObjectVersion objectVersion, USHORT propId, bool markDeleted);

  // ---- Invalidations, in place

  // True when a record of the version was found.
  bool invalidateObject(ObjectVersion objectVersion);
  void invalidateObjectById(const Guid& objectId);
  // softDelete marks a visible record soft-deleted (copy-on-write); otherwise invalidates.
  void deleteObject(ObjectVersion objectVersion, bool softDelete);
  // The value is forgotten but the property is still known to exist.
  void invalidateValueOfProperty(ObjectVersion objectVersion, USHORT propId);
  void invalidateValuesOfProperties(ObjectVersion objectVersion, ULONG count, const USHORT* propIds);
  // The property is forgotten; the object becomes partly loaded.
  void invalidatePropertyValue(ObjectVersion objectVersion, USHORT propId);
  void invalidatePropertyValues(ObjectVersion objectVersion, ULONG count, const USHORT* propIds);

  // ---- End of a transaction

  // Moves the changed local records into the shared level under the new number, which
  // becomes the Storage's, and empties the local level. The in-place invalidations of the
  // transaction are then made again on the shared level, each leaving its record (a
  // not-loaded one when the version was not cached) with the new number: between the
  // first invalidation and the database commit a reader may have cached the old values,
  // and older readers must not put them back.
  void commitToMainCache(SequenceNumber newSequence);
  void rollbackLocalChanges();

  // Whether clearing changed anything.
  static bool clearObjectFlags(ObjectCacheRecord& record, bool clearAll, bool dropChangeCounter);

 private:
  // The shared level, which must be given (E_INVALIDARG).
  static const MainStorage& requireMain(const boost::shared_ptr<MainStorage>& mainStorage);
  Storage(const MainStorage& checked, const boost::shared_ptr<MainStorage>& mainStorage, SequenceNumber commitSequence);
  void makeLocalLevel(bool logInitialization);

  // Look-ups for reading: the holder ends with the shared lock of the level looked at last.
  ObjectCacheRecordPtr findObjectForRead(ObjectVersion objectVersion, CacheMapLock& lock, bool& inMain) const;
  ObjectCacheRecordPtr findVisibleObjectForRead(const Guid& objectId, bool skipSoftDeleted, CacheMapLock& lock,
                                                bool& inMain) const;
  // Look-ups for a change: the holder ends with the exclusive lock of the record's level.
  FoundIn findObjectForWrite(ObjectVersion objectVersion, bool create, WritePlacement placement, CacheMapLock& lock,
                             ObjectCacheRecordPtr& record);
  FoundIn findVisibleObjectForWrite(const Guid& objectId, bool copy, CacheMapLock& lock, ObjectCacheRecordPtr& record);
  // Moves a record of the shared level to the front, if it is still there.
  void moveToFront(ObjectVersion objectVersion);

  // The loaders run under the exclusive lock of the record's level.
  void loadPropertyValues(DbTransaction& transaction, ObjectVersion objectVersion, ObjectCacheRecord& record,
                          bool withSid);
  void loadPropertyDescriptions(DbTransaction& transaction, ObjectVersion objectVersion, ObjectCacheRecord& record,
                                bool withSid);
  static void loadElementSid(DbTransaction& transaction, ObjectVersion objectVersion, ObjectCacheRecord& record);
  static void loadVisibleObjectInfo(DbTransaction& transaction, CacheMapLock& container, ObjectVersion objectVersion,
                                    const ObjectCacheRecordPtr& record);

  static void invalidateRecord(CacheMapLock& lock, FoundIn where, const ObjectCacheRecordPtr& record);
  static bool invalidateValue(ObjectCacheRecord& record, USHORT propId);
  // Removes the entries, from the last id to the first.
  void forgetProperties(ObjectVersion objectVersion, ULONG count, const USHORT* propIds);

  // An invalidation made in place, to be made again at commit.
  struct InPlaceInvalidation {
    enum Kind { Object, ObjectById, Values, Properties } kind;
    ObjectVersion objectVersion;
    Guid objectId;
    std::vector<USHORT> propIds;
  };
  void rememberInPlace(FoundIn where, InPlaceInvalidation invalidation);
  void repeatInPlaceInvalidations(SequenceNumber newSequence);

  boost::shared_ptr<MainStorage> mainStorage;
  std::atomic<SequenceNumber> commitSequence;
  // Used only by the transaction's own thread.
  std::vector<InPlaceInvalidation> inPlaceInvalidations;
};

// A Storage over a private shared level for a client connection's store values: true when
// it has its shared level.
bool createSpecialStorage(ULONG sizeLimit, boost::shared_ptr<ILogger> logger, bool ignoreDisabledSetting,
                          SequenceNumber commitSequence, boost::shared_ptr<Storage>& out);

}  // namespace DbCache
