/*
 * Converts property values between the transfer format and the cached records, and defines how
 * records are copied and given visible-object information. On the way in, each value of a transfer
 * value becomes one record whose state tells a cached value from a miss and from a property known
 * not to exist. On the way out, an entry appends its records to the transfer value or reports the
 * state that stopped it. That distinction matters throughout: a failure that proves nothing is
 * kept as a miss, not as non-existence.
 */
#include "dbserver/db/DbCacheRecords.h"

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace DbCache {
namespace {

// Narrow text is held as Unicode.
USHORT cachedType(USHORT type) noexcept {
  // Swaps the base type and keeps the multi-value bit: PT_STRING8 0x001E becomes PT_UNICODE
  // 0x001F, and 0x101E becomes 0x101F.
  return (type & ~MV_FLAG) == PT_STRING8 ? static_cast<USHORT>((type & MV_FLAG) | PT_UNICODE) : type;
}

}  // namespace

std::wstring objectStateToString(ObjectState state) {
  switch (state) {
    case OBJECT_NOT_LOADED: return L"OBJECT_NOT_LOADED";
    case OBJECT_LOADED_PARTLY: return L"OBJECT_LOADED_PARTLY";
    case OBJECT_LOADED_FULLY: return L"OBJECT_LOADED_FULLY";
  }
  // Reached for numbers outside the enumeration, which the switch lets through.
  return safeFormat(L"unknown object state 0x%08x", static_cast<std::uint32_t>(state));
}

void PropertyCacheRecord::takeValue(QueryParam&& cachedValue) {
  // Both forms of a text value are made now, so that later reads change nothing.
  if (cachedValue.getType() == QueryParam::qtString) {
    cachedValue.getString();
    cachedValue.getWString();
  }
  value = std::move(cachedValue);
}

void PropertyCacheRecord::fromPropTransferFormat(const PropTransferFormat& ptf, ULONG index) {
  propId = static_cast<USHORT>(PROP_ID(ptf.tag));
  // Starts from a miss, which also clears whatever a reused record held. Outcomes that set nothing
  // below, such as a conversion error other than MAPI_E_NOT_FOUND, leave it that way.
  propType = PT_NULL;
  state = PROPERTY_ABSENT;
  isTruncated = 0;
  value = QueryParam();
  switch (ptf.state) {
    case PropTransferFormat::STATE_VALUE: {
      QueryParam converted;
      const HRESULT hr = ptf.toQueryParam(converted, index);
      if (SUCCEEDED(hr)) {
        takeValue(std::move(converted));
        state = PROPERTY_PRESENT;
        isTruncated = ptf.isTruncated;
        propType = cachedType(ptf.type);
      } else if (hr == MAPI_E_NOT_FOUND) {
        state = PROPERTY_NOT_EXIST;
        propType = PT_ERROR;
      }
      break;
    }
    case PropTransferFormat::STATE_NOT_FOUND:
      state = PROPERTY_NOT_EXIST;
      propType = PT_ERROR;
      break;
    case PropTransferFormat::STATE_EMPTY:
    // Running out of memory says nothing about whether the property exists, so the record stays
    // absent.
    case PropTransferFormat::STATE_OUT_OF_MEMORY: break;
  }
}

PropertyState PropertyCacheRecord::convertToPropTransferFormat(void* allocationParent, bool skipDeleted, bool truncate,
                                                               bool asInstance, USHORT entryFlags,
                                                               PropTransferFormat& ptf) const {
  const ULONG tag = PROP_TAG(propType, propId);
  // Tested before the state, so a value that is still cached is also reported as not existing
  // while its deletion is pending.
  if (skipDeleted && (entryFlags & kDeletedRowFlag) != 0) {
    ptf.setNotFound(tag);
    return PROPERTY_NOT_EXIST;
  }
  switch (state) {
    case PROPERTY_PRESENT: {
      const HRESULT hr = ptf.setQueryParam(value, entryFlags, asInstance ? tag | MV_INSTANCE : tag, allocationParent,
                                           truncate, isTruncated);
      // Just these two codes raise. After any other result the answer is still present: it reports
      // the record's state, not the outcome of the conversion.
      if (hr == E_FAIL || hr == E_INVALIDARG) {
        VESK_HERE("DbCache::PropertyCacheRecord::convertToPropTransferFormat").raise(hr, L"setQueryParam failed");
      }
      return PROPERTY_PRESENT;
    }
    case PROPERTY_ABSENT: ptf.reset(); return PROPERTY_ABSENT;
    case PROPERTY_NOT_EXIST: break;
  }
  // Shared by PROPERTY_NOT_EXIST and by state numbers outside the enumeration.
  ptf.setNotFound(tag);
  return PROPERTY_NOT_EXIST;
}

PropertyEntry PropertyEntry::fromPropTransferFormat(const PropTransferFormat& ptf) {
  PropertyEntry entry;
  entry.flags = ptf.flags;
  // A transfer value without values gives an empty entry, which toPropTransferFormat answers as
  // absent.
  entry.values.resize(ptf.getValueCount());
  for (ULONG i = 0; i < entry.values.size(); ++i) entry.values[i].fromPropTransferFormat(ptf, i);
  return entry;
}

PropertyEntry PropertyEntry::single(PropertyState state, USHORT propId, USHORT propType) {
  PropertyEntry entry;
  PropertyCacheRecord& record = entry.values.emplace_back();
  record.state = state;
  record.propId = propId;
  // Stored as passed, without the narrow-to-Unicode mapping that fromPropTransferFormat applies.
  record.propType = propType;
  return entry;
}

PropertyCacheRecord& PropertyEntry::recordAt(ULONG index) {
  if (index >= values.size()) {
    // Indexes 0 to 7 give 8 and index 8 gives 16. Growing may move the records, so references from
    // earlier calls must not be used afterwards.
    const std::size_t capacity = (static_cast<std::size_t>(index) + 8) & ~std::size_t{7};
    if (values.capacity() < capacity) values.reserve(capacity);
    // Rows may arrive in any order: index 5 on an empty entry creates six records, and 0 to 4 read
    // as absent until they are filled.
    values.resize(static_cast<std::size_t>(index) + 1);
  }
  return values[index];
}

PropertyState PropertyEntry::toPropTransferFormat(void* allocationParent, bool skipDeleted, bool truncate,
                                                  std::optional<ULONG> instanceIndex, PropTransferFormat& ptf) const {
  if (instanceIndex) {
    // Returns without touching ptf, as does the empty-entry case below.
    if (*instanceIndex >= values.size()) return PROPERTY_ABSENT;
    return values[*instanceIndex].convertToPropTransferFormat(allocationParent, skipDeleted, truncate, true, flags,
                                                              ptf);
  }
  if (values.empty()) return PROPERTY_ABSENT;
  for (const PropertyCacheRecord& record : values) {
    const PropertyState state =
        record.convertToPropTransferFormat(allocationParent, skipDeleted, truncate, false, flags, ptf);
    // The failing record has already reset ptf or marked it not found, so the values appended
    // before it are not handed out as a complete list.
    if (state != PROPERTY_PRESENT) return state;
  }
  return PROPERTY_PRESENT;
}

ObjectCacheRecord::ObjectCacheRecord(ObjectVersion objectVersion, SequenceNumber commitSequence) noexcept
    : objectVersion(objectVersion), commitSequence(commitSequence) {}

// Written out by hand, so a new field must be added here or copies will hold its default. The
// commit sequence is copied unchanged because lockingUpdateObjects compares it with the held
// record's to detect a commit made in between.
ObjectCacheRecord::ObjectCacheRecord(const ObjectCacheRecord& other)
    : objectVersion(other.objectVersion),
      state(other.state),
      isVisible(other.isVisible),
      commitSequence(other.commitSequence),
      id(other.id),
      unread(other.unread),
      parentId(other.parentId),
      hasParentId(other.hasParentId),
      softDeleted(other.softDeleted),
      properties(other.properties),
      isDirty(false) {}

// Overwrites isVisible and id, which form the visible-id key; for a record in a container, call it
// through applyVisibleObjectInfo.
void VisibleObjectInfo::assignTo(ObjectCacheRecord& record) const noexcept {
  record.isDirty = isDirty;
  record.isVisible = isVisible;
  record.id = id;
  record.parentId = parentId;
  record.hasParentId = hasParentId;
  record.unread = unread;
  record.softDeleted = softDeleted;
}

}  // namespace DbCache
