#include "bodies/PlainTextWriter.h"

#include <algorithm>
#include <numeric>
#include <string_view>

#include "comsupport/StrUtils.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace htmlToPlain {
namespace {

constexpr std::wstring_view kCrLf = L"\r\n";
constexpr std::size_t kHeldCharacters = 4096;
constexpr wchar_t kReplacementCharacter = 0xFFFD;

bool isAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) == 0; });
}

bool isCharacter(std::uint32_t value) { return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF); }

// Whether every run of ASCII bytes decodes to the same characters in the code page, so
// that such runs need no converter. Stateful code pages shift on ASCII bytes; a code
// page that cannot be decoded reads its bytes as UTF-8.
bool decodesAsciiAsItself(CodePageDecoder& decoder, UINT codePage) {
  if (codePage == CP_UTF7 || (codePage >= 50220 && codePage <= 50229) || codePage == kHzCodePage) return false;
  if (!decoder.valid()) return true;
  std::string ascii(0x80, '\0');
  std::iota(ascii.begin(), ascii.end(), '\0');
  std::u16string units;
  const bool decoded = decoder.decode(ascii, units) == ERROR_SUCCESS && decoder.finish(units) == ERROR_SUCCESS;
  return decoded && std::equal(ascii.begin(), ascii.end(), units.begin(), units.end(),
                               [](char byte, char16_t unit) { return unit == static_cast<char16_t>(byte); });
}

}  // namespace

PlainTextWriter::PlainTextWriter(std::wostream& output, UINT codePage, bool codePageVerified,
                                 boost::shared_ptr<ILogger> logger)
    : output_(output), codePage_(codePage), codePageVerified_(codePageVerified), logger_(std::move(logger)) {}

void PlainTextWriter::replaceToOut(const std::wstring& text) {
  if (!outputEnabled_ || text.empty()) return;
  write(text.data(), text.size());
}

void PlainTextWriter::replaceToOut(std::uint32_t value) {
  if (!outputEnabled_) return;
  // A wide character holds a whole code point; the stream device writes one above
  // U+FFFF as its two UTF-16 units.
  const wchar_t character = isCharacter(value) ? static_cast<wchar_t>(value) : kReplacementCharacter;
  write(&character, 1);
}

void PlainTextWriter::replaceToOutOptCrLf(const std::wstring& text) {
  if (!outputEnabled_) return;
  std::wstring_view rest(text);
  if (rest.starts_with(kCrLf) && (recent_.empty() || recentCharacters() == kCrLf)) rest.remove_prefix(kCrLf.size());
  if (!rest.empty()) write(rest.data(), rest.size());
}

void PlainTextWriter::strToOut(const std::string& bytes) {
  if (!outputEnabled_ || bytes.empty()) return;
  useCodePage();
  if (asciiAsItself_ && isAscii(bytes)) return writeAscii(bytes);
  const std::wstring text = decode(bytes);
  if (!text.empty()) write(text.data(), text.size());
}

void PlainTextWriter::strToOut(char byte) {
  if (!outputEnabled_) return;
  useCodePage();
  if (asciiAsItself_ && (byte & 0x80) == 0) {
    const auto character = static_cast<wchar_t>(byte);
    write(&character, 1);
    return;
  }
  const std::wstring text = decode(std::string_view(&byte, 1));
  if (!text.empty()) write(text.data(), 1);
}

void PlainTextWriter::flush() {
  if (held_.empty()) return;
  output_.write(held_.data(), static_cast<std::streamsize>(held_.size()));
  held_.clear();
}

void PlainTextWriter::useCodePage() {
  const UINT codePage = codePage_ == CP_ACP ? GetACP() : codePage_;
  if (!decoder_ || decoderCodePage_ != codePage) {
    decoder_.emplace(codePage, false);
    decoderCodePage_ = codePage;
    asciiAsItself_ = decodesAsciiAsItself(*decoder_, codePage);
  }
}

std::wstring PlainTextWriter::decode(std::string_view bytes) {
  // A finished decoder is back in its initial state, so each run decodes as on its own.
  useCodePage();
  if (asciiAsItself_ && isAscii(bytes)) return std::wstring(bytes.begin(), bytes.end());
  std::u16string units;
  if (decoder_->valid() &&
      (decoder_->decode(bytes, units) != ERROR_SUCCESS || decoder_->finish(units) != ERROR_SUCCESS)) {
    units.clear();
    decoder_.reset();
  }
  if (units.empty()) return strUtils::utf8ToWide(bytes.data(), bytes.size());
  return utf::utf16ToWide(units, utf::Surrogates::Keep);
}

void PlainTextWriter::writeAscii(std::string_view bytes) {
  held_.append(bytes.begin(), bytes.end());
  const std::size_t kept = std::min(bytes.size(), recent_.capacity());
  for (const char c : bytes.substr(bytes.size() - kept)) recent_.push_back(static_cast<wchar_t>(c));
  if (held_.size() >= kHeldCharacters) flush();
}

void PlainTextWriter::write(const wchar_t* text, std::size_t length) {
  held_.append(text, length);
  if (held_.size() >= kHeldCharacters) flush();
  // A full buffer drops its oldest character; only the last two can stay.
  const std::size_t kept = length < recent_.capacity() ? length : recent_.capacity();
  for (const wchar_t* c = text + length - kept; c != text + length; ++c) recent_.push_back(*c);
}

}  // namespace htmlToPlain
