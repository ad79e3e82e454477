#pragma once
// The RTF conversions of message bodies: HTML to RTF with the HTML encapsulated
// ("\fromhtml1"), which runs here, and the conversions that the RTF conversion server
// carries out (RTF to plain text, compression of the RTF made from HTML).

#include <boost/shared_ptr.hpp>
#include <string>

#include "common/ILogger.h"
#include "platform/com/Stream.h"
#include "platform/wintypes.h"

class RichTextConvertor {
 public:
  // The plain text (UTF-16) of the RTF read from `in`'s position, written at `out`'s
  // position. Up to three attempts through the server; raises E_FAIL with
  // "Conversion of rtf to native body failed" once they are spent.
  static void rtfToUnicode(IStream* in, IStream* out, boost::shared_ptr<ILogger> logger);

  // RTF of the HTML bytes (in `codePage`) with every tag and comment kept as an
  // encapsulated group. Malformed HTML never fails: what matches nothing stays text.
  static void htmlToRtf(const std::string& html, std::string& rtf, UINT codePage);

  // Reads the whole HTML stream (its position kept), converts it and compresses the RTF
  // into `compressedRtf` through the server.
  static void htmlToCompressedRtf(IStream* html, IStream* compressedRtf, UINT codePage,
                                  boost::shared_ptr<ILogger> logger);
};
