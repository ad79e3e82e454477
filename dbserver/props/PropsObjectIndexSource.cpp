/*
 * Adapts a property object to the interface that indexing reads from, passing each call on to
 * object_. Values are copied into memory that the caller frees with the function from
 * getFreeBuffer.
 */
#include "dbserver/props/PropsObjectIndexSource.h"

#include <exception>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/props/BasePropsObject.h"
#include "platform/hresults.h"

Guid PropsObjectIndexSource::getObjectGuid() const { return object_.getObjectIdRef().id; }

std::int64_t PropsObjectIndexSource::getObjectVersion() const { return object_.getObjectIdRef().version; }

HRESULT PropsObjectIndexSource::getProps(const SPropTagArray& tags, ULONG* count, SPropValue** values) {
  if (count == nullptr || values == nullptr) return E_INVALIDARG;
  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  MapiArrayHolder<_SPropValueArray> read(alloc.freeBuffer);
  const HRESULT hr = object_.getProps(&tags, read.out());
  // A success without an array becomes E_FAIL, so a caller that sees success can rely on both
  // outputs.
  if (FAILED(hr) || !read) return FAILED(hr) ? hr : E_FAIL;
  try {
    MapiBufferHolder<SPropValue> copy(alloc.freeBuffer);
    InternalMapiAlloc::allocSProp(copy.out(), read->count, nullptr, alloc);
    for (ULONG i = 0; i < read->count; ++i)
      InternalMapiAlloc::copySProp(&read->props[i], &copy.get()[i], copy.get(), alloc);
    *count = read->count;
    *values = copy.release();
    // Returns the code of the read and not S_OK, so a warning that came with the values survives.
    return hr;
  } catch (const std::exception& error) {
    return DbUtilities::exceptionToHResult(error);
  }
}

MapiFreeBufferFn PropsObjectIndexSource::getFreeBuffer() const { return MapiAlloc::taskMemoryFunctions().freeBuffer; }

HRESULT PropsObjectIndexSource::openProperty(ULONG tag, const IID& iid, ULONG interfaceOptions, ULONG flags,
                                             IUnknown** out) {
  // Bit 0x2 means create and 0x1 modify: flags of 3 set both, while 2 alone is refused with
  // E_INVALIDARG.
  return object_.openProperty(tag, iid, interfaceOptions, (flags & 0x2) != 0 ? 1 : 0, (flags & 0x1) != 0 ? 1 : 0, out);
}

HRESULT PropsObjectIndexSource::getParentId(GUID& out) {
  GUID parent{};
  const HRESULT hr = object_.getParentId(&parent);
  // On failure out keeps the caller's value.
  if (SUCCEEDED(hr)) out = parent;
  return hr;
}
