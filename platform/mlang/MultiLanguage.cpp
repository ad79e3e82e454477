/*
 * Converts a text stream from one code page to another, with UTF-16 as the form in between. The
 * class factory makes the service object, whose one method builds a TextReader for the source and
 * a TextWriter for the target and hands both to convertStream. That loop reads a piece, decodes
 * it, encodes it and writes it until a read gives no bytes, then finishes the reader and the
 * writer. Both carry state from piece to piece, so a pair of them serves a single conversion.
 */
#include "platform/mlang/MultiLanguage.h"

#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/hresults.h"
#include "platform/text/CodePageCodec.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

constexpr DWORD kUtf16 = 1200;
constexpr ULONG kPieceBytes = 64 * 1024;

// The source side: bytes of the source code page into UTF-16. UTF-16 input is taken as
// it is and checked: whole units, every surrogate paired.
class TextReader {
 public:
  // For UTF-16 no decoder is made, and its absence is what selects the pass-through path in the
  // other methods.
  explicit TextReader(DWORD codePage) {
    if (codePage != kUtf16) decoder_.emplace(codePage, false);
  }

  bool valid() const noexcept { return !decoder_ || decoder_->valid(); }

  // False for input that cannot be converted.
  bool read(std::string_view bytes, std::u16string& out) {
    if (decoder_) return decoder_->decode(bytes, out) == ERROR_SUCCESS;
    // A piece may end in the middle of a unit, so the odd byte waits here for the next one. With 3
    // bytes pending, units is 1: two bytes are copied out and erased, and the third stays.
    pending_.append(bytes);
    const std::size_t units = pending_.size() / sizeof(char16_t);
    const std::size_t start = out.size();
    out.resize(start + units);
    std::memcpy(out.data() + start, pending_.data(), units * sizeof(char16_t));
    pending_.erase(0, units * sizeof(char16_t));
    return checkPairs(std::u16string_view(out).substr(start));
  }

  bool finish(std::u16string& out) {
    if (decoder_) return decoder_->finish(out) == ERROR_SUCCESS;
    // At the end of the input, a leftover byte is half a unit and a pending high surrogate has
    // lost its partner.
    return pending_.empty() && !highPending_;
  }

 private:
  // A unit must be a low surrogate exactly when the one before it was a high one. For D83D DE00
  // the first unit sets highPending_ and the second matches and clears it; a DC00 on its own fails
  // at once. The flag is a member so that a pair may be split between two pieces.
  bool checkPairs(std::u16string_view units) noexcept {
    for (const char16_t unit : units) {
      if (highPending_ != utf::isLowSurrogate(unit)) return false;
      highPending_ = utf::isHighSurrogate(unit);
    }
    return true;
  }

  std::optional<CodePageDecoder> decoder_;
  std::string pending_;
  bool highPending_ = false;
};

// The target side: UTF-16 into bytes of the target code page.
class TextWriter {
 public:
  TextWriter(DWORD codePage, const WCHAR* fallback) {
    if (codePage == kUtf16) return;
    encoder_.emplace(codePage, false);
    // A null or empty fallback leaves the encoder with its own replacement.
    if (fallback != nullptr && *fallback != u'\0') encoder_->setFallback(fallback);
  }

  bool valid() const noexcept { return !encoder_ || encoder_->valid(); }

  bool write(std::u16string_view text, std::string& out) {
    if (encoder_) return encoder_->encode(text, out) == ERROR_SUCCESS;
    out.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
    return true;
  }

  bool finish(std::string& out) { return !encoder_ || encoder_->finish(out) == ERROR_SUCCESS; }

 private:
  std::optional<CodePageEncoder> encoder_;
};

HRESULT writeAll(IStream* target, const std::string& bytes) {
  if (bytes.empty()) return S_OK;
  ULONG written = 0;
  const HRESULT hr = target->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  if (FAILED(hr)) return hr;
  // A stream can report success and still take fewer bytes than offered; going on would leave a
  // gap in the text.
  return written == bytes.size() ? S_OK : STG_E_MEDIUMFULL;
}

HRESULT convertStream(TextReader& reader, TextWriter& writer, IStream* source, IStream* target) {
  std::vector<char> piece(kPieceBytes);
  std::u16string text;
  std::string bytes;
  for (;;) {
    ULONG read = 0;
    const HRESULT hr = source->Read(piece.data(), kPieceBytes, &read);
    if (FAILED(hr)) return hr;
    text.clear();
    bytes.clear();
    const bool last = read == 0;
    // The order matters at the end: text released by reader.finish must be encoded before
    // writer.finish closes the output. When the reader refuses a piece, the writer is not called
    // for it, so nothing of that piece reaches the target, though earlier pieces already have. If
    // the write below fails as well, its HRESULT is returned rather than E_FAIL.
    const bool converted = last ? reader.finish(text) && writer.write(text, bytes) && writer.finish(bytes)
                                : reader.read({piece.data(), read}, text) && writer.write(text, bytes);
    // What was converted before a failure is written all the same.
    if (const HRESULT written = writeAll(target, bytes); FAILED(written)) return written;
    if (!converted) return E_FAIL;
    if (last) return S_OK;
  }
}

class MultiLanguage : public ComObjectRoot, public IMultiLanguage2 {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<MultiLanguage, IMultiLanguage2>()}; }

  HRESULT ConvertStringInIStream(DWORD* mode, DWORD flags, const WCHAR* fallback, DWORD sourceCodePage,
                                 DWORD targetCodePage, IStream* source, IStream* target) override {
    if (mode != nullptr) *mode = 0;
    if (source == nullptr || target == nullptr || (flags & ~MLCONVCHARF_USEDEFCHAR) != 0) return E_INVALIDARG;
    try {
      TextReader reader(sourceCodePage);
      TextWriter writer(targetCodePage, (flags & MLCONVCHARF_USEDEFCHAR) != 0 ? fallback : nullptr);
      // Both code pages are checked before the first read, so a refused call leaves the streams
      // where they were.
      if (!reader.valid() || !writer.valid()) return E_INVALIDARG;
      return convertStream(reader, writer, source, target);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
};

// Makes the service objects. Neither holds a module lock: the service is part of the
// platform, not an object of the server that would keep it from shutting down.
class MultiLanguageFactory : public ComObjectRoot, public IClassFactory {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<MultiLanguageFactory, IClassFactory>()}; }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return ComObjectNoLock<MultiLanguage>::createInstance(iid, out);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

HRESULT getMultiLanguageClassObject(REFIID iid, void** out) noexcept {
  return ComObjectNoLock<MultiLanguageFactory>::createInstance(iid, out);
}
