// DbCache::Storage: filling records from the store database.

#include "common/ErrorLocation.h"
#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/props/DbPropertyConvertor.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace DbCache {
namespace {

// The high half is the property id and the low half, 0x0102, is PT_BINARY. kSidId has to stay
// equal to the high half, because loadElementSid files the value under it.
constexpr ULONG kSidTag = 0xAF000102;  // PR_NAMED_MSG_SID
constexpr USHORT kSidId = 0xAF00;

// One row of either property query without its value. A multivalue property gives several rows
// that differ in mvIndex.
struct PropertyRow {
  USHORT propId;
  USHORT propType;
  USHORT flags;
  ULONG mvIndex;
};

// The database columns are signed 16-bit numbers, so ids from 0x8000 up arrive negative: -20736 is
// turned back into 0xAF00 by the cast. A null prop_type is read as PT_NULL.
PropertyRow readPropertyRow(const SqlClient::IRowPtr& row) {
  std::int16_t propId = 0;
  std::int16_t propType = PT_NULL;
  std::int16_t flags = 0;
  std::int32_t mvIndex = 0;
  row->Get("prop_id", propId);
  row->Get("flags", flags);
  row->Get("mv_index", mvIndex);
  if (row->Get("prop_type", propType)) propType = PT_NULL;
  return {static_cast<USHORT>(propId), static_cast<USHORT>(propType), static_cast<USHORT>(flags),
          static_cast<ULONG>(mvIndex)};
}

SqlClient::IStatementPtr runForVersion(DbTransaction& transaction, const char* sql, ObjectVersion objectVersion) {
  return sqlClientUtils::bindAndExecute(transaction.prepare(sql), std::int64_t{objectVersion});
}

}  // namespace

// Lists the tags of the entries whose flags, cut down by flagsMask, equal flagsValue. The returned
// state tells whether the list can be complete: short of OBJECT_LOADED_FULLY it covers just what
// happens to be cached.
ObjectState Storage::getCachedPropTags(DbTransaction& transaction, ObjectVersion objectVersion, USHORT flagsValue,
                                       USHORT flagsMask, bool loadIfNeeded, bool loadSid, std::vector<ULONG>& tags) {
  static constexpr const char* kFunction = "DbCache::Storage::getCachedPropTags";
  tags.clear();
  if (isDisabled()) return OBJECT_NOT_LOADED;
  logText(__LINE__, kFunction, L"getCachedProperties ov=%ld", objectVersion);
  ObjectState state = OBJECT_NOT_LOADED;
  bool inMain = false;
  {
    CacheMapLock lock;
    ObjectCacheRecordPtr record = findObjectForRead(objectVersion, lock, inMain);
    if (loadIfNeeded && (!record || record->state != OBJECT_LOADED_FULLY)) {
      // The lock from the read search is given up before findObjectForWrite takes it again through
      // the same object. The record may change in between, so both the record and inMain are set
      // anew from the second search.
      lock.release();
      const FoundIn where = findObjectForWrite(objectVersion, true, WritePlacement::CopyToLocal, lock, record);
      inMain = where == kFoundInMain;
      // Just a record of the transaction's local level is filled here. isDirty marks it as
      // changed, and the state is set after the load, so a query that raises does not leave it
      // marked as complete.
      if (where == kFoundInLocal) {
        loadPropertyDescriptions(transaction, objectVersion, *record, loadSid);
        record->state = OBJECT_LOADED_FULLY;
        record->isDirty = true;
      }
    }
    if (record) {
      state = record->state;
      for (const auto& [propId, entry] : record->properties) {
        // With flagsMask 3 and flagsValue 1, flags of 5 pass (5 & 3 is 1) and flags of 2 do not.
        // Mask 0 with value 0 takes every entry that has values.
        if (entry.values.empty() || static_cast<USHORT>(entry.flags & flagsMask) != flagsValue) continue;
        // The first value stands for the whole property, so a multivalue gives one tag.
        // PROPERTY_ABSENT still counts: the property is known and its value is not held.
        const PropertyCacheRecord& first = entry.values.front();
        if (first.state != PROPERTY_NOT_EXIST) tags.push_back(PROP_TAG(first.propType, first.propId));
      }
    }
  }
  // Done after the block has given up the lock, which is why inMain is declared outside it.
  if (inMain) moveToFront(objectVersion);
  logText(__LINE__, kFunction, L"getCachedProperties ov=%ld: %s", objectVersion, objectStateToString(state));
  return state;
}

// Answers true when this call has filled the record. False covers a disabled cache, a record that
// was already complete and one that was not placed in the local level.
bool Storage::lockingInitObjectFromDatabase(DbTransaction& transaction, ObjectVersion objectVersion,
                                            bool withSidAndVisibleInfo, bool loadValues, bool forceReload) {
  if (isDisabled()) return false;
  logText(__LINE__, "DbCache::Storage::lockingInitObjectFromDatabase", L"initObjectFromDatabase ov=%ld, lv=%s",
          objectVersion, loadValues ? L"true" : L"false");
  bool loaded = false;
  FoundIn where = kFoundNowhere;
  {
    CacheMapLock lock;
    ObjectCacheRecordPtr record;
    where = findObjectForWrite(objectVersion, true,
                               forceReload ? WritePlacement::CopyToLocal : WritePlacement::CopyToLocalUnlessFullyLoaded,
                               lock, record);
    // forceReload fills even a complete record. Otherwise the state is looked at again, since the
    // search can hand back a local record that is already fully loaded.
    if (where == kFoundInLocal && (forceReload || record->state != OBJECT_LOADED_FULLY)) {
      if (loadValues) {
        loadPropertyValues(transaction, objectVersion, *record, withSidAndVisibleInfo);
      } else {
        loadPropertyDescriptions(transaction, objectVersion, *record, withSidAndVisibleInfo);
      }
      if (withSidAndVisibleInfo) loadVisibleObjectInfo(transaction, lock, objectVersion, record);
      // Fully loaded speaks of the set of properties, not of their values: it is also set when
      // loadValues is false and just the descriptions were read.
      record->state = OBJECT_LOADED_FULLY;
      record->isDirty = true;
      loaded = true;
    }
  }
  if (where == kFoundInMain) moveToFront(objectVersion);
  return loaded;
}

