/*
 * Builds, checks and takes apart binary entry identifiers, and reads one from a property of a
 * backend object. setComponents lays the fields out and the parsers read them back through the
 * same offsets and helpers. There are two ways to parse: the members work on the bytes an EntryId
 * holds, while the static functions work on a caller's raw buffer, each resting on the one before,
 * from isValidEntryId through getType and getComponents to getObjectGuid. The two differ in
 * places, such as the object GUID of a store and the sizes allowed for a recipient, so a change to
 * one does not carry over to the other.
 */
#include "comsupport/EntryId.h"

#include <cstring>
#include <new>

#include "common/ErrorLocation.h"
#include "comsupport/IDbMapiProps.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "platform/hresults.h"

namespace {

// Each offset is the end of the field before: 4 + 16 = 20, 20 + 4 = 24, 24 + 16 = 40. The sizes in
// the header follow from them, so they must change together.
constexpr std::size_t kStoreGuidOffset = 4;
constexpr std::size_t kKindOffset = 20;
constexpr std::size_t kObjectGuidOffset = 24;
constexpr std::size_t kChildIdOffset = 40;

// Reads byte by byte, so the address need not be aligned. The casts come before the shifts because
// a byte of 0x80 or more, shifted by 24 as an int, would run into the sign bit.
ULONG readLe32(const BYTE* bytes) noexcept {
  return static_cast<ULONG>(bytes[0]) | static_cast<ULONG>(bytes[1]) << 8 | static_cast<ULONG>(bytes[2]) << 16 |
         static_cast<ULONG>(bytes[3]) << 24;
}

// Puts the lowest byte first, the reverse of readLe32: 0x01020304 becomes 04 03 02 01.
void appendLe32(std::string& bytes, ULONG value) {
  for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xFF);
}

// Copies rather than casting the pointer, as a caller's buffer need not be aligned for a GUID. The
// caller must have made sure that 16 bytes are there.
GUID readGuid(const BYTE* bytes) noexcept {
  GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  return guid;
}

void appendGuid(std::string& bytes, const GUID& guid) {
  bytes.append(reinterpret_cast<const char*>(&guid), sizeof guid);
}

// Needs at least 24 bytes, so callers check the length first. The number is cast unchecked and may
// match no known kind.
_ObjectType kindAt(const BYTE* bytes) noexcept { return static_cast<_ObjectType>(readLe32(bytes + kKindOffset)); }

}  // namespace

// ---- Construction -------------------------------------------------------------------

EntryId::EntryId(const void* bytes, ULONG length) {
  if (bytes == nullptr && length == 0) return;
  // Length 0 with a non-null pointer ends here too, since the early return covers a null pointer
  // alone. The size is tested before the pointer, so a null pointer with length 3 is reported as
  // too short.
  if (length < 4) {
    VESK_HERE("EntryId::EntryId").raise(MAPI_E_INVALID_ENTRYID, L"EntryId constructor: size of buffer < 4");
  }
  if (bytes == nullptr) {
    VESK_HERE("EntryId::EntryId").raise(MAPI_E_INVALID_ENTRYID, L"EntryId constructor: ID pointer is NULL");
  }
  // Takes a copy of any content of 4 bytes or more; whether size and kind fit is found out when
  // the identifier is parsed.
  bytes_.assign(static_cast<const char*>(bytes), length);
}

EntryId::EntryId(const SBinary& binary) {
  if (binary.cb == 0) return;
  if (binary.cb < 4) {
    VESK_HERE("EntryId::EntryId").raise(MAPI_E_INVALID_ENTRYID, L"EntryId constructor: size of buffer < 4");
  }
  if (binary.lpb == nullptr) {
    VESK_HERE("EntryId::EntryId").raise(MAPI_E_INVALID_ENTRYID, L"EntryId constructor: lpb is NULL");
  }
  bytes_.assign(reinterpret_cast<const char*>(binary.lpb), binary.cb);
}

// Passes no child id, so a recipient comes out with 40 bytes. The static functions accept that
// form, but the member getComponents wants 44 and refuses it.
EntryId EntryId::fromComponents(const GUID& storeGuid, _ObjectType kind, const GUID& objectGuid) {
  EntryId id;
  id.setComponents(storeGuid, kind, objectGuid);
  return id;
}

