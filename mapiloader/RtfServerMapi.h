#pragma once
// The four MAPI entry points of the RTF conversion server, bound lazily through the
// MAPI library locator. Without a MAPI library, or when the library lacks the entry
// point, the calls give E_FAIL and MAPIUninitialize does nothing; a missing
// WrapCompressedRTFStreamEx is how a caller learns that only WrapCompressedRTFStream
// exists.

#include "mapiloader/BoundEntryPoint.h"
#include "platform/mapi/MapiEntryPoints.h"

namespace mapiLoader {

class RtfServerMapi {
 public:
  explicit RtfServerMapi(MapiModuleSlot& slot);

  HRESULT MAPIInitialize(void* mapiInit);
  void MAPIUninitialize();
  HRESULT WrapCompressedRTFStream(IStream* compressed, ULONG flags, IStream** wrapper);
  HRESULT WrapCompressedRTFStreamEx(IStream* compressed, const RTF_WCSINFO* info, IStream** wrapper,
                                    RTF_WCSRETINFO* retInfo);

 private:
  BoundEntryPoint<LPMAPIINITIALIZE> initialize_;
  BoundEntryPoint<LPMAPIUNINITIALIZE> uninitialize_;
  BoundEntryPoint<LPWRAPCOMPRESSEDRTFSTREAM> wrap_;
  BoundEntryPoint<LPWRAPCOMPRESSEDRTFSTREAMEX> wrapEx_;
};

// The process's entry points, over processMapiModule().
RtfServerMapi& rtfServerMapi();

}  // namespace mapiLoader
