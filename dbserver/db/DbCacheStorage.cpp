/*
 * Caches object properties in two levels: a local one (objectMap) that collects the changes of a
 * running transaction, and the level of a MainStorage that several storages can use. Reads ask the
 * local level first and then the shared one; writes copy a record into the local level or change
 * the shared record in place. commitToMainCache hands the local level over under a new sequence
 * number, and rollbackLocalChanges drops it. Where a look-up for writing needs both locks, it
 * takes the local one first. In-place invalidations act at once and are repeated after the commit.
 */
#include "dbserver/db/DbCacheStorage.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <optional>
#include <utility>

#include "common/ErrorLocation.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace DbCache {
namespace {

constexpr ULONG kMessageFlagsTag = 0x0E070003;   // PR_MESSAGE_FLAGS
constexpr ULONG kMessageFlagRead = 0x1;          // MSGFLAG_READ
constexpr ULONG kObjectChangedTag = 0xAF260014;  // PR_NAMED_OBJECT_CHANGED_64
// The upper half of the tag above, under which the counter is stored in a record's properties; the
// two must change together.
constexpr USHORT kObjectChangedId = 0xAF26;

// Properties are keyed by id alone, so the type half of a tag plays no part in finding an entry:
// 0x0E070003 gives 0x0E07.
USHORT propIdOf(ULONG tag) noexcept { return static_cast<USHORT>(PROP_ID(tag)); }

// The number as one property value of its tag, flags as given.
PropTransferFormat numberValue(ULONG tag, std::int64_t number, USHORT rowFlags) {
  PropTransferFormat value;
  value.setNumeric(nullptr, tag, number, false, rowFlags);
  return value;
}

}  // namespace

// ---- Construction

const MainStorage& Storage::requireMain(const boost::shared_ptr<MainStorage>& mainStorage) {
  if (!mainStorage) VESK_HERE("DbCache::Storage::Storage").raise(E_INVALIDARG);
  return *mainStorage;
}

// requireMain runs while the arguments of the delegated constructor are evaluated, so a null
// pointer raises E_INVALIDARG before the base class reads the logger, limit and flag through it.
Storage::Storage(boost::shared_ptr<MainStorage> main, SequenceNumber sequence)
    : Storage(requireMain(main), main, sequence) {}

Storage::Storage(const MainStorage& checked, const boost::shared_ptr<MainStorage>& main, SequenceNumber sequence)
    : AbstractStorage(checked.logger, checked.sizeLimit, checked.ignoreDisabledSetting),
      mainStorage(main),
      commitSequence(sequence) {
  makeLocalLevel(true);
}

// Makes a MainStorage of its own instead of joining an existing one. The base is initialised
// before the members, so log is still intact there and is moved away only afterwards.
Storage::Storage(ULONG limit, boost::shared_ptr<ILogger> log, bool ignoreDisabled, SequenceNumber sequence)
    : AbstractStorage(log, limit, ignoreDisabled),
      mainStorage(boost::make_shared<MainStorage>(limit, std::move(log), ignoreDisabled)),
      commitSequence(sequence) {
  makeLocalLevel(false);
}

Storage::~Storage() = default;

// A storage constructed while caching is disabled gets no local level. objectMap then stays null,
// which is why later code tests it separately from isDisabled().
void Storage::makeLocalLevel(bool logInitialization) {
  if (isDisabled()) {
    logText(__LINE__, "DbCache::Storage::Storage", L"Caching disabled in registry.");
    return;
  }
  objectMap = boost::make_shared<ObjectCacheMapWrapper>();
  if (logInitialization) logText(__LINE__, "DbCache::Storage::Storage", L"Local cache initialization.");
}

bool createSpecialStorage(ULONG sizeLimit, boost::shared_ptr<ILogger> logger, bool ignoreDisabledSetting,
                          SequenceNumber commitSequence, boost::shared_ptr<Storage>& out) {
  out = boost::make_shared<Storage>(sizeLimit, std::move(logger), ignoreDisabledSetting, commitSequence);
  return out->getMainStorage() != nullptr;
}

// ---- Look-ups

ObjectCacheRecordPtr Storage::findObjectForRead(ObjectVersion objectVersion, CacheMapLock& lock, bool& inMain) const {
  // The local level comes first so that a transaction sees its own changes. Its lock is released
  // before the shared level's is taken, so a read does not hold both. On return lock still covers
  // the level searched last, and the record may be read only while it does. inMain names that
  // level and is true on a complete miss as well.
  inMain = false;
  if (objectMap) {
    lock.lockShared(objectMap);
    if (ObjectCacheRecordPtr record = objectMap->find(objectVersion)) return record;
    lock.release();
  }
  inMain = true;
  lock.lockShared(mainStorage->objectMap);
  return lock->find(objectVersion);
}

ObjectCacheRecordPtr Storage::findVisibleObjectForRead(const Guid& objectId, bool skipSoftDeleted, CacheMapLock& lock,
                                                       bool& inMain) const {
  // A soft-deleted record that is skipped ends the search: it hides the shared level's.
  const auto unlessSkipped = [skipSoftDeleted](ObjectCacheRecordPtr record) {
    return record && skipSoftDeleted && record->softDeleted ? ObjectCacheRecordPtr() : record;
  };
  inMain = false;
  if (objectMap) {
    lock.lockShared(objectMap);
    if (ObjectCacheRecordPtr record = objectMap->findVisible(objectId)) return unlessSkipped(std::move(record));
    lock.release();
  }
  inMain = true;
  lock.lockShared(mainStorage->objectMap);
  return unlessSkipped(lock->findVisible(objectId));
}

