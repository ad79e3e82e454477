/*
 * Re-encodes the text of one stream into another through the multi-language service object that
 * each convertor holds. The shortcuts only choose code pages; streamToStream does the work, going
 * through a temporary UTF-16 stream or calling convert directly. When a direct conversion from
 * UTF-16 fails, it puts both positions back, mends a copy of the source with fixSurrogates and
 * converts once more. The service's failure codes become exceptions in streamToStream, not in
 * convert.
 */
#include "comsupport/StreamConvertor.h"

#include <new>

#include "common/ErrorLocation.h"
#include "common/Lock.h"
#include "comsupport/StreamUtils.h"
#include "comsupport/VeskStreamWrapper.h"
#include "platform/com/ClassObjects.h"
#include "platform/hresults.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

namespace {

constexpr UINT kUtf16 = 1200;
constexpr UINT kUtf8 = 65001;
constexpr const char* kStreamToStream = "StreamConvertor::streamToStream";
constexpr const char* kFixSurrogates = "StreamConvertor::fixSurrogates";
constexpr const WCHAR kFallback[] = u"?";

// An adaptive stream for the text on its way, released with its holder.
ComPtr<IStream> temporaryStream() {
  ComPtr<IStream> stream;
  const HRESULT hr = createWrappedStream(2, stream.put(), 1, false, false, true);
  if (FAILED(hr)) VESK_HERE(kStreamToStream).raise(hr);
  return stream;
}

void raiseOnFailure(HRESULT hr) {
  if (FAILED(hr)) VESK_HERE(kStreamToStream).raise(hr);
}

}  // namespace

std::shared_ptr<StreamConvertor> StreamConvertor::instance() {
  static CLock lock;
  static std::shared_ptr<StreamConvertor> convertor;
  CLockGuard guard(lock);
  if (!convertor) {
    // Only a failed allocation is translated here; what the constructor raises passes through with
    // its own location.
    try {
      convertor = std::make_shared<StreamConvertor>();
    } catch (const std::bad_alloc&) {
      VESK_HERE("StreamConvertor::instance").raise(E_OUTOFMEMORY);
    }
  }
  return convertor;
}

StreamConvertor::StreamConvertor() {
  const HRESULT hr =
      CoCreateInstance(CLSID_CMultiLanguage, nullptr, CLSCTX_ALL, IID_IMultiLanguage2, multiLanguage_.putVoid());
  if (FAILED(hr)) VESK_HERE("StreamConvertor::StreamConvertor").raise(hr);
}

HRESULT StreamConvertor::convert(UINT sourceCodePage, UINT targetCodePage, IStream* source, IStream* target) {
  DWORD mode = 0;
  return multiLanguage_->ConvertStringInIStream(&mode, MLCONVCHARF_USEDEFCHAR, kFallback, sourceCodePage,
                                                targetCodePage, source, target);
}

void StreamConvertor::streamToStream(UINT sourceCodePage, UINT targetCodePage, IStream* source, IStream* target) {
  if (source == nullptr || target == nullptr) VESK_HERE(kStreamToStream).raise(E_INVALIDARG);

  // With an ANSI code page of 1252, ANSI to UTF-8 runs 1252 to 1200 and then 1200 to 65001. The
  // target is not touched until the first leg has succeeded, and a failure of either leg raises
  // without the surrogate repair.
  if (sourceCodePage != kUtf16 && targetCodePage != kUtf16) {
    const ComPtr<IStream> text = temporaryStream();
    raiseOnFailure(convert(sourceCodePage, kUtf16, source, text.get()));
    streamUtils::rewind(text.get());
    raiseOnFailure(convert(kUtf16, targetCodePage, text.get(), target));
    return;
  }

  // Taken before the attempt, because a failing conversion may already have read from the source
  // and written to the target.
  const auto sourcePosition = static_cast<std::int64_t>(streamUtils::longPos(source));
  const auto targetPosition = static_cast<std::int64_t>(streamUtils::longPos(target));
  const HRESULT hr = convert(sourceCodePage, targetCodePage, source, target);
  if (SUCCEEDED(hr)) return;
  // Only UTF-16 text has surrogates to repair; reading other text as UTF-16 units would
  // damage it.
  if (sourceCodePage != kUtf16) VESK_HERE(kStreamToStream).raise(hr);

  streamUtils::seek(source, sourcePosition, STREAM_SEEK_SET);
  streamUtils::seek(target, targetPosition, STREAM_SEEK_SET);
  const ComPtr<IStream> repaired = temporaryStream();
  streamUtils::copy(source, repaired.get(), false);
  streamUtils::rewind(repaired.get());
  fixSurrogates(repaired.get());
  // fixSurrogates has read the copy to its end, so the second attempt needs the start again.
  streamUtils::rewind(repaired.get());
  raiseOnFailure(convert(sourceCodePage, targetCodePage, repaired.get(), target));
}

void StreamConvertor::utf8ToUnicode(IStream* source, IStream* target) { streamToStream(kUtf8, kUtf16, source, target); }

void StreamConvertor::utf8ToAnsi(IStream* source, IStream* target) { streamToStream(kUtf8, GetACP(), source, target); }

void StreamConvertor::unicodeToUtf8(IStream* source, IStream* target) { streamToStream(kUtf16, kUtf8, source, target); }

void StreamConvertor::ansiToUtf8(IStream* source, IStream* target) { streamToStream(GetACP(), kUtf8, source, target); }

void StreamConvertor::fixSurrogates(IStream* stream) {
  if (stream == nullptr) VESK_HERE(kFixSurrogates).raise(E_INVALIDARG);
  // True while the previous unit is a high surrogate still waiting for its low half. With D800
  // D801 DC00, D801 shows that D800 is unpaired and becomes the waiting one itself; DC00 then
  // completes it, giving FFFD D801 DC00.
  bool afterHigh = false;
  for (;;) {
    BYTE bytes[2] = {};
    ULONG read = 0;
    const HRESULT hr = stream->Read(bytes, sizeof bytes, &read);
    if (FAILED(hr)) VESK_HERE(kFixSurrogates).raise(hr);
    if (read < sizeof bytes) {
      // The waiting high surrogate starts two bytes back, or three when an odd byte was read after
      // it.
      if (afterHigh) writeReplacementChar(-static_cast<LONG>(2 + read), stream);
      return;
    }
    const char16_t unit = static_cast<char16_t>(bytes[0] | bytes[1] << 8);
    if (afterHigh && utf::isLowSurrogate(unit)) {
      afterHigh = false;
      continue;
    }
    if (afterHigh) writeReplacementChar(-4, stream);  // the high surrogate before this unit
    if (utf::isLowSurrogate(unit)) writeReplacementChar(-2, stream);
    afterHigh = utf::isHighSurrogate(unit);
  }
}

void writeReplacementChar(LONG offset, IStream* stream) {
  if (offset == 0) return;
  static constexpr BYTE kReplacement[] = {0xFD, 0xFF};
  const auto position = static_cast<std::int64_t>(streamUtils::longPos(stream));
  streamUtils::seek(stream, offset, STREAM_SEEK_CUR);
  streamUtils::writeString(stream, kReplacement, sizeof kReplacement);
  // A write at -4 ends two bytes short of where the caller was; without this seek fixSurrogates
  // would read the same unit again.
  streamUtils::seek(stream, position, STREAM_SEEK_SET);
}
