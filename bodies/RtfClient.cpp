/*
 * Forwards each conversion to the static functions of RichTextConvertor and
 * WrapCompressedRtfStream, whose results and exceptions reach the caller unchanged. The object
 * keeps no state between calls, and each logger pointer is moved on rather than copied again.
 */
#include "bodies/RtfClient.h"

#include "bodies/RichTextConvertor.h"
#include "bodies/WrapCompressedRtfStream.h"

void RtfClient::htmlToCompressedRtf(IStream* html, IStream* compressedRtf, UINT codePage,
                                    boost::shared_ptr<ILogger> logger) {
  RichTextConvertor::htmlToCompressedRtf(html, compressedRtf, codePage, std::move(logger));
}

ULONG RtfClient::wrapCompressedRtf(UINT codePage, ULONG flags, IStream* compressedRtf, IStream* rtfText,
                                   boost::shared_ptr<ILogger> logger) {
  return WrapCompressedRtfStream::wrap(codePage, flags, compressedRtf, rtfText, std::move(logger));
}

void RtfClient::rtfToUnicode(IStream* rtf, IStream* plain, boost::shared_ptr<ILogger> logger) {
  RichTextConvertor::rtfToUnicode(rtf, plain, std::move(logger));
}
