#include "dbserver/objects/CDbMapiPropsImpl.h"

#include "comsupport/ExternalConnection.h"
#include "platform/com/Marshal.h"

namespace dbObjectDetail {

HRESULT createInnerObjects(IUnknown* outer, ComPtr<IUnknown>& marshaler, ComPtr<IUnknown>& externalConnection) {
  if (outer == nullptr) return E_FAIL;
  HRESULT hr = CoCreateFreeThreadedMarshaler(outer, marshaler.put());
  if (FAILED(hr)) return hr;
  return CExternalConnection<true>::create(outer, externalConnection.put());
}

HRESULT notImplemented(BasePropsObject& props, const char* function) noexcept {
  constexpr const wchar_t* text = L"Property streams are not available for this object";
  if (const auto& logger = props.getLogger(); logger && logger->isEnabled(logSeverity::error, logFacility::database)) {
    logger->log(logSeverity::error, logFacility::database, "CDbMapiProps", __LINE__, function, text, E_NOTIMPL);
  }
  props.getErrorReporter()->setLastError(E_NOTIMPL, function, text);
  return E_NOTIMPL;
}

}  // namespace dbObjectDetail
