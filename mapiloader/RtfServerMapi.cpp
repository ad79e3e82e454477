/*
 * Forwards four MAPI calls to functions that BoundEntryPoint looks up by export name through the
 * slot given to the constructor. Each method fetches its pointer anew on every call and tests that
 * same local copy before calling through it.
 */
#include "mapiloader/RtfServerMapi.h"

#include "platform/hresults.h"

namespace mapiLoader {

RtfServerMapi::RtfServerMapi(MapiModuleSlot& slot)
    : initialize_(slot, "MAPIInitialize"),
      uninitialize_(slot, "MAPIUninitialize"),
      wrap_(slot, "WrapCompressedRTFStream"),
      wrapEx_(slot, "WrapCompressedRTFStreamEx") {}

HRESULT RtfServerMapi::MAPIInitialize(void* mapiInit) {
  const LPMAPIINITIALIZE function = initialize_.get();
  return function != nullptr ? function(mapiInit) : E_FAIL;
}

void RtfServerMapi::MAPIUninitialize() {
  if (const LPMAPIUNINITIALIZE function = uninitialize_.get(); function != nullptr) function();
}

HRESULT RtfServerMapi::WrapCompressedRTFStream(IStream* compressed, ULONG flags, IStream** wrapper) {
  const LPWRAPCOMPRESSEDRTFSTREAM function = wrap_.get();
  return function != nullptr ? function(compressed, flags, wrapper) : E_FAIL;
}

HRESULT RtfServerMapi::WrapCompressedRTFStreamEx(IStream* compressed, const RTF_WCSINFO* info, IStream** wrapper,
                                                 RTF_WCSRETINFO* retInfo) {
  const LPWRAPCOMPRESSEDRTFSTREAMEX function = wrapEx_.get();
  // The arguments are not checked here: a null stream goes on to the library, whose own code comes
  // back unchanged.
  return function != nullptr ? function(compressed, info, wrapper, retInfo) : E_FAIL;
}

RtfServerMapi& rtfServerMapi() {
  // Built on the first call, which C++ guards against concurrent first callers, so
  // processMapiModule() does not run during static initialisation.
  static RtfServerMapi entryPoints(processMapiModule());
  return entryPoints;
}

}  // namespace mapiLoader
