/*
 * Turns RTF into plain text through the conversion server, with retries, and HTML into compressed
 * RTF. The second path makes the RTF in this process, puts it into a temporary stream and leaves
 * the compression to WrapCompressedRtfStream.
 */
#include "bodies/RichTextConvertor.h"

#include "bodies/RtfRetries.h"
#include "bodies/RtfWrapperHolder.h"
#include "bodies/WrapCompressedRtfStream.h"
#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "comsupport/StreamUtils.h"
#include "comsupport/VeskStreamWrapper.h"
#include "platform/kernel/Time.h"

namespace {

constexpr ULONG kAdaptiveStorage = 2;
constexpr ULONG kServerObjectTracking = 1;
constexpr DWORD kFailedCallPauseMs = 500;
constexpr DWORD kRaisedPauseMs = 5000;

}  // namespace

void RichTextConvertor::rtfToUnicode(IStream* in, IStream* out, boost::shared_ptr<ILogger> logger) {
  static constexpr const char* kWhere = "RichTextConvertor::rtfToUnicode";
  const rtfRetries::StreamMarks marks(in, out);
  for (int attempt = 1; attempt <= rtfRetries::kAttempts; ++attempt) {
    try {
      // Inside the try, so that an HResultException raised while putting the streams back uses up
      // an attempt like a failed conversion. Exceptions of other types leave the loop at once.
      if (attempt > 1) marks.restore();
      const HRESULT hr = RtfWrapperHolder::instance().rtfToUnicode(in, out);
      if (SUCCEEDED(hr)) return;
      rtfRetries::logFailedCall(logger, attempt, kWhere, L"Calling of RtfWrapper::rtfToUnicode failed", hr);
      // The pause also follows the last attempt, so three failed calls cost 1500 ms before the
      // error is raised.
      Sleep(kFailedCallPauseMs);
    } catch (const HResultException& error) {
      rtfRetries::logRaised(logger, error, kWhere);
      Sleep(kRaisedPauseMs);
    }
  }
  VESK_HERE(kWhere).raise(E_FAIL, L"Conversion of rtf to native body failed");
}

void RichTextConvertor::htmlToCompressedRtf(IStream* html, IStream* compressedRtf, UINT codePage,
                                            boost::shared_ptr<ILogger> logger) {
  const std::string bytes = streamUtils::copyToString(html);
  std::string rtf;
  htmlToRtf(bytes, rtf, codePage);
  ComPtr<IStream> rtfText;
  const HRESULT hr = createWrappedStream(kAdaptiveStorage, rtfText.put(), kServerObjectTracking, false, false, false);
  if (FAILED(hr)) VESK_HERE("RichTextConvertor::htmlToCompressedRtf").raise(hr);
  streamUtils::writeString(rtfText.get(), rtf);
  // Writing left the position at the end; the compression has to read from the first byte.
  streamUtils::rewind(rtfText.get());
  WrapCompressedRtfStream::wrap(codePage, 0x1, compressedRtf, rtfText.get(), std::move(logger));
}
