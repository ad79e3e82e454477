/*
 * Writes the fields and lines of hive files and reads the fields back. Escaping keeps spaces and
 * line breaks out of every text, which is why fields can split a line at each space without
 * looking at quotes. The two length functions work out what putKeyLine and putValueLine would
 * write without building the line, so a change to either form has to be made in both places.
 */
#include "platform/registry/HiveText.h"

#include "platform/text/Utf.h"

namespace registry::hivetext {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Takes an unsigned char so that UTF-8 bytes from 0x80 up pass unescaped rather than comparing as
// negative. "x y%" becomes 'x%20y%25.
bool escaped(unsigned char c) { return c <= 0x20 || c == '%' || c == 0x7F; }

// Starts at 1 for the leading quote: "two words%" gives 1 + 8 + 3 + 3 = 15.
std::size_t textLength(std::wstring_view text) {
  std::size_t length = 1;
  for (unsigned char c : utf::wideToUtf8(text, utf::Surrogates::Keep)) length += escaped(c) ? 3 : 1;
  return length;
}

std::size_t numberLength(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void putText(std::string& out, std::wstring_view text) {
  out += '\'';
  for (unsigned char c : utf::wideToUtf8(text, utf::Surrogates::Keep)) {
    if (escaped(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

void putNumber(std::string& out, std::uint64_t value) { out += std::to_string(value); }

void putData(std::string& out, const std::vector<BYTE>& data) {
  if (data.empty()) {
    out += '-';
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + 2 * data.size());
  char* hex = out.data() + at;
  for (BYTE b : data) {
    *hex++ = kHex[b >> 4];
    *hex++ = kHex[b & 0xF];
  }
}

// The views point into the line's text, which must outlive them. Two spaces in a row or one at the
// end give an empty field, and an empty line gives one empty field.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t end = line.find(' ', start);
    out.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// A lone quote is the empty text, while an empty field is refused. So is a "%" without two hex
// digits after it.
std::optional<std::wstring> getText(std::string_view field) {
  if (field.empty() || field[0] != '\'') return std::nullopt;
  std::string bytes;
  for (std::size_t i = 1; i < field.size(); ++i) {
    if (field[i] != '%') {
      bytes += field[i];
      continue;
    }
    const int high = i + 1 < field.size() ? hexDigit(field[i + 1]) : -1;
    const int low = i + 2 < field.size() ? hexDigit(field[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return utf::utf8ToWide(bytes, utf::Surrogates::Keep);
}

// On failure out may hold the bytes read so far.
bool getData(std::string_view field, std::vector<BYTE>& out) {
  out.clear();
  if (field == "-") return true;
  if (field.empty() || field.size() % 2 != 0) return false;
  out.reserve(field.size() / 2);
  for (std::size_t i = 0; i < field.size(); i += 2) {
    const int high = hexDigit(field[i]);
    const int low = hexDigit(field[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<BYTE>(high * 16 + low));
  }
  return true;
}

// keyLineLength counts key.depth, so the two agree only when depth is that same number.
void putKeyLine(std::string& out, const Key& key, std::size_t depth) {
  out += "key ";
  putNumber(out, depth);
  out += ' ';
  putText(out, key.name);
  for (std::uint64_t n : {key.id, key.valuesStamp, key.namesStamp, key.securityStamp}) {
    out += ' ';
    putNumber(out, n);
  }
  out += ' ';
  out += std::to_string(key.lastWrite);
  out += ' ';
  putText(out, key.security);
  out += '\n';
}

void putValueLine(std::string& out, const Value& value) {
  out += "value ";
  putText(out, value.name);
  out += ' ';
  putNumber(out, value.type);
  out += ' ';
  putData(out, value.data);
  out += '\n';
}

std::size_t keyLineLength(const Key& key) {
  std::size_t length = 4 + numberLength(key.depth) + 1 + textLength(key.name);
  for (std::uint64_t n : {key.id, key.valuesStamp, key.namesStamp, key.securityStamp}) length += 1 + numberLength(n);
  return length + 1 + std::to_string(key.lastWrite).size() + 1 + textLength(key.security) + 1;
}

// The value "one" of type 4 with four data bytes gives 6 + 4 + 1 + 1 + 1 + 8 + 1 = 22, line break
// included.
std::size_t valueLineLength(const Value& value) {
  return 6 + textLength(value.name) + 1 + numberLength(value.type) + 1 +
         (value.data.empty() ? 1 : 2 * value.data.size()) + 1;
}

}  // namespace registry::hivetext