// Gives 24 bytes for a store, 44 for a recipient with a child id and 40 otherwise; a child id
// given for another kind is ignored. The bytes are built aside and moved in last, so a failed
// allocation leaves the old identifier whole.
void EntryId::setComponents(const GUID& storeGuid, _ObjectType kind, const GUID& objectGuid, const ULONG* childId) {
  std::string bytes;
  bytes.reserve(kRecipientSize);
  appendLe32(bytes, 0);
  appendGuid(bytes, storeGuid);
  appendLe32(bytes, kind);
  if (kind != otStore) appendGuid(bytes, objectGuid);
  if (kind == otRecipient && childId != nullptr) appendLe32(bytes, *childId);
  bytes_ = std::move(bytes);
}

// ---- Parsing --------------------------------------------------------------------------

void EntryId::getComponents(GUID& objectGuid, GUID& storeGuid, _ObjectType& kind) const {
  const ULONG length = size();
  // Must come before the kind is read, which lies in bytes 20 to 23.
  if (length < kStoreSize) {
    VESK_HERE("EntryId::getComponents").raiseFormatted(MAPI_E_INVALID_ENTRYID, "EntryId too small: %u", length);
  }
  const _ObjectType parsedKind = kindAt(data());
  if (parsedKind == otStore) {
    if (length != kStoreSize) {
      VESK_HERE("EntryId::getComponents")
          .raiseFormatted(MAPI_E_INVALID_ENTRYID, "Invalid size of store EntryId: %u != 24", length);
    }
  } else {
    // A number that is no known kind is held to 40 bytes like the ordinary objects and is not
    // refused for its value.
    const ULONG expected = parsedKind == otRecipient ? kRecipientSize : kObjectSize;
    if (length != expected) {
      VESK_HERE("EntryId::getComponents")
          .raiseFormatted(MAPI_E_INVALID_ENTRYID, "Invalid size of EntryId: %u != %u", length, expected);
    }
  }
  // The outputs are written after the last check, so a refusal leaves them as they were. The store
  // GUID goes first because a store's object GUID is copied from it.
  storeGuid = readGuid(data() + kStoreGuidOffset);
  objectGuid = parsedKind == otStore ? storeGuid : readGuid(data() + kObjectGuidOffset);
  kind = parsedKind;
}

// For a store this gives the store GUID, whereas the static function of the same name refuses a
// store.
GUID EntryId::getObjectGuid() const {
  GUID objectGuid;
  GUID storeGuid;
  _ObjectType kind;
  getComponents(objectGuid, storeGuid, kind);
  return objectGuid;
}

bool EntryId::getRecipientChildId(ULONG& childId) const {
  GUID objectGuid;
  GUID storeGuid;
  _ObjectType kind;
  getComponents(objectGuid, storeGuid, kind);
  // For a recipient the parse has already made sure of 44 bytes, so bytes 40 to 43 can be read.
  // For other kinds childId stays untouched.
  if (kind != otRecipient) return false;
  childId = readLe32(data() + kChildIdOffset);
  return true;
}

ULONG EntryId::getChildId() const {
  ULONG childId = 0;
  if (!getRecipientChildId(childId)) {
    VESK_HERE("EntryId::getChildId").raise(MAPI_E_INVALID_ENTRYID, L"It is not EntryId of recipient");
  }
  return childId;
}

// ---- Raw identifiers ------------------------------------------------------------------

bool EntryId::isValidEntryId(ULONG length, const void* pointer) {
  // A null pointer with a length is taken as a bad call rather than a bad identifier, so this
  // raises even when the caller reached it through getType with raise off.
  if (pointer == nullptr) {
    if (length != 0) VESK_HERE("EntryId::isValidEntryId").raise(E_INVALIDARG);
    return false;
  }
  // Letting through just these three lengths also guarantees the 24 bytes that kindAt needs.
  if (length != kStoreSize && length != kObjectSize && length != kRecipientSize) return false;
  const _ObjectType kind = kindAt(static_cast<const BYTE*>(pointer));
  switch (length) {
    case kStoreSize: return kind == otStore;
    // Embedded messages are not listed, so they are refused here although the member parse takes
    // them.
    case kObjectSize:
      return kind == otFolder || kind == otMessage || kind == otAssociatedMessage || kind == otAttachment ||
             kind == otRecipient;
    default: return kind == otRecipient;
  }
}

