/*
 * Helpers over IStream that turn failed calls into raised errors naming the helper, so callers
 * need not test each HRESULT. They position, measure, copy, read and write streams, detect the
 * code page of a text and convert multibyte text to UTF-16. Public overloads settle the length and
 * pass it to the detail functions, which make the actual stream calls. Most work from the current
 * position, so callers that need the whole stream must rewind first or use a function that does so
 * itself.
 */
#include "comsupport/StreamUtils.h"

#include <array>
#include <cstring>
#include <cwchar>
#include <sstream>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "comsupport/ComStreamDevice.h"
#include "comsupport/HResultOf.h"
#include "comsupport/IConvFilter.h"
#include "platform/text/Utf.h"

namespace streamUtils {
namespace {

constexpr ULONG kPiece = 4096;

void checkNotNull(const void* stream, const char* location) {
  if (stream == nullptr) VESK_HERE(location).raise(E_INVALIDARG);
}

// Puts a stream back at a position when the scope is left by an exception.
class PositionRestorer {
 public:
  PositionRestorer(IStream* stream, std::uint64_t position) noexcept : stream_(stream), position_(position) {}
  // The result of Seek is ignored: an error is already on its way out, and a destructor must not
  // raise a second one.
  ~PositionRestorer() {
    if (stream_ == nullptr) return;
    LARGE_INTEGER move{};
    move.QuadPart = static_cast<LONGLONG>(position_);
    stream_->Seek(move, STREAM_SEEK_SET, nullptr);
  }
  PositionRestorer(const PositionRestorer&) = delete;
  PositionRestorer& operator=(const PositionRestorer&) = delete;
  void dismiss() noexcept { stream_ = nullptr; }

 private:
  IStream* stream_;
  std::uint64_t position_;
};

// Writes all `count` bytes; a stream that takes fewer raises STG_E_MEDIUMFULL.
void writeAll(IStream* stream, const void* bytes, ULONG count, const char* location) {
  ULONG written = 0;
  checkHResult(stream->Write(bytes, count, &written), VESK_HERE(location));
  if (written != count) VESK_HERE(location).raise(STG_E_MEDIUMFULL);
}

}  // namespace

namespace detail {

void checkStream(IStream* stream) { checkNotNull(stream, "streamUtils::detail::checkStream"); }

// Without `exact` a short read is a normal result and the count tells how much came. With it, a
// short read raises, but the bytes are already in the buffer and the stream has moved on.
ULONG readData(IStream* stream, void* buffer, ULONG count, bool exact) {
  checkStream(stream);
  checkNotNull(buffer, "streamUtils::detail::readData");
  ULONG done = 0;
  checkHResult(stream->Read(buffer, count, &done), VESK_HERE("streamUtils::detail::readData"));
  if (exact && done != count) VESK_HERE("streamUtils::detail::readData").raise(STG_E_READFAULT);
  return done;
}

void writeStr(IStream* stream, const char* bytes, ULONG count) {
  checkStream(stream);
  if (bytes == nullptr) return;
  checkHResult(stream->Write(bytes, count, nullptr), VESK_HERE("streamUtils::detail::writeStr"));
}

void writeStr(IStream* stream, const char16_t* text, ULONG count) {
  checkStream(stream);
  if (text == nullptr) return;
  // Widened before multiplying: 0x80000000 units would give 0 in 32 bits, whereas size_cast gets
  // to see 0x100000000.
  const ULONG bytes = size_cast<ULONG>(std::uint64_t{count} * sizeof(char16_t));
  checkHResult(stream->Write(text, bytes, nullptr), VESK_HERE("streamUtils::detail::writeStr"));
}

}  // namespace detail

void rewind(IStream* stream) {
  detail::checkStream(stream);
  checkHResult(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr), VESK_HERE("streamUtils::rewind"));
}

void seek(IStream* stream, std::int64_t offset, DWORD origin) {
  checkNotNull(stream, "streamUtils::seek");
  LARGE_INTEGER move{};
  move.QuadPart = offset;
  checkHResult(stream->Seek(move, origin, nullptr), VESK_HERE("streamUtils::seek"));
}