// Finds or creates the record to change and returns with lock holding its level exclusively. A
// local record wins whatever the placement says; placement matters only for a record of the shared
// level or a new one. With kFoundNowhere, record is null and lock holds nothing.
FoundIn Storage::findObjectForWrite(ObjectVersion objectVersion, bool create, WritePlacement placement,
                                    CacheMapLock& lock, ObjectCacheRecordPtr& record) {
  // Callers may pass a lock still held from an earlier look-up. Without this release the thread
  // could wait for itself when it asks for the same level below.
  lock.release();
  record.reset();
  CacheMapLock localLock;
  if (objectMap) {
    localLock.lockExclusive(objectMap);
    if ((record = objectMap->find(objectVersion))) {
      lock.swap(localLock);
      return kFoundInLocal;
    }
  }
  const ObjectCacheMapPtr& main = mainStorage->objectMap;
  // The local lock is kept while the shared one is taken, so no other thread can add this version
  // locally between the miss above and the insert below.
  CacheMapLock mainLock;
  mainLock.lockExclusive(main);
  if (const ObjectCacheRecordPtr held = main->find(objectVersion)) {
    // Without a local level there is nowhere to copy to, and the shared record is changed in
    // place. CopyToLocalUnlessFullyLoaded copies a record that is partly loaded or not loaded, but
    // leaves a fully loaded one where it is.
    const bool copy =
        objectMap &&
        (placement == WritePlacement::CopyToLocal ||
         (placement == WritePlacement::CopyToLocalUnlessFullyLoaded && held->state != OBJECT_LOADED_FULLY));
    if (copy) {
      // Copied while the shared level is still locked, so the source cannot change halfway. The
      // copy starts with isDirty false; setting it after a change is up to the caller.
      record = boost::make_shared<ObjectCacheRecord>(*held);
      objectMap->insert(record);
      mainLock.release();
      lock.swap(localLock);
      return kFoundInLocal;
    }
    localLock.release();
    record = held;
    lock.swap(mainLock);
    return kFoundInMain;
  }
  // A record is created only if there is a local level, even for InPlace, which would put it in
  // the shared one. Both local holders release their locks on this return.
  if (!create || !objectMap) return kFoundNowhere;
  record = boost::make_shared<ObjectCacheRecord>(objectVersion, commitSequence.load());
  if (placement == WritePlacement::InPlace) {
    // Readers create records here too: the level is held to its limit as they do, with the
    // new record first so that it is not the one trimmed.
    main->insert(record);
    main->moveToFront(objectVersion);
    mainStorage->shrinkCacheIfTooBig(*main);
    localLock.release();
    lock.swap(mainLock);
    return kFoundInMain;
  }
  objectMap->insert(record);
  mainLock.release();
  lock.swap(localLock);
  return kFoundInLocal;
}

// The counterpart of findObjectForWrite for a visible id, with the same lock order and the same
// state on return. It creates nothing: an id missing from both levels gives kFoundNowhere.
FoundIn Storage::findVisibleObjectForWrite(const Guid& objectId, bool copy, CacheMapLock& lock,
                                           ObjectCacheRecordPtr& record) {
  lock.release();
  record.reset();
  CacheMapLock localLock;
  if (objectMap) {
    localLock.lockExclusive(objectMap);
    if ((record = objectMap->findVisible(objectId))) {
      lock.swap(localLock);
      return kFoundInLocal;
    }
  }
  CacheMapLock mainLock;
  mainLock.lockExclusive(mainStorage->objectMap);
  const ObjectCacheRecordPtr held = mainStorage->objectMap->findVisible(objectId);
  if (!held) return kFoundNowhere;
  // A copy asked for without a local level falls through to the shared record, so callers must
  // check the returned place before they set isDirty.
  if (copy && objectMap) {
    auto local = boost::make_shared<ObjectCacheRecord>(*held);
    // The local level may hold this version already, without its visible information.
    if (!objectMap->insert(local)) return kFoundNowhere;
    record = std::move(local);
    mainLock.release();
    lock.swap(localLock);
    return kFoundInLocal;
  }
  localLock.release();
  record = held;
  lock.swap(mainLock);
  return kFoundInMain;
}

// Takes the shared level's lock exclusively, so the caller must have given up its own shared hold
// first. The reads below do that by closing a block before the call.
void Storage::moveToFront(ObjectVersion objectVersion) {
  CacheMapLock lock;
  lock.lockExclusive(mainStorage->objectMap);
  lock->moveToFront(objectVersion);
}

// ---- Reads