bool EntryId::getType(ULONG length, const void* pointer, _ObjectType& kind, bool raise) {
  if (!isValidEntryId(length, pointer)) {
    if (raise) VESK_HERE("EntryId::getType").raise(MAPI_E_INVALID_ENTRYID);
    return false;
  }
  // Written for a valid identifier only; on false the caller's variable keeps its value.
  kind = kindAt(static_cast<const BYTE*>(pointer));
  return true;
}

bool EntryId::getComponents(ULONG length, const void* pointer, GUID& storeGuid, _ObjectType& kind, GUID& objectGuid,
                            ULONG* childId, bool raise) {
  _ObjectType parsedKind;
  if (!getType(length, pointer, parsedKind, raise)) return false;
  const auto* bytes = static_cast<const BYTE*>(pointer);
  // Raised whatever raise says, and before an output is written.
  if (parsedKind == otAttachment) VESK_HERE("EntryId::getComponents").raise(E_UNEXPECTED);
  kind = parsedKind;
  storeGuid = readGuid(bytes + kStoreGuidOffset);
  // A store has no bytes after offset 24, so nothing may be read there.
  objectGuid = parsedKind == otStore ? GUID_NULL : readGuid(bytes + kObjectGuidOffset);
  // A recipient may be valid with 40 bytes, and then there is no number to read and *childId keeps
  // its value.
  if (parsedKind == otRecipient && length == kRecipientSize && childId != nullptr) {
    *childId = readLe32(bytes + kChildIdOffset);
  }
  return true;
}

GUID EntryId::getObjectGuid(ULONG length, const void* pointer) {
  GUID storeGuid;
  GUID objectGuid;
  _ObjectType kind;
  // Checks the kind first so that a store gets E_INVALIDARG instead of a null GUID. An attachment
  // passes here and is refused by getComponents below.
  getType(length, pointer, kind, true);
  if (kind == otStore) VESK_HERE("EntryId::getObjectGuid").raise(E_INVALIDARG);
  getComponents(length, pointer, storeGuid, kind, objectGuid, nullptr, true);
  return objectGuid;
}

// ---- Reading from an object ----------------------------------------------------------

HRESULT readEntryIdProp(EntryId& out, IDbMapiProps* object, ULONG tag) {
  // Refuses a wrong tag before the object is looked at or asked.
  if (PROP_TYPE(tag) != PT_BINARY) return MAPI_E_UNEXPECTED_TYPE;
  if (object == nullptr) return E_INVALIDARG;
  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  MapiBufferHolder<SPropTagArray> tags(alloc.freeBuffer);
  try {
    InternalMapiAlloc::allocSPropTagArray(tags.out(), 1, nullptr, alloc);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  tags->aulPropTag[0] = tag;

  MapiArrayHolder<_SPropValueArray> values(alloc.freeBuffer);
  const HRESULT hr = object->getProps(tags.get(), values.out());
  if (FAILED(hr)) {
    values.release();
    return hr;
  }
  // Only the property ids are compared, because an answer may carry the asked id with the type
  // PT_ERROR.
  if (!values || values->count != 1 || values->props == nullptr ||
      PROP_ID(values->props[0].ulPropTag) != PROP_ID(tag)) {
    return E_INVALIDARG;
  }
  const SPropValue& value = values->props[0];
  switch (PROP_TYPE(value.ulPropTag)) {
    case PT_ERROR: return value.Value.err;
    // The constructor copies the bytes, so out does not depend on the answer's memory. It raises
    // for 1 to 3 bytes, and for 0 bytes with a non-null pointer; out is then unchanged, as the
    // assignment comes after.
    case PT_BINARY: out = EntryId(value.Value.bin.lpb, value.Value.bin.cb); return S_OK;
    default: return MAPI_E_INVALID_OBJECT;
  }
}
