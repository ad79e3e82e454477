#pragma once
// Compression and decompression of RTF through the RTF conversion server, with the
// retries a server that is starting, ending or busy needs.

#include <boost/shared_ptr.hpp>

#include "common/ILogger.h"
#include "platform/com/Stream.h"
#include "platform/wintypes.h"

class WrapCompressedRtfStream {
 public:
  // With bit 0x1 of `flags` the RTF text is compressed into `compressed`, without it
  // `compressed` is decompressed into `rtfText`. The stream flags the server reports.
  // Up to three attempts; raises E_FAIL once they are spent.
  static ULONG wrap(UINT codePage, ULONG flags, IStream* compressed, IStream* rtfText,
                    boost::shared_ptr<ILogger> logger);
};
