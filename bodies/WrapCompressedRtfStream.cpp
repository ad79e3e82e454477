/*
 * Converts between compressed RTF and RTF text through RtfWrapperHolder, trying again after a
 * failed HRESULT as well as after a raised HResultException. The direction bit in the flags
 * decides which stream is marked as source and which as target, and which text the final error
 * carries. The marks are taken once, before the first attempt, so each retry starts from the state
 * the caller passed in.
 */
#include "bodies/WrapCompressedRtfStream.h"

#include "bodies/RtfRetries.h"
#include "bodies/RtfWrapperHolder.h"
#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "platform/hresults.h"
#include "platform/kernel/Time.h"

namespace {

constexpr ULONG kCompress = 0x1;
constexpr DWORD kPauseMs = 5000;

}  // namespace

ULONG WrapCompressedRtfStream::wrap(UINT codePage, ULONG flags, IStream* compressed, IStream* rtfText,
                                    boost::shared_ptr<ILogger> logger) {
  static constexpr const char* kWhere = "WrapCompressedRtfStream::wrap";
  const bool compress = (flags & kCompress) != 0;
  // The stream written is the compressed one when compressing, the RTF text otherwise.
  const rtfRetries::StreamMarks marks(compress ? rtfText : compressed, compress ? compressed : rtfText);
  for (int attempt = 1; attempt <= rtfRetries::kAttempts; ++attempt) {
    try {
      // A failed attempt may already have read from one stream and written to the other.
      if (attempt > 1) marks.restore();
      // Fresh for each attempt, so the flags returned come from the successful call alone.
      ULONG streamFlags = 0;
      const HRESULT hr =
          RtfWrapperHolder::instance().wrapCompressedRtfStreamEx(&streamFlags, codePage, flags, compressed, rtfText);
      if (hr == MAPI_E_NO_SUPPORT)
        VESK_HERE(kWhere).raise(E_FAIL, L"You can't convert rtf to native body without WrapCompressedRTFStreamEx");
      if (SUCCEEDED(hr)) return streamFlags;
      rtfRetries::logFailedCall(logger, attempt, kWhere, L"Calling of RtfWrapper::wrapCompressedRtfStreamEx failed",
                                hr);
      // Each failed attempt pauses, the last included: three failures take at least 3 x 5000 ms =
      // 15 s before E_FAIL is raised.
      Sleep(kPauseMs);
    } catch (const HResultException& error) {
      rtfRetries::logRaised(logger, error, kWhere);
      Sleep(kPauseMs);
    }
  }
  VESK_HERE(kWhere).raise(E_FAIL,
                          compress ? L"Compression of rtf body failed" : L"Conversion of rtf to native body failed");
}