void Storage::getPropertyValue(void* allocationParent, ObjectVersion objectVersion, ULONG tag, ULONG instanceIndex,
                               bool truncate, PropTransferFormat& target, bool skipDeleted) {
  static constexpr const char* kFunction = "DbCache::Storage::getPropertyValue";
  // The answer lies in target.state. A target left empty is a miss that the caller has to load,
  // and STATE_NOT_FOUND means the property is known not to exist.
  target.reset();
  if (isDisabled()) return;
  const ULONG propId = PROP_ID(tag);
  logText(__LINE__, kFunction, L"getPropertyValue ov=%ld, pi=%04x", objectVersion, propId);
  bool inMain = false;
  {
    // The lock ends with this block, because moveToFront after it needs the same level
    // exclusively.
    CacheMapLock lock;
    const ObjectCacheRecordPtr record = findObjectForRead(objectVersion, lock, inMain);
    if (!record) {
      logText(__LINE__, kFunction, L"getPropertyValues ov=%ld, a, pi=%04x: MISS [OBJECT_NOT_FOUND]", objectVersion,
              propId);
      return;
    }
    const auto entry = record->properties.find(propIdOf(tag));
    if (entry == record->properties.end()) {
      // A fully loaded record lists what the object has, so a missing entry proves that the
      // property does not exist. In a partly loaded one it only means that nothing is cached yet.
      if (record->state == OBJECT_LOADED_FULLY) {
        logText(__LINE__, kFunction, L"getPropertyValue ov=%ld, pi=%04x: PROPERTY_NOT_EXIST [OBJECT_LOADED_FULLY]",
                objectVersion, propId);
        target.setNotFound(tag);
      } else {
        logText(__LINE__, kFunction, L"getPropertyValue ov=%ld, pi=%04x: MISS [OBJECT_LOADED_PARTLY]", objectVersion,
                propId);
      }
    } else {
      // One instance is wanted only if both bits are set: type 0x3003 asks for a single long at
      // instanceIndex, while 0x1003 asks for the whole multi-value. For the latter the index is
      // ignored and logged as 0.
      const bool instance = (PROP_TYPE(tag) & (MV_FLAG | MV_INSTANCE)) == (MV_FLAG | MV_INSTANCE);
      const ULONG mvi = instance ? instanceIndex : 0;
      const PropertyState state =
          entry->second.toPropTransferFormat(allocationParent, skipDeleted, truncate,
                                             instance ? std::optional<ULONG>(instanceIndex) : std::nullopt, target);
      if (state == PROPERTY_ABSENT) {
        logText(__LINE__, kFunction,
                L"getPropertyValue ov=%ld, pi=%04x, mvi=%u: PROPERTY_INSTANCE MISS [OBJECT_LOADED_PARTLY]",
                objectVersion, propId, mvi);
        // Leaves target empty, so the caller sees a miss and the record is not moved to the front
        // below.
        target.reset();
      } else if (state == PROPERTY_NOT_EXIST) {
        logText(__LINE__, kFunction,
                L"getPropertyValue ov=%ld, pi=%04x, mvi=%u: PROPERTY INSTANCE NOT EXIST [OBJECT_LOADED_FULLY]",
                objectVersion, propId, mvi);
        target.setNotFound(tag);
      }
    }
  }
  // Only a read that was answered counts as a use of the shared record; a miss leaves its place
  // unchanged.
  if (inMain && target.state != PropTransferFormat::STATE_EMPTY) moveToFront(objectVersion);
}

// Appends the answers to out in the order of propIds, without clearing it first. A miss adds
// nothing, so after one the positions in out no longer match propIds and values must be matched by
// their tag. The result is false after a miss, but the answers found so far remain in out. An
// empty list also gives false.
bool Storage::getPropertyValueList(void* allocationParent, bool stopOnFirstMiss, ObjectVersion objectVersion,
                                   const std::vector<USHORT>& propIds, bool truncate,
                                   std::vector<PropTransferFormat>& out, bool skipDeleted) {
  static constexpr const char* kFunction = "DbCache::Storage::getPropertyValueList";
  if (propIds.empty() || isDisabled()) return false;
  logText(__LINE__, kFunction, L"getPropertyValue ov=%ld, asked props count %d", objectVersion, propIds.size());
  bool inMain = false;
  bool answered = true;
  {
    CacheMapLock lock;
    const ObjectCacheRecordPtr record = findObjectForRead(objectVersion, lock, inMain);
    if (!record) {
      logText(__LINE__, kFunction, L"getPropertyValues ov=%ld, asked props count %d: MISS [OBJECT_NOT_FOUND]",
              objectVersion, propIds.size());
      return false;
    }
    const bool logging = isLogEnabled();
    std::wstring notes;
    // The text is built only when logging is on, since this runs for each property while the level
    // is locked.
    const auto note = [&](USHORT propId, const wchar_t* what) {
      if (logging) notes += safeFormat(L" %4x=%s", propId, what);
    };
    for (const USHORT propId : propIds) {
      const auto entry = record->properties.find(propId);
      if (entry == record->properties.end()) {
        if (record->state == OBJECT_LOADED_FULLY) {
          PropTransferFormat& value = out.emplace_back();
          // Only ids were asked for, so the tag carries type 0: id 0x6001 gives 0x60010000.
          value.setNotFound(PROP_TAG(0, propId));
          note(propId, L"PROPERTY_NOT_EXIST");
          continue;
        }
        note(propId, L"MISS");
        answered = false;
        if (stopOnFirstMiss) break;
        continue;
      }
      PropTransferFormat value;
      const PropertyState state =
          entry->second.toPropTransferFormat(allocationParent, skipDeleted, truncate, std::nullopt, value);
      if (state == PROPERTY_ABSENT) {
        note(propId, L"MISS");
        answered = false;
        if (stopOnFirstMiss) break;
        value.reset();
      } else if (state == PROPERTY_NOT_EXIST) {
        note(propId, L"PROPERTY_NOT_EXIST");
        value.setNotFound(PROP_TAG(0, propId));
      } else {
        note(propId, L"PROPERTY_FOUND");
      }
      // A value in another state, such as one just reset after a miss, is not handed out and makes
      // the whole answer incomplete.
      if (value.state == PropTransferFormat::STATE_VALUE || value.state == PropTransferFormat::STATE_NOT_FOUND) {
        out.push_back(value);
      } else {
        answered = false;
        if (stopOnFirstMiss) break;
      }
    }
    if (logging) {
      writeLog(__LINE__, kFunction,
               safeFormat(L"getPropertyValues ov=%ld, [%s], prop results :%s", objectVersion,
                          objectStateToString(record->state), notes));
    }
  }
  // Unlike getPropertyValue, this counts finding the record as a use, even if some of its
  // properties were missed or the loop stopped early.
  if (inMain) moveToFront(objectVersion);
  return answered;
}

