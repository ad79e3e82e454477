/*
 * Routes a write of a store's own property by its property id, applies that property's rule and
 * passes accepted values to the inherited storeProp. Refusals come back as MAPI status codes,
 * while a failed read of the old value is raised. The two set-once rules read the stored value
 * through the same transaction that will do the write. setEntryID stands apart: it joins no
 * caller's transaction and runs its write attempts itself.
 */
#include "dbserver/props/StorePropsObject.h"

#include "common/ErrorLocation.h"
#include "comsupport/EntryId.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/PropertyDescriptorTables.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr const char* kFile = "StorePropsObject";

constexpr ULONG kStoreSupportMask = 0x340D0003;    // PR_STORE_SUPPORT_MASK
constexpr ULONG kIpmSubtreeEntryId = 0x35E00102;   // PR_IPM_SUBTREE_ENTRYID
constexpr ULONG kArchiveSupportMask = 0xAF240003;  // ArchiveSourceSupportMask
constexpr ULONG kEntryId = 0x0FFF0102;             // PR_ENTRYID
// A bare id, unlike the full tags above, so its case label needs no PROP_ID and says nothing of
// the type.
constexpr USHORT kMailboxOwnerNameId = 0x661C;     // PR_MAILBOX_OWNER_NAME_W

}  // namespace

StorePropsObject::StorePropsObject(const CLock& lock) : SimplePropsObject(&propertySetTraits(), lock) {}

const PropertySetTraits& StorePropsObject::propertySetTraits() { return PropertyDescriptorTables::storeTraits(); }

// The switch looks at the id alone, so a value of the wrong type still reaches its property's
// case: 0x340D0002 has id 0x340D and is refused for its type instead of falling to the default.
// The value is dereferenced at once and must not be null.
HRESULT StorePropsObject::storeSpecialProp(const SPropValue* value, DbTransaction& transaction) {
  const ULONG tag = value->ulPropTag;
  switch (PROP_ID(tag)) {
    case PROP_ID(kStoreSupportMask):
      if (tag != kStoreSupportMask) return MAPI_E_UNEXPECTED_TYPE;
      // The mask lives in the store's second storage.
      return storeProp(getObjectIdRef().version, value, transaction, 1);
    case PROP_ID(kIpmSubtreeEntryId): return storeIpmSubtreeEid(value, transaction);
    case kMailboxOwnerNameId: return storeServerOwnedProp(value, transaction);
    case PROP_ID(kArchiveSupportMask): return storePropArchiveSupportMask(value, transaction);
    default: return MAPI_E_COMPUTED;
  }
}

HRESULT StorePropsObject::setEntryID(ULONG cb, const BYTE* bytes) {
  constexpr const char* function = "StorePropsObject::setEntryID";
  // A count without bytes would be read from nowhere.
  if (cb != 0 && bytes == nullptr) return E_INVALIDARG;
  // The lambda returns nothing, so a failed status has to be raised to reach runWriteAttempts. The
  // value is built inside it, which gives each run a fresh one.
  return runWriteAttempts(TransactionKind::forcedWrite, kFile, __LINE__, function, [&](DbTransaction& transaction) {
    SPropValue value{};
    value.ulPropTag = kEntryId;
    value.Value.bin.cb = cb;
    value.Value.bin.lpb = const_cast<BYTE*>(bytes);
    const HRESULT stored = storeProp(getObjectIdRef().version, &value, transaction, 2);
    if (FAILED(stored)) raiseHResult(stored, kFile, __LINE__, function);
  });
}

// Callers tell a stored value from an absent one by comparing the whole returned tag with the one
// they asked for. The holder frees the buffer also when the read raises.
MapiBufferHolder<SPropValue> StorePropsObject::readStoredValue(ULONG tag, DbTransaction& transaction,
                                                               const char* function) {
  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  MapiBufferHolder<SPropValue> value(alloc.freeBuffer);
  InternalMapiAlloc::allocSProp(value.out(), 1, nullptr, alloc);
  ObjectReadInfo info;
  info.object = getObjectIdRef();
  info.objectType = static_cast<std::uint32_t>(getObjectTypeCode());
  info.store = getStoreIdRef();
  const HRESULT read = getSingleStoredProp(info, tag, *value.get(), value.get(), transaction, false);
  if (FAILED(read)) raiseHResult(read, kFile, __LINE__, function);
  return value;
}

// Connections other than clients skip the read and may replace a mask that is already stored.
HRESULT StorePropsObject::storePropArchiveSupportMask(const SPropValue* value, DbTransaction& transaction) {
  if (value->ulPropTag != kArchiveSupportMask) return MAPI_E_UNEXPECTED_TYPE;
  // A client sets the mask once, while the store has none.
  if (isClientConnection()) {
    const MapiBufferHolder<SPropValue> stored =
        readStoredValue(kArchiveSupportMask, transaction, "StorePropsObject::storePropArchiveSupportMask");
    if (stored->ulPropTag == kArchiveSupportMask) return MAPI_E_COMPUTED;
  }
  return storeProp(getObjectIdRef().version, value, transaction, 2);
}

// Unlike the archive mask, the set-once rule here holds for every connection.
HRESULT StorePropsObject::storeIpmSubtreeEid(const SPropValue* value, DbTransaction& transaction) {
  constexpr const char* function = "StorePropsObject::storeIpmSubtreeEid";
  if (value->ulPropTag != kIpmSubtreeEntryId) return MAPI_E_UNEXPECTED_TYPE;
  const MapiBufferHolder<SPropValue> stored = readStoredValue(kIpmSubtreeEntryId, transaction, function);
  if (stored->ulPropTag == kIpmSubtreeEntryId) {
    // Set once: the same identifier again changes nothing.
    return EntryId(stored->Value.bin) != EntryId(value->Value.bin) ? MAPI_E_COMPUTED : S_OK;
  }
  // The identifier must name a folder of this store, and is checked before it is
  // stored: a refused one is never written.
  GUID folderGuid{};
  // Bytes that cannot be split into components raise, and the catch turns that into a returned
  // status, so one bad value does not escape as an exception.
  try {
    GUID storeGuid{};
    _ObjectType kind = otUnknown;
    EntryId(value->Value.bin).getComponents(folderGuid, storeGuid, kind);
    if (kind != otFolder || Guid(storeGuid) != getObjectIdRef().id) return MAPI_E_COMPUTED;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__, function);
  }
  const HRESULT written = storeProp(getObjectIdRef().version, value, transaction, 2);
  if (FAILED(written)) return written;
  // Runs after the write has succeeded, so a refused or failed identifier never becomes the IPM
  // root.
  transaction.setIpmRootGuid(Guid(folderGuid));
  return S_OK;
}