// Rebuilds the properties from nothing, so one that has gone from the database also goes from the
// record. Anything cached in it before is lost.
void Storage::loadPropertyValues(DbTransaction& transaction, ObjectVersion objectVersion, ObjectCacheRecord& record,
                                 bool withSid) {
  record.properties.clear();
  const DbPropertyConvertor convertor(logger);
  const auto statement = runForVersion(transaction, "SELECT * FROM property_by_version_view_proc_x(?)", objectVersion);
  SqlClient::IRowPtr row;
  while (statement->Fetch(row)) {
    const PropertyRow read = readPropertyRow(row);
    PropertyEntry& entry = record.properties[read.propId];
    entry.flags = read.flags;
    // Rows of a multivalue property share one entry, and mv_index picks the value record inside
    // it.
    PropertyCacheRecord& value = entry.recordAt(read.mvIndex);
    value.propType = read.propType;
    value.propId = read.propId;
    QueryParam converted;
    std::int32_t truncated = 0;
    if (SUCCEEDED(
            convertor.rowFieldToQueryParam(row, nullptr, PROP_TAG(read.propType, read.propId), converted, truncated))) {
      value.takeValue(std::move(converted));
      value.isTruncated = truncated;
      value.state = PROPERTY_PRESENT;
    } else {
      // A value that cannot be converted does not end the load. Its type and id stay and the state
      // says absent, so the tag is still listed while no value is offered.
      value.value = QueryParam();
      value.isTruncated = 0;
      value.state = PROPERTY_ABSENT;
    }
  }
  if (withSid) loadElementSid(transaction, objectVersion, record);
}

// Unlike loadPropertyValues this does not clear the record: it adds what the database lists and
// leaves values that are already cached.
void Storage::loadPropertyDescriptions(DbTransaction& transaction, ObjectVersion objectVersion,
                                       ObjectCacheRecord& record, bool withSid) {
  const auto statement = runForVersion(
      transaction, "SELECT prop_id, prop_type, flags, mv_index FROM property_by_version_desc_x(?)", objectVersion);
  SqlClient::IRowPtr row;
  while (statement->Fetch(row)) {
    const PropertyRow read = readPropertyRow(row);
    PropertyEntry& entry = record.properties[read.propId];
    entry.flags = read.flags;
    PropertyCacheRecord& value = entry.recordAt(read.mvIndex);
    // A record that holds a value keeps its own type and id; an absent one takes them from the
    // row.
    if (value.state == PROPERTY_ABSENT) {
      value.propType = read.propType;
      value.propId = read.propId;
    }
  }
  if (withSid) loadElementSid(transaction, objectVersion, record);
}

// An object version without a row has no SID, and the record stays as it is. A row whose sid is
// null is an error.
void Storage::loadElementSid(DbTransaction& transaction, ObjectVersion objectVersion, ObjectCacheRecord& record) {
  const auto statement = runForVersion(transaction, "SELECT sid FROM sid WHERE object_version = ?", objectVersion);
  if (!statement->Fetch()) return;
  std::string sid;
  if (statement->Get("sid", sid))
    VESK_HERE("DbCache::Storage::loadElementSid").raise(E_INVALIDARG, L"Got null in SID query");
  const PropTransferFormat value(kSidTag, sid, 0, 0);
  // Replaces the whole entry, including one that the property rows may have put under the same id,
  // so this has to run after them.
  record.properties[kSidId] = PropertyEntry::fromPropTransferFormat(value);
}

void Storage::loadVisibleObjectInfo(DbTransaction& transaction, CacheMapLock& container, ObjectVersion objectVersion,
                                    const ObjectCacheRecordPtr& record) {
  // Visible info that the record already has is kept and the query is saved.
  if (record->isVisible) return;
  const auto statement = runForVersion(
      transaction, "SELECT id, unread, parent_id, softdeleted FROM object_with_parent_view WHERE object_version = ?",
      objectVersion);
  // Without a row in the view the record gets no visible info, and the caller still marks it as
  // loaded.
  if (!statement->Fetch()) return;
  VisibleObjectInfo info;
  info.isVisible = true;
  info.hasParentId = true;
  sqlClientUtils::getNotNull(statement, "id", info.id, VESK_E_DATABASE);
  sqlClientUtils::getNotNull(statement, "parent_id", info.parentId, VESK_E_DATABASE);
  // The id and the parent are required, while a null flag counts as false.
  if (statement->Get("unread", info.unread)) info.unread = false;
  if (statement->Get("softdeleted", info.softDeleted)) info.softDeleted = false;
  // The info is applied through the map that container has locked, so the caller must still hold
  // the lock.
  container->applyVisibleObjectInfo(record, info);
}

}  // namespace DbCache