bool Storage::getVisibleObjectParent(const Guid& objectId, Guid& parentId, bool skipSoftDeleted) {
  if (isDisabled()) return false;
  if (isLogEnabled()) {
    writeLog(__LINE__, "DbCache::Storage::getVisibleObjectParent",
             safeFormat(L"getting parent of object id=%s", objectId.toWString()));
  }
  CacheMapLock lock;
  bool inMain = false;
  const ObjectCacheRecordPtr record = findVisibleObjectForRead(objectId, skipSoftDeleted, lock, inMain);
  // A record without a known parent counts as a miss, and parentId is then left untouched.
  if (!record || !record->isVisible || !record->hasParentId) return false;
  parentId = record->parentId;
  return true;
}

// Returns 0 if the visible object is cached under the expected parent, and 2 otherwise, which
// includes a disabled cache and an unknown or different parent. objectVersion and unread are
// written only with 0.
int Storage::getVisibleObjectVersionFromId(const Guid& objectId, const Guid& expectedParentId, bool skipSoftDeleted,
                                           ObjectVersion& objectVersion, bool& unread) {
  if (isDisabled()) return 2;
  if (isLogEnabled()) {
    writeLog(__LINE__, "DbCache::Storage::getVisibleObjectVersionFromId",
             safeFormat(L"getObjectVersionFromId id=%s", objectId.toWString()));
  }
  bool inMain = false;
  ObjectVersion found = 0;
  int result = 2;
  {
    CacheMapLock lock;
    const ObjectCacheRecordPtr record = findVisibleObjectForRead(objectId, skipSoftDeleted, lock, inMain);
    if (!record) return 2;
    found = record->objectVersion;
    if (record->hasParentId && record->parentId == expectedParentId) {
      objectVersion = found;
      unread = record->unread;
      result = 0;
    }
  }
  // The version was copied out because the record must not be read once its lock is gone. The move
  // also happens when the parent did not match.
  if (inMain) moveToFront(found);
  return result;
}

bool Storage::isObjectInCache(ObjectVersion objectVersion, bool acceptNotLoaded) {
  if (isDisabled()) return false;
  static constexpr const char* kFunction = "DbCache::Storage::isObjectInCache";
  logText(__LINE__, kFunction, L"checking presence of object ov=%ld", objectVersion);
  CacheMapLock lock;
  bool inMain = false;
  const ObjectCacheRecordPtr record = findObjectForRead(objectVersion, lock, inMain);
  const ObjectState state = record ? record->state : OBJECT_NOT_LOADED;
  logText(__LINE__, kFunction, L"isObjectInCache ov=%ld: %s", objectVersion, objectStateToString(state));
  // An invalidated record stays in its level as OBJECT_NOT_LOADED, so a record being there does
  // not mean it has data; acceptNotLoaded lets such a one count.
  return record && (acceptNotLoaded || state != OBJECT_NOT_LOADED);
}

ObjectState Storage::getCachedObjectState(ObjectVersion objectVersion) {
  if (isDisabled()) return OBJECT_NOT_LOADED;
  logText(__LINE__, "DbCache::Storage::getCachedObjectState", L"getCachedObjectState of object ov=%ld", objectVersion);
  CacheMapLock lock;
  bool inMain = false;
  const ObjectCacheRecordPtr record = findObjectForRead(objectVersion, lock, inMain);
  // OBJECT_NOT_LOADED therefore stands for two cases: no record at all, and one that was emptied.
  return record ? record->state : OBJECT_NOT_LOADED;
}

// ---- Changes

void Storage::copyCachedObject(ObjectVersion objectVersion, ObjectVersion newObjectVersion) {
  if (isDisabled()) return;
  logText(__LINE__, "DbCache::Storage::copyCachedObject", L"copyCachedObject of object ov=%ld to new ov=%ld",
          objectVersion, newObjectVersion);
  // Declared outside the block so that the source's lock is gone before the local level is locked
  // exclusively. The source may lie in that same level, and its shared hold would block the second
  // lock.
  ObjectCacheRecordPtr copy;
  {
    CacheMapLock lock;
    bool inMain = false;
    const ObjectCacheRecordPtr source = findObjectForRead(objectVersion, lock, inMain);
    if (!source || source->state == OBJECT_NOT_LOADED) return;
    if (!objectMap) return;
    copy = boost::make_shared<ObjectCacheRecord>(*source);
  }
  // The copy is adjusted before it enters the map, where other threads could find it. It gives up
  // the visible role, which stays with the source version, and takes this storage's current
  // sequence number.
  copy->objectVersion = newObjectVersion;
  copy->isVisible = false;
  copy->isDirty = true;
  copy->commitSequence = commitSequence.load();
  CacheMapLock lock;
  lock.lockExclusive(objectMap);
  objectMap->insert(copy);
}

