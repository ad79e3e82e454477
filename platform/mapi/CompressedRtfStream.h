#pragma once
// The wrapper streams over a compressed-RTF stream. For reading, the wrapper decodes
// the whole underlying stream (from its start) on first use and then serves the text:
// Read, Seek, Stat and CopyTo; a corrupt stream makes them fail with
// MAPI_E_CORRUPT_DATA. For writing (MAPI_MODIFY), the wrapper gathers what is written
// and, on Commit, compresses it into the underlying stream, replacing its content, and
// commits that stream.

#include "platform/com/Stream.h"
#include "platform/mapi/MapiEntryPoints.h"
#include "platform/wintypes.h"

namespace compressedRtf {

// E_INVALIDARG without a stream or an out pointer, E_OUTOFMEMORY.
HRESULT wrapStream(IStream* compressed, bool forWriting, IStream** wrapper) noexcept;

// WrapCompressedRTFStream: flags 0 to read, MAPI_MODIFY to write; MAPI_NATIVE_BODY
// gives MAPI_E_NO_SUPPORT (native bodies are not decoded), other flags
// MAPI_E_UNKNOWN_FLAGS.
HRESULT wrapCompressedRtfStream(IStream* compressed, ULONG flags, IStream** wrapper) noexcept;

// WrapCompressedRTFStreamEx: the info record's flags as above (its code pages only
// matter to native bodies); E_INVALIDARG for a missing or short info record or a short
// return record, whose stream flags become 0.
HRESULT wrapCompressedRtfStreamEx(IStream* compressed, const RTF_WCSINFO* info, IStream** wrapper,
                                  RTF_WCSRETINFO* retInfo) noexcept;

}  // namespace compressedRtf