std::uint64_t longPos(IStream* stream) {
  checkNotNull(stream, "streamUtils::longPos");
  ULARGE_INTEGER position{};
  checkHResult(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &position), VESK_HERE("streamUtils::longPos"));
  return position.QuadPart;
}

// Copies from the source's current position to its end, the count of ~0 standing for everything
// left. The saved position is put back only after a successful copy; an error leaves the source
// where it stopped.
void copy(IStream* source, IStream* destination, bool keepSourcePosition) {
  detail::checkStream(source);
  detail::checkStream(destination);
  if (source == destination) VESK_HERE("streamUtils::copy").raise(E_INVALIDARG);
  ULARGE_INTEGER saved{};
  if (keepSourcePosition) {
    checkHResult(source->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &saved), VESK_HERE("streamUtils::copy"));
  }
  ULARGE_INTEGER all{};
  all.QuadPart = ~0ULL;
  checkHResult(source->CopyTo(destination, all, nullptr, nullptr), VESK_HERE("streamUtils::copy"));
  if (keepSourcePosition) {
    LARGE_INTEGER back{};
    back.QuadPart = static_cast<LONGLONG>(saved.QuadPart);
    checkHResult(source->Seek(back, STREAM_SEEK_SET, nullptr), VESK_HERE("streamUtils::copy"));
  }
}

ULONG getStreamSize(IStream* stream) {
  checkNotNull(stream, "streamUtils::getStreamSize");
  STATSTG status{};
  checkHResult(stream->Stat(&status, STATFLAG_NONAME), VESK_HERE("streamUtils::getStreamSize"));
  // The result has 32 bits, so a stream of 4 GiB or more is refused rather than reported with its
  // size cut.
  if (status.cbSize.u.HighPart != 0) VESK_HERE("streamUtils::getStreamSize").raise(MEM_E_INVALID_SIZE);
  return status.cbSize.u.LowPart;
}

// Adds to what `bytes` already holds, reading up to the first read that yields nothing. Without
// `keepPosition` the stream stays at its end. If a read raises, the pieces before it remain in
// `bytes` and the position is not put back.
void appendToString(IStream* stream, std::string& bytes, bool keepPosition, bool fromStart) {
  static constexpr const char* kWhere = "streamUtils::appendToString";
  checkNotNull(stream, kWhere);
  LARGE_INTEGER zero{};
  ULARGE_INTEGER position{};
  checkHResult(stream->Seek(zero, STREAM_SEEK_CUR, &position), VESK_HERE(kWhere));
  if (fromStart) checkHResult(stream->Seek(zero, STREAM_SEEK_SET, nullptr), VESK_HERE(kWhere));
  char piece[1024];
  for (;;) {
    ULONG done = 0;
    checkHResult(stream->Read(piece, sizeof piece, &done), VESK_HERE(kWhere));
    if (done == 0) break;
    bytes.append(piece, done);
  }
  if (!keepPosition) return;
  LARGE_INTEGER back{};
  back.QuadPart = static_cast<LONGLONG>(position.QuadPart);
  checkHResult(stream->Seek(back, STREAM_SEEK_SET, nullptr), VESK_HERE(kWhere));
}

std::string copyToString(IStream* stream) {
  checkNotNull(stream, "streamUtils::copyToString");
  std::string bytes;
  appendToString(stream, bytes, true, true);
  return bytes;
}

// Reads at most size - 1 bytes into a zeroed buffer, so the text is always terminated: a buffer of
// 8 takes 7 bytes, and `exact` asks for those 7. The size must be at least 1, because the
// subtraction is unsigned.
ULONG readToBuffer(IStream* stream, void* buffer, std::size_t size, bool exact) {
  if (buffer != nullptr) std::memset(buffer, 0, size);
  return detail::readData(stream, buffer, size_cast<ULONG>(size - 1), exact);
}

// A length of 0 means "up to the terminator", so it cannot be used to write nothing from a
// non-empty text. A null text with length 0 writes nothing.
void writeString(IStream* stream, const char* text, LONG length) {
  if (length == 0 && text != nullptr) length = size_cast<LONG>(std::strlen(text));
  detail::writeStr(stream, text, size_cast<ULONG>(length));
}