// Replaces the whole entry for the tag's id. With toLocal the change goes to the local level;
// without it a record of the shared level is updated in place, though a record that is already
// local is changed there in both cases. In the second mode a storage at sequence 4 does not write
// into a record committed at 5.
void Storage::setPropertyValue(ObjectVersion objectVersion, ULONG tag, const PropTransferFormat& value, bool toLocal) {
  if (isDisabled()) return;
  logText(__LINE__, "DbCache::Storage::setPropertyValue", L"setPropertyValue ov=%ld, pt=%08x, values=%u", objectVersion,
          tag, value.getValueCount());
  // Only the ids are compared, so a value whose type differs from the tag is still stored.
  if (PROP_ID(tag) != PROP_ID(value.tag)) return;
  CacheMapLock lock;
  ObjectCacheRecordPtr record;
  const FoundIn where = findObjectForWrite(
      objectVersion, true, toLocal ? WritePlacement::CopyToLocal : WritePlacement::InPlace, lock, record);
  if (where == kFoundNowhere) return;
  // A value read before a newer commit of the record is not cached.
  if (!toLocal && commitSequence.load() < record->commitSequence) return;
  record->properties[propIdOf(tag)] = PropertyEntry::fromPropTransferFormat(value);
  // One value cannot make a record complete, so an empty record rises to partly loaded, and a
  // fully loaded one keeps its state.
  if (record->state == OBJECT_NOT_LOADED) record->state = OBJECT_LOADED_PARTLY;
  if (where == kFoundInLocal) {
    record->isDirty = true;
  } else {
    // The shared level is already locked through lock here. Storage::moveToFront would request
    // that lock again and must not be used at this point.
    lock->moveToFront(objectVersion);
  }
}

// Stores several values under a single lock. With complete the record becomes fully loaded, and
// from then on an id without an entry is answered as not existing, so values must then cover the
// whole object.
void Storage::setPropertyValues(ObjectVersion objectVersion, const std::vector<PropTransferFormat>& values,
                                bool complete, bool toLocal) {
  if (isDisabled()) return;
  logText(__LINE__, "DbCache::Storage::setPropertyValues", L"setPropertyValues ov=%ld, values=%u", objectVersion,
          values.size());
  CacheMapLock lock;
  ObjectCacheRecordPtr record;
  const FoundIn where = findObjectForWrite(
      objectVersion, true, toLocal ? WritePlacement::CopyToLocal : WritePlacement::InPlace, lock, record);
  if (where == kFoundNowhere) return;
  for (const PropTransferFormat& value : values) {
    // These carry no value to cache, so an entry already held for the id stays as it is.
    if (value.type == PT_NULL || value.type == PT_ERROR) continue;
    record->properties[propIdOf(value.tag)] = PropertyEntry::fromPropTransferFormat(value);
  }
  if (record->state == OBJECT_NOT_LOADED) record->state = OBJECT_LOADED_PARTLY;
  if (complete) record->state = OBJECT_LOADED_FULLY;
  if (where == kFoundInLocal) {
    record->isDirty = true;
  } else {
    lock->moveToFront(objectVersion);
  }
}

bool Storage::setVisibleObjectParent(const Guid& objectId, const Guid& parentId, ObjectVersion& objectVersion) {
  if (isDisabled()) return false;
  if (isLogEnabled()) {
    writeLog(__LINE__, "DbCache::Storage::setVisibleObjectParent",
             safeFormat(L"setting parent of object id=%s", objectId.toWString()));
  }
  CacheMapLock lock;
  ObjectCacheRecordPtr record;
  // The copy keeps a new parent inside the transaction: the shared record is untouched unless
  // there is no local level. An id that is not cached is not added, and the result is false.
  const FoundIn where = findVisibleObjectForWrite(objectId, true, lock, record);
  if (where == kFoundNowhere || !record->isVisible) return false;
  objectVersion = record->objectVersion;
  record->parentId = parentId;
  record->hasParentId = true;
  if (where == kFoundInLocal) record->isDirty = true;
  return true;
}

// Gives the visible role for objectId to objectVersion. The old and the new holder can lie in
// different levels, so each gets its own look-up and lock.
void Storage::setVisibleObjectAdditionalInfo(ObjectVersion objectVersion, const Guid& objectId, bool unread,
                                             bool softDeleted, const Guid& parentId, bool hasParentId) {
  if (isDisabled()) return;
  if (isLogEnabled()) {
    writeLog(__LINE__, "DbCache::Storage::setVisibleObjectAdditionalInfo",
             safeFormat(L"setVisibleObjectAdditionalInfo ov=%ld, id=%s", objectVersion, objectId.toWString()));
  }
  CacheMapLock lock;
  ObjectCacheRecordPtr record;
  // Whichever version is visible under the id now loses the role, where it lives.
  FoundIn where = findVisibleObjectForWrite(objectId, false, lock, record);
  // The change goes through the container and not straight into the record, so that the
  // container's look-up by id stays in step. Only a local record is marked dirty.
  if (where != kFoundNowhere) lock->applyVisibleObjectInfo(record, VisibleObjectInfo::cleared(where == kFoundInLocal));
  if (!objectId.isSet()) return;
  where = findObjectForWrite(objectVersion, false, WritePlacement::CopyToLocal, lock, record);
  // The new version is not cached, and no record is created just to hold this information.
  if (where == kFoundNowhere) return;
  const VisibleObjectInfo info{where == kFoundInLocal, true, objectId, parentId, hasParentId, unread, softDeleted};
  lock->applyVisibleObjectInfo(record, info);
}

