// WrapCompressedRTFStreamEx, left out of the substitute's build for callers that must
// cope without it.

#include <type_traits>

#include "platform/mapi/CompressedRtfStream.h"
#include "platform/mapi/MapiEntryPoints.h"

extern "C" HRESULT WrapCompressedRTFStreamEx(IStream* compressed, const RTF_WCSINFO* info, IStream** wrapper,
                                             RTF_WCSRETINFO* retInfo) {
  return compressedRtf::wrapCompressedRtfStreamEx(compressed, info, wrapper, retInfo);
}

static_assert(std::is_same_v<decltype(&WrapCompressedRTFStreamEx), LPWRAPCOMPRESSEDRTFSTREAMEX>);