// The length counts 16-bit units, not bytes; writeStr does the doubling.
void writeString(IStream* stream, const char16_t* text, LONG length) {
  if (length == 0 && text != nullptr) length = size_cast<LONG>(std::char_traits<char16_t>::length(text));
  detail::writeStr(stream, text, size_cast<ULONG>(length));
}

// Goes straight to writeStr with the known size, so embedded zeros are written and an empty string
// is not measured again.
void writeString(IStream* stream, const std::string& text) {
  detail::writeStr(stream, text.data(), size_cast<ULONG>(text.size()));
}

void writeString(IStream* stream, const std::u16string& text) {
  detail::writeStr(stream, text.data(), size_cast<ULONG>(text.size()));
}

void writeString(IStream* stream, const std::wstring& text) {
  writeString(stream, utf::wideToUtf16(text, utf::Surrogates::Keep));
}

void writeString(IStream* stream, const BYTE* bytes, std::size_t length) {
  detail::writeStr(stream, reinterpret_cast<const char*>(bytes), size_cast<ULONG>(length));
}

// Reads the whole stream from its start, wherever it stood, and leaves it at the old position on
// success and on error.
DetectedCodePage detectTextCodePage(IStream* stream, std::uint16_t defaultCodePage, std::uint16_t fallbackCodePage) {
  checkNotNull(stream, "streamUtils::detectTextCodePage");
  const std::uint64_t saved = longPos(stream);
  PositionRestorer restorer(stream, saved);
  rewind(stream);
  detail::Utf8Detector detector;
  std::array<std::uint8_t, kPiece> piece{};
  for (;;) {
    ULONG done = 0;
    checkHResult(stream->Read(piece.data(), kPiece, &done), VESK_HERE("streamUtils::detectTextCodePage"));
    if (done == 0) break;
    detector.feed(piece.data(), done);
  }
  // On the normal path the position is restored by a checked seek, so that a failure is raised
  // instead of being swallowed by the destructor.
  restorer.dismiss();
  seek(stream, static_cast<std::int64_t>(saved), STREAM_SEEK_SET);
  return detector.result(defaultCodePage, fallbackCodePage);
}

// Converts from the source's current position to its end and writes UTF-16 units without a
// terminator. An error midway leaves the pieces already converted in the destination.
void multibyteToUnicode(IStream* source, IStream* destination, UINT codePage) {
  checkNotNull(source, "streamUtils::multibyteToUnicode");
  checkNotNull(destination, "streamUtils::multibyteToUnicode");
  ComStreamDeviceT<char> input(source);
  // The decoder writes each piece's text here; it goes into the destination at once, so
  // that a failing write is reported rather than lost in a stream's bad state.
  std::wostringstream text;
  IConvFilter filter(text, codePage);
  const auto drain = [&] {
    // Takes the decoded text out and empties the stream, so the next drain sees only new text.
    const std::wstring decoded = std::move(text).str();
    text.str({});
    if (decoded.empty()) return;
    const std::u16string units = utf::wideToUtf16(decoded, utf::Surrogates::Keep);
    writeAll(destination, units.data(), size_cast<ULONG>(units.size() * sizeof(char16_t)),
             "streamUtils::ComStreamDeviceT<wchar_t>::write");
  };
  std::array<char, kPiece> piece{};
  for (std::streamsize got = 0; (got = input.read(piece.data(), kPiece)) > 0;) {
    filter.write(piece.data(), got);
    drain();
  }
  // Closing may still produce text from what the filter held back, so one more drain has to
  // follow.
  filter.close();
  drain();
}

HRESULT createStream(ULONG kind, IStream** out, bool readOnly, bool autoCommit, bool commitOnRelease) noexcept {
  // Checked before the cast, which would accept any number; the test relies on Adaptive being the
  // highest kind.
  if (kind > static_cast<ULONG>(StreamStorageKind::Adaptive)) return E_INVALIDARG;
  return DataStream::create(static_cast<StreamStorageKind>(kind), readOnly, autoCommit, commitOnRelease, out);
}

}  // namespace streamUtils