// Stores the message flags as a property and, if objectVersion is the visible version, also
// refreshes the record's unread mark. If another version holds the id, it loses the visible role
// and the flags go to objectVersion as an ordinary property.
void Storage::setVisibleObjectMessageFlags(ObjectVersion objectVersion, const Guid& objectId, ULONG messageFlags,
                                           bool clientChange) {
  if (isDisabled()) return;
  if (isLogEnabled()) {
    writeLog(__LINE__, "DbCache::Storage::setVisibleObjectMessageFlags",
             safeFormat(L"setVisibleObjectMessageFlags ov=%ld, id=%s", objectVersion, objectId.toWString()));
  }
  const USHORT rowFlags = clientChange ? 1 : 0;
  const PropTransferFormat flagsValue = numberValue(kMessageFlagsTag, messageFlags, rowFlags);
  {
    CacheMapLock lock;
    ObjectCacheRecordPtr record;
    const FoundIn where = findVisibleObjectForWrite(objectId, true, lock, record);
    if (where != kFoundNowhere && record->objectVersion == objectVersion) {
      // Unread is the inverse of the read bit: flags 0x1 give false, and 0x0 or 0x2 give true.
      record->unread = (messageFlags & kMessageFlagRead) == 0;
      record->properties[propIdOf(kMessageFlagsTag)] = PropertyEntry::fromPropTransferFormat(flagsValue);
      if (record->state == OBJECT_NOT_LOADED) record->state = OBJECT_LOADED_PARTLY;
      if (where == kFoundInLocal) record->isDirty = true;
      return;
    }
    if (where != kFoundNowhere) {
      lock->applyVisibleObjectInfo(record, VisibleObjectInfo::cleared(where == kFoundInLocal));
    }
  }
  // The block above has ended and freed its lock, which setPropertyValue needs to take for itself.
  // That call can also create the record if the version is not cached.
  setPropertyValue(objectVersion, kMessageFlagsTag, flagsValue, true);
}

// With clearAll, entries marked deleted are removed and the others lose their flags. The change
// counter is handled whether or not clearAll is set. The result tells the caller whether the
// record has to be marked dirty.
bool Storage::clearObjectFlags(ObjectCacheRecord& record, bool clearAll, bool dropChangeCounter) {
  bool changed = false;
  auto& properties = record.properties;
  if (clearAll) {
    for (auto entry = properties.begin(); entry != properties.end();) {
      // The deleted bit is tested first because it can be set together with others, as in
      // kDeletedRowFlag | 1. Zeroing the flags of such an entry would bring a deleted value back.
      if ((entry->second.flags & kDeletedRowFlag) != 0) {
        entry = properties.erase(entry);
        changed = true;
        continue;
      }
      if (entry->second.flags != 0) {
        entry->second.flags = 0;
        changed = true;
      }
      ++entry;
    }
  }
  const auto counter = properties.find(kObjectChangedId);
  if (counter != properties.end()) {
    if (dropChangeCounter) {
      properties.erase(counter);
    } else {
      // The counter stays as a known 0, so it can still be answered from the cache. A record that
      // has no counter does not get one.
      counter->second = PropertyEntry::fromPropTransferFormat(numberValue(kObjectChangedTag, 0, 0));
    }
    changed = true;
  }
  return changed;
}

// Clears the flags of objectVersion, which need not be the version visible under the id. The
// result says whether a record of that version was found, not whether something changed in it.
bool Storage::clearPropertyFlags(ObjectVersion objectVersion, const Guid& objectId, bool clearAll,
                                 bool dropChangeCounter) {
  if (isDisabled()) return false;
  if (isLogEnabled()) {
    writeLog(__LINE__, "DbCache::Storage::clearPropertyFlags",
             safeFormat(L"clearPropertyFlags ov=%ld, id=%s", objectVersion, objectId.toWString()));
  }
  CacheMapLock lock;
  ObjectCacheRecordPtr record;
  FoundIn where = findVisibleObjectForWrite(objectId, true, lock, record);
  if (where != kFoundNowhere && record->objectVersion == objectVersion) {
    if (clearObjectFlags(*record, clearAll, dropChangeCounter) && where == kFoundInLocal) record->isDirty = true;
    return true;
  }
  // Another version holds the id and loses only its change counter. The erase stands before the
  // level test so that it also runs on a shared record; the test decides only about isDirty.
  if (where != kFoundNowhere && record->properties.erase(kObjectChangedId) != 0 && where == kFoundInLocal) {
    record->isDirty = true;
  }
  where = findObjectForWrite(objectVersion, false, WritePlacement::CopyToLocal, lock, record);
  if (where == kFoundNowhere) return false;
  if (clearObjectFlags(*record, clearAll, dropChangeCounter) && where == kFoundInLocal) record->isDirty = true;
  return true;
}

void Storage::deletePropertyValue(ObjectVersion objectVersion, USHORT propId, bool markDeleted) {
  if (isDisabled()) return;
  logText(__LINE__, "DbCache::Storage::deletePropertyValue", L"deletePropertyValue ov=%ld, pi=%04x", objectVersion,
          propId);
  CacheMapLock lock;
  ObjectCacheRecordPtr record;
  const FoundIn where = findObjectForWrite(objectVersion, false, WritePlacement::CopyToLocal, lock, record);
  if (where == kFoundNowhere) return;
  const auto entry = record->properties.find(propId);
  if (entry == record->properties.end()) return;
  // A marked entry keeps its value: reads with skipDeleted get NOT_EXIST and others still see it.
  // Without the mark the value is dropped, and the NOT_EXIST entry answers later reads without a
  // load.
  if (markDeleted) {
    entry->second.flags |= kDeletedRowFlag;
  } else {
    entry->second = PropertyEntry::single(PROPERTY_NOT_EXIST, propId, PT_ERROR);
  }
  if (where == kFoundInLocal) record->isDirty = true;
}

