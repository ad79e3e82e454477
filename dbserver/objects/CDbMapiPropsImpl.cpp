/*
 * Creates an outer object's free-threaded marshaler, then its external connection.
 */
#include "dbserver/objects/CDbMapiPropsImpl.h"

#include "comsupport/ExternalConnection.h"
#include "platform/com/Marshal.h"

namespace dbObjectDetail {

HRESULT createInnerObjects(IUnknown* outer, ComPtr<IUnknown>& marshaler, ComPtr<IUnknown>& externalConnection) {
  // With a null outer, COM would make a standalone marshaler.
  if (outer == nullptr) return E_FAIL;
  HRESULT hr = CoCreateFreeThreadedMarshaler(outer, marshaler.put());
  if (FAILED(hr)) return hr;
  // If this fails, the caller still holds the marshaler.
  return CExternalConnection<true>::create(outer, externalConnection.put());
}

}  // namespace dbObjectDetail
