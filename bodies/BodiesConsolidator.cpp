#include "bodies/BodiesConsolidator.h"

#include "bodies/HtmlToPlain.h"
#include "common/ErrorLocation.h"
#include "comsupport/VeskStreamWrapper.h"
#include "platform/text/CodePages.h"

namespace {

constexpr std::uint32_t kWrittenBits = 0x55;
constexpr std::uint32_t kAdaptiveStorage = 2;
constexpr ULONG kServerObjectTracking = 1;

std::uint32_t stateBits(std::uint32_t state, unsigned shift) {
  if (state == bodyWritten) return 0x1u << shift;
  if (state == bodyDeleted) return 0x2u << shift;
  return 0;
}

}  // namespace

BodiesConsolidator::BodiesConsolidator(IRtfClient& rtfClient) : rtfClient_(rtfClient) {}

std::uint32_t BodiesConsolidator::makeChangedTypes(std::uint32_t plain, std::uint32_t html, std::uint32_t rtf,
                                                   std::uint32_t fourth) {
  return stateBits(plain, 0) | stateBits(html, 2) | stateBits(rtf, 4) | stateBits(fourth, 6);
}

void BodiesConsolidator::setChangedTypes(std::uint32_t mask) {
  if (mask > 0xFF) VESK_HERE("BodiesConsolidator::setChangedTypes").raise(E_INVALIDARG);
  // A kind is written (W) when its written bit is set and its deleted bit clear, and
  // touched when either is set.
  const auto written = [mask](std::uint32_t kind) { return (mask & kind) != 0 && (mask & (kind << 1)) == 0; };
  const auto touched = [mask](std::uint32_t kind) { return (mask & (kind | kind << 1)) != 0; };
  const std::uint32_t writtenBits = mask & kWrittenBits;

  std::uint32_t source = 0;
  if (written(kHtmlBody) && !(written(kPlainBody) && written(kRtfBody)))
    source = kHtmlBody;
  else if (written(kRtfBody) && !written(kPlainBody) && !written(kHtmlBody))
    source = kRtfBody;

  // Plain text is made only from a source: a save that merely deleted the HTML or the
  // RTF body keeps the plain body it has.
  std::uint32_t destination = 0;
  if (!touched(kPlainBody) && source != 0) destination |= kPlainBody;
  if ((writtenBits & kHtmlBody) != 0 && (writtenBits & kRtfBody) == 0) destination |= kRtfBody;

  // A plain body written alone makes both other bodies stale.
  std::uint32_t toDelete = 0;
  if ((writtenBits & kHtmlBody) == 0 && (writtenBits & (kPlainBody | kRtfBody)) != 0) toDelete |= kHtmlBody;
  if ((writtenBits & (kHtmlBody | kRtfBody)) == 0 && (writtenBits & kPlainBody) != 0) toDelete |= kRtfBody;

  changed_ = mask;
  source_ = source;
  destination_ = destination;
  delete_ = toDelete;
}

void BodiesConsolidator::process(boost::shared_ptr<ILogger> logger) {
  const char* const where = "BodiesConsolidator::process";
  if ((destination_ & kPlainBody) != 0) {
    if (!plainOut_) VESK_HERE(where).raise(E_INVALIDARG);
    if ((source_ & kHtmlBody) != 0) {
      if (!htmlIn_) VESK_HERE(where).raise(E_INVALIDARG);
      htmlToPlain::convert(htmlIn_.get(), plainOut_.get(), codePage_, subject_, logger, codePageVerified_);
    } else if ((source_ & kRtfBody) != 0) {
      if (!rtfIn_) VESK_HERE(where).raise(E_INVALIDARG);
      ComPtr<IStream> rtfText;
      const HRESULT hr =
          createWrappedStream(kAdaptiveStorage, rtfText.put(), kServerObjectTracking, false, false, false);
      if (FAILED(hr)) VESK_HERE(where).raise(hr);
      // The RTF is decompressed with the process's own ANSI code page, not the message's.
      rtfClient_.wrapCompressedRtf(GetACP(), 0, rtfIn_.get(), rtfText.get(), logger);
      rtfClient_.rtfToUnicode(rtfText.get(), plainOut_.get(), logger);
    }
  }
  if ((destination_ & kRtfBody) != 0) {
    if (!rtfOut_ || !htmlIn_) VESK_HERE(where).raise(E_INVALIDARG);
    rtfClient_.htmlToCompressedRtf(htmlIn_.get(), rtfOut_.get(), codePage_, logger);
  }
}