// ---- Invalidations

void Storage::invalidateRecord(CacheMapLock& lock, FoundIn where, const ObjectCacheRecordPtr& record) {
  // The emptied record stays in its level. lock must hold the level named by where, exclusively,
  // since the visible role is taken away through that container.
  record->properties.clear();
  record->state = OBJECT_NOT_LOADED;
  if (record->isVisible) lock->applyVisibleObjectInfo(record, VisibleObjectInfo::cleared(where == kFoundInLocal));
  if (where == kFoundInLocal) record->isDirty = true;
}

// Unlike erasing the entry, this leaves an ABSENT one behind. A read then misses even in a fully
// loaded record, where a missing entry would be taken as proof that the property does not exist.
bool Storage::invalidateValue(ObjectCacheRecord& record, USHORT propId) {
  const auto entry = record.properties.find(propId);
  if (entry == record.properties.end()) return false;
  // The property still exists: the replacing record keeps the tag that lists it.
  const std::vector<PropertyCacheRecord>& values = entry->second.values;
  const bool typed = !values.empty() && values.front().state != PROPERTY_NOT_EXIST;
  // The type is taken from the old values before the assignment replaces them: a PT_MV_LONG entry
  // keeps that type, while an empty entry or one known not to exist gets PT_NULL.
  entry->second = PropertyEntry::single(PROPERTY_ABSENT, propId, typed ? values.front().propType : PT_NULL);
  return true;
}

bool Storage::invalidateObject(ObjectVersion objectVersion) {
  if (isDisabled()) return false;
  logText(__LINE__, "DbCache::Storage::invalidateObject", L"invalidateObject ov=%ld", objectVersion);
  CacheMapLock lock;
  ObjectCacheRecordPtr record;
  const FoundIn where = findObjectForWrite(objectVersion, false, WritePlacement::InPlace, lock, record);
  // Noted before the early return, because a version found nowhere now may be put into the shared
  // level by another storage before this one commits.
  rememberInPlace(where, {InPlaceInvalidation::Object, objectVersion, Guid(), {}});
  if (where == kFoundNowhere) return false;
  invalidateRecord(lock, where, record);
  return true;
}

void Storage::invalidateObjectById(const Guid& objectId) {
  if (isDisabled()) return;
  if (isLogEnabled()) {
    writeLog(__LINE__, "DbCache::Storage::invalidateObjectById",
             safeFormat(L"invalidateObjectById id=%s", objectId.toWString()));
  }
  CacheMapLock lock;
  ObjectCacheRecordPtr record;
  const FoundIn where = findVisibleObjectForWrite(objectId, false, lock, record);
  // The version is given as 0 because the repetition looks this kind up by id.
  rememberInPlace(where, {InPlaceInvalidation::ObjectById, 0, objectId, {}});
  if (where != kFoundNowhere) invalidateRecord(lock, where, record);
}

// A hard delete empties the record at once, in the shared level too. A soft delete is a change of
// the transaction: it marks a copy, keeps the data, and does nothing for a version that is not
// visible.
void Storage::deleteObject(ObjectVersion objectVersion, bool softDelete) {
  if (isDisabled()) return;
  logText(__LINE__, "DbCache::Storage::deleteObject", L"deleteObject ov=%ld, softdelete=%u", objectVersion,
          softDelete ? 1u : 0u);
  if (!softDelete) {
    invalidateObject(objectVersion);
    return;
  }
  CacheMapLock lock;
  ObjectCacheRecordPtr record;
  const FoundIn where = findObjectForWrite(objectVersion, false, WritePlacement::CopyToLocal, lock, record);
  if (where == kFoundNowhere || !record->isVisible) return;
  record->softDeleted = true;
  if (where == kFoundInLocal) record->isDirty = true;
}

void Storage::invalidateValueOfProperty(ObjectVersion objectVersion, USHORT propId) {
  if (isDisabled()) return;
  logText(__LINE__, "DbCache::Storage::invalidateValueOfProperty", L"invalidateValueOfProperty ov=%ld, pi=%04x",
          objectVersion, propId);
  CacheMapLock lock;
  ObjectCacheRecordPtr record;
  const FoundIn where = findObjectForWrite(objectVersion, false, WritePlacement::InPlace, lock, record);
  rememberInPlace(where, {InPlaceInvalidation::Values, objectVersion, Guid(), {propId}});
  if (where != kFoundNowhere && invalidateValue(*record, propId) && where == kFoundInLocal) record->isDirty = true;
}

void Storage::invalidateValuesOfProperties(ObjectVersion objectVersion, ULONG count, const USHORT* propIds) {
  if (isDisabled()) return;
  logText(__LINE__, "DbCache::Storage::invalidateValuesOfProperties",
          L"invalidateValuesOfProperties ov=%ld, pidsCount=%d", objectVersion, count);
  CacheMapLock lock;
  ObjectCacheRecordPtr record;
  const FoundIn where = findObjectForWrite(objectVersion, false, WritePlacement::InPlace, lock, record);
  // The ids are copied, so the caller's array is needed only during the call; it must hold count
  // ids.
  rememberInPlace(where, {InPlaceInvalidation::Values, objectVersion, Guid(), {propIds, propIds + count}});
  if (where == kFoundNowhere) return;
  bool changed = false;
  // invalidateValue stands to the left of ||, so it still runs for the remaining ids after changed
  // has become true.
  for (ULONG i = count; i > 0; --i) changed = invalidateValue(*record, propIds[i - 1]) || changed;
  if (changed && where == kFoundInLocal) record->isDirty = true;
}

