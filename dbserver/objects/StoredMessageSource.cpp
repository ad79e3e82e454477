/*
 * Reads a saved message through the accessor in the caller's transaction, using the id, version
 * and store of the load row it copied. Each successful getProps call hands its caller a newly
 * allocated buffer, to be freed with the function that getFreeBuffer returns.
 */
#include "dbserver/objects/StoredMessageSource.h"

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "platform/hresults.h"

StoredMessageSource::StoredMessageSource(DbAccessor& accessor, const ObjectLoadInfo& row, DbTransaction& transaction)
    : accessor_(accessor), row_(row), transaction_(transaction) {}

HRESULT StoredMessageSource::getProps(const SPropTagArray& tags, ULONG* count, SPropValue** values) {
  if (count == nullptr || values == nullptr) return E_INVALIDARG;
  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  MapiBufferHolder<SPropValue> read(alloc.freeBuffer);
  InternalMapiAlloc::allocSProp(read.out(), tags.cValues, nullptr, alloc);
  ObjectReadInfo object;
  object.object = row_.object;
  object.objectType = static_cast<std::uint32_t>(row_.objectType);
  object.store = row_.store;
  object.readOnly = true;
  // The holder still owns the buffer here, so a failed read frees it on return and leaves count
  // and values as they were.
  const HRESULT hr =
      accessor_.getObjectProps(object, tags.cValues, tags.aulPropTag, read.get(), read.get(), transaction_, false);
  if (FAILED(hr)) return hr;
  *count = tags.cValues;
  *values = read.release();
  return hr;
}

MapiFreeBufferFn StoredMessageSource::getFreeBuffer() const { return MapiAlloc::taskMemoryFunctions().freeBuffer; }

HRESULT StoredMessageSource::openProperty(ULONG, const IID&, ULONG, ULONG, IUnknown** out) {
  // Clears the result first, so a caller that overlooks the error finds null and not a stale
  // pointer.
  if (out != nullptr) *out = nullptr;
  return MAPI_E_NO_SUPPORT;
}

HRESULT StoredMessageSource::getParentId(GUID& out) {
  Guid parent;
  const HRESULT hr = accessor_.getVisibleObjectParentId(row_.object.id, &parent, transaction_);
  if (SUCCEEDED(hr)) out = parent;
  return hr;
}
