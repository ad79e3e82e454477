#pragma once
// The records of the object and property cache: one cached value (PropertyCacheRecord),
// all values of one property of an object version (PropertyEntry), one cached object
// version (ObjectCacheRecord) and the visible-object information applied to it in one
// step (VisibleObjectInfo).
//
// Values are held in their database form, as QueryParams; text always as Unicode. The
// text of a stored value is settled in both its UTF-8 and its UTF-16 form when it is
// stored, so that readers holding a level's shared lock only read it.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "dbserver/db/PropTransferFormat.h"
#include "dbserver/db/QueryParam.h"

namespace DbCache {

// Object versions are the store database's object_version.
using ObjectVersion = std::int64_t;
// Transaction ids, which order the commits into a shared level.
using SequenceNumber = std::int64_t;

enum ObjectState : std::int32_t {
  OBJECT_NOT_LOADED = 0,     // nothing is known of the object's properties
  OBJECT_LOADED_PARTLY = 1,  // a property without an entry is a miss
  OBJECT_LOADED_FULLY = 2,   // a property without an entry does not exist
};

enum PropertyState : std::int32_t {
  PROPERTY_PRESENT = 0,    // the value is cached
  PROPERTY_ABSENT = 1,     // the property (or this instance) may exist; its value is not cached
  PROPERTY_NOT_EXIST = 2,  // the property is known not to exist
};

// "OBJECT_NOT_LOADED", ..., or "unknown object state 0x%08x".
std::wstring objectStateToString(ObjectState state);

// The row flag of a property deleted on a client connection whose deletion is pending.
inline constexpr USHORT kDeletedRowFlag = 2;

struct PropertyCacheRecord {
  PropertyState state = PROPERTY_ABSENT;
  // The MAPI type, multi-value bit included; narrow text is recorded as Unicode.
  USHORT propType = PT_ERROR;
  QueryParam value;
  USHORT propId = 0;
  // Non-zero when `value` holds only the leading part of a long text or binary value.
  std::int32_t isTruncated = 0;

  // Every value stored in a record goes through here: text is settled in both forms.
  void takeValue(QueryParam&& cachedValue);
  // Fills the record from value `index` of the transfer value.
  void fromPropTransferFormat(const PropTransferFormat& ptf, ULONG index);
  // Puts the record into the transfer value (appending to a multi-valued one) and returns
  // the state found. skipDeleted with entryFlags carrying kDeletedRowFlag answers
  // not-existing. Raises E_FAIL or E_INVALIDARG "setQueryParam failed".
  PropertyState convertToPropTransferFormat(void* allocationParent, bool skipDeleted, bool truncate, bool asInstance,
                                            USHORT entryFlags, PropTransferFormat& ptf) const;
};

struct PropertyEntry {
  // Indexed by multi-value index; a single-valued property has one record.
  std::vector<PropertyCacheRecord> values;
  // The property row's flags.
  USHORT flags = 0;

  // One record per value of the transfer value, flags taken from it.
  static PropertyEntry fromPropTransferFormat(const PropTransferFormat& ptf);
  // One record of the state for the property, flags 0.
  static PropertyEntry single(PropertyState state, USHORT propId, USHORT propType);

  // Makes room for the record of a database row with multi-value index `index`: the
  // capacity grows to the next multiple of 8 above it, the size to index + 1, and new slots
  // hold default records.
  PropertyCacheRecord& recordAt(ULONG index);

  // With an instance index: that record as an instance (absent past the end). Without:
  // every record appended in order, stopping at the first that is not present.
  PropertyState toPropTransferFormat(void* allocationParent, bool skipDeleted, bool truncate,
                                     std::optional<ULONG> instanceIndex, PropTransferFormat& ptf) const;
};

// Orders property ids as signed 16-bit numbers, as the database stores them.
struct PropIdLess {
  bool operator()(USHORT a, USHORT b) const noexcept {
    return static_cast<std::int16_t>(a) < static_cast<std::int16_t>(b);
  }
};

struct ObjectCacheRecord {
  // A record of nothing: not loaded, no visible-object information, no properties.
  ObjectCacheRecord(ObjectVersion objectVersion, SequenceNumber commitSequence) noexcept;
  // Copies every field but isDirty, which the copy starts without.
  ObjectCacheRecord(const ObjectCacheRecord& other);
  ObjectCacheRecord& operator=(const ObjectCacheRecord&) = delete;

  // The key; never changed while the record is in a container.
  ObjectVersion objectVersion;
  ObjectState state = OBJECT_NOT_LOADED;
  // The record carries the visible-object information below. Changed only through
  // applyVisibleObjectInfo, since the visible-id index depends on it.
  bool isVisible = false;
  // The transaction that created the record in the cache or last committed it.
  SequenceNumber commitSequence;
  Guid id;  // changed only through applyVisibleObjectInfo
  bool unread = false;
  Guid parentId;
  bool hasParentId = false;
  bool softDeleted = false;
  std::map<USHORT, PropertyEntry, PropIdLess> properties;
  // Changed (or loaded) in a transaction-local level: transferred at commit.
  bool isDirty = false;

  // The key of the visible-id index: the id when visible, else the null id.
  Guid visibleId() const noexcept { return isVisible ? id : Guid(); }
};

using ObjectCacheRecordPtr = boost::shared_ptr<ObjectCacheRecord>;

struct VisibleObjectInfo {
  bool isDirty = false;
  bool isVisible = false;
  Guid id;
  Guid parentId;
  bool hasParentId = false;
  bool unread = false;
  bool softDeleted = false;

  // Strips a record of its visible-object information.
  static VisibleObjectInfo cleared(bool isDirty) noexcept {
    VisibleObjectInfo info;
    info.isDirty = isDirty;
    return info;
  }
  // Overwrites the seven fields of the record; the caller re-indexes it.
  void assignTo(ObjectCacheRecord& record) const noexcept;
};

}  // namespace DbCache
