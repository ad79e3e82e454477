#pragma once
// The body consolidator's conversions carried out by the RTF conversion server: the
// IRtfClient of the backend, over RichTextConvertor and WrapCompressedRtfStream.

#include "bodies/IRtfClient.h"

class RtfClient : public IRtfClient {
 public:
  void htmlToCompressedRtf(IStream* html, IStream* compressedRtf, UINT codePage,
                           boost::shared_ptr<ILogger> logger) override;
  ULONG wrapCompressedRtf(UINT codePage, ULONG flags, IStream* compressedRtf, IStream* rtfText,
                          boost::shared_ptr<ILogger> logger) override;
  void rtfToUnicode(IStream* rtf, IStream* plain, boost::shared_ptr<ILogger> logger) override;
};
