#pragma once
// The RTF conversions body consolidation asks for, all carried out by the RTF conversion
// server: compressed RTF (with the HTML encapsulated) from an HTML body, compression and
// decompression of RTF, and the plain text of RTF. Each raises HResultException on
// failure (E_FAIL with the conversion's text once its retries are spent). The streams
// belong to the caller and are not kept.

#include <boost/shared_ptr.hpp>

#include "common/ILogger.h"
#include "platform/com/Stream.h"
#include "platform/wintypes.h"

// Flag of wrapCompressedRtf: compress the RTF text into the compressed stream; without
// it the compressed stream is decompressed into the RTF text stream.
inline constexpr ULONG kRtfCompress = 0x1;

class IRtfClient {
 public:
  virtual ~IRtfClient() = default;

  // Reads the whole HTML stream (bytes in `codePage`) and writes its compressed RTF at
  // the output's position.
  virtual void htmlToCompressedRtf(IStream* html, IStream* compressedRtf, UINT codePage,
                                   boost::shared_ptr<ILogger> logger) = 0;
  // Compresses or decompresses between the two streams by `flags`; the server's stream
  // flags. After decompression the RTF text stream is at its start.
  virtual ULONG wrapCompressedRtf(UINT codePage, ULONG flags, IStream* compressedRtf, IStream* rtfText,
                                  boost::shared_ptr<ILogger> logger) = 0;
  // The plain text (UTF-16) of the RTF text read from `rtf`'s position.
  virtual void rtfToUnicode(IStream* rtf, IStream* plain, boost::shared_ptr<ILogger> logger) = 0;
};