void Storage::invalidatePropertyValue(ObjectVersion objectVersion, USHORT propId) {
  if (isDisabled()) return;
  logText(__LINE__, "DbCache::Storage::invalidatePropertyValue", L"invalidatePropertyValue ov=%ld, pi=%04x",
          objectVersion, propId);
  forgetProperties(objectVersion, 1, &propId);
}

void Storage::invalidatePropertyValues(ObjectVersion objectVersion, ULONG count, const USHORT* propIds) {
  if (isDisabled()) return;
  logText(__LINE__, "DbCache::Storage::invalidatePropertyValues", L"invalidatePropertyValues ov=%ld, pidsCount=%d",
          objectVersion, count);
  forgetProperties(objectVersion, count, propIds);
}

// Removes the entries completely, where invalidateValuesOfProperties leaves ABSENT ones. The
// invalidation is remembered even if no record or entry is found.
void Storage::forgetProperties(ObjectVersion objectVersion, ULONG count, const USHORT* propIds) {
  CacheMapLock lock;
  ObjectCacheRecordPtr record;
  const FoundIn where = findObjectForWrite(objectVersion, false, WritePlacement::InPlace, lock, record);
  rememberInPlace(where, {InPlaceInvalidation::Properties, objectVersion, Guid(), {propIds, propIds + count}});
  if (where == kFoundNowhere) return;
  bool removed = false;
  for (ULONG i = count; i > 0; --i) removed = record->properties.erase(propIds[i - 1]) != 0 || removed;
  if (!removed) return;
  // The record must not stay fully loaded, or the ids just removed would be answered as not
  // existing instead of as misses.
  record->state = OBJECT_LOADED_PARTLY;
  if (where == kFoundInLocal) record->isDirty = true;
}

// ---- End of a transaction

void Storage::commitToMainCache(SequenceNumber newSequence) {
  if (isDisabled()) return;
  logText(__LINE__, "DbCache::Storage::commitToMainCache", L"commitToMainCache");
  // The local level stays exclusively locked from before the new number is stored until the level
  // is empty, so other threads cannot find its records halfway through the hand-over.
  CacheMapLock lock;
  if (objectMap) lock.lockExclusive(objectMap);
  commitSequence.store(newSequence);
  mainStorage->lockingUpdateObjects(objectMap, newSequence);
  if (objectMap) objectMap->clear();
  // The repetition locks the local level through holders of its own and would block on this one.
  // With the level now empty, its look-ups get through to the shared records.
  lock.release();
  repeatInPlaceInvalidations(newSequence);
}

void Storage::rememberInPlace(FoundIn where, InPlaceInvalidation invalidation) {
  // A record of the local level goes to the shared level with the commit's number anyway.
  if (where != kFoundInLocal) inPlaceInvalidations.push_back(std::move(invalidation));
}

void Storage::repeatInPlaceInvalidations(SequenceNumber newSequence) {
  std::vector<InPlaceInvalidation> invalidations;
  // The swap also leaves an empty list for the next transaction.
  invalidations.swap(inPlaceInvalidations);
  for (const InPlaceInvalidation& invalidation : invalidations) {
    CacheMapLock lock;
    ObjectCacheRecordPtr record;
    // A version that is not cached gets an empty record, which then carries the new number. After
    // a commit at 8, a storage still at 7 cannot put an outdated value into it, because
    // setPropertyValue compares 7 with 8. An id alone names no version, so nothing is created for
    // ObjectById.
    const FoundIn where =
        invalidation.kind == InPlaceInvalidation::ObjectById
            ? findVisibleObjectForWrite(invalidation.objectId, false, lock, record)
            : findObjectForWrite(invalidation.objectVersion, true, WritePlacement::InPlace, lock, record);
    if (where != kFoundInMain) continue;
    switch (invalidation.kind) {
      case InPlaceInvalidation::Object:
      case InPlaceInvalidation::ObjectById: invalidateRecord(lock, where, record); break;
      case InPlaceInvalidation::Values:
        for (USHORT propId : invalidation.propIds) invalidateValue(*record, propId);
        break;
      case InPlaceInvalidation::Properties:
        for (USHORT propId : invalidation.propIds)
          if (record->properties.erase(propId) != 0) record->state = OBJECT_LOADED_PARTLY;
        break;
    }
    // A later commit may already have set a higher number, which must not go down: a record at 9
    // stays at 9 when 8 is repeated.
    record->commitSequence = std::max(record->commitSequence, newSequence);
  }
}

void Storage::rollbackLocalChanges() {
  if (isDisabled()) return;
  logText(__LINE__, "DbCache::Storage::rollbackLocalChanges", L"rollbackLocalChanges");
  // Invalidations already made in the shared level are not undone; those values are simply loaded
  // again. Only their repetition is dropped, and this comes before the null test so that it also
  // happens without a local level.
  inPlaceInvalidations.clear();
  if (!objectMap) return;
  CacheMapLock lock;
  lock.lockExclusive(objectMap);
  objectMap->clear();
}

}  // namespace DbCache
