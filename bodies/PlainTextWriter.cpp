#include "bodies/PlainTextWriter.h"

#include <string_view>

#include "comsupport/StrUtils.h"

namespace htmlToPlain {
namespace {

constexpr std::wstring_view kCrLf = L"\r\n";
constexpr wchar_t kReplacementCharacter = 0xFFFD;

bool isCharacter(std::uint32_t value) { return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF); }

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
  const std::wstring text = strUtils::toWideOrUtf8(bytes.data(), codePage_, bytes.size());
  if (!text.empty()) write(text.data(), text.size());
}

void PlainTextWriter::strToOut(char byte) {
  if (!outputEnabled_) return;
  const std::wstring text = strUtils::toWideOrUtf8(&byte, codePage_, 1);
  if (!text.empty()) write(text.data(), 1);
}

void PlainTextWriter::write(const wchar_t* text, std::size_t length) {
  output_.write(text, static_cast<std::streamsize>(length));
  // A full buffer drops its oldest character; only the last two can stay.
  const std::size_t kept = length < recent_.capacity() ? length : recent_.capacity();
  for (const wchar_t* c = text + length - kept; c != text + length; ++c) recent_.push_back(*c);
}

}  // namespace htmlToPlain
