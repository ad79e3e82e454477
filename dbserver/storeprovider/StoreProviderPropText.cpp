/*
 * Converts between MAPI property values and the text a session types and reads. On the way in,
 * parseTag finds the tag and PropValueBuilder::add reads the text by the type in the tag's low
 * half, keeping strings and bytes in the builder because the values only point at them. On the way
 * out, valueText prints a value by the same type, lineText puts it on one line and rowText joins a
 * row of them. Other functions pass on whole stream contents and raw values. Failed parsing is
 * reported by an empty result or false.
 */
#include "dbserver/storeprovider/StoreProviderPropText.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <utility>

#include "common/Guid.h"
#include "common/HResultNames.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace propText {
namespace {

// The tag includes the property type, so a name stands for one exact type. parseTag searches the
// table by name and tagName by tag, and both take the first match, so names and tags should stay
// unique for the two to agree.
struct NamedTag {
  const char* name;
  ULONG tag;
};

// The properties a session names most; any other goes by its hex tag.
constexpr NamedTag kNames[] = {
    {"class", 0x001A001F},
    {"importance", 0x00170003},
    {"sensitivity", 0x00360003},
    {"subject", 0x0037001F},
    {"submittime", 0x00390040},
    {"prefix", 0x003D001F},
    {"sendername", 0x0C1A001F},
    {"senderemail", 0x0C1F001F},
    {"recipienttype", kRecipientType},
    {"displaybcc", 0x0E02001F},
    {"displaycc", 0x0E03001F},
    {"displayto", 0x0E04001F},
    {"deliverytime", 0x0E060040},
    {"flags", 0x0E070003},
    {"size", 0x0E080003},
    {"hasattach", 0x0E1B000B},
    {"normalizedsubject", 0x0E1D001F},
    {"attachsize", 0x0E200003},
    {"attachnum", 0x0E210003},
    {"body", 0x1000001F},
    {"html", 0x10130102},
    {"name", kDisplayName},
    {"addrtype", kAddressType},
    {"email", kEmailAddress},
    {"data", kAttachDataBin},
    {"method", kAttachMethod},
    {"filename", kAttachLongFilename},
    {"mimetag", 0x370E001F},
};

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpoch = 116444736000000000;

// Takes decimal, or hex after 0x, and succeeds only when the whole text is used and the number
// fits the type of `out`. Blanks and a leading plus are refused. After a failure `out` may hold a
// partial number: "12x" reads 12 before it is refused.
template <class Number>
bool parseNumber(const std::string& text, Number& out) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(begin, end, out, hex ? 16 : 10);
  return !text.empty() && error == std::errc() && at == end;
}

bool parseTime(const std::string& text, FILETIME& out) {
  std::tm parts{};
  char zone = 0;
  int used = 0;
  // The count of seven leaves out %n, which only records how much was read. Comparing that with
  // the length refuses text after the Z.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone, &used) != 7 ||
      zone != 'Z' || static_cast<std::size_t>(used) != text.size()) {
    return false;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  const std::tm asked = parts;
  // timegm normalizes its argument, so an impossible date shows as a changed field: 2024-02-30
  // comes back as March 1 and is refused.
  const std::int64_t seconds = timegm(&parts);
  // A field out of its range (month 13, 24:00) would be carried into the next one.
  if (parts.tm_year != asked.tm_year || parts.tm_mon != asked.tm_mon || parts.tm_mday != asked.tm_mday ||
      parts.tm_hour != asked.tm_hour || parts.tm_min != asked.tm_min || parts.tm_sec != asked.tm_sec) {
    return false;
  }
  // Seconds become 100-ns units counted from 1601, so 1970-01-01T00:00:00Z gives exactly
  // kUnixEpoch. A four-digit year keeps the sum below 2.7e18, well inside 64 bits. A negative
  // result lies before 1601, which FILETIME cannot hold.
  const std::int64_t ticks = seconds * 10000000 + kUnixEpoch;
  if (ticks < 0) return false;
  out.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
  out.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return true;
}

// Reverses parseTime, dropping fractions of a second because the text form has no place for them.
std::string timeText(const FILETIME& time) {
  const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  const std::time_t seconds = static_cast<std::time_t>((static_cast<std::int64_t>(ticks) - kUnixEpoch) / 10000000);
  std::tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Takes pairs of hex digits without a prefix; empty text gives empty bytes. For example, "4a4B"
// gives the two bytes of "JK".
bool parseHex(const std::string& text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned byte = 0;
    const auto [at, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    // Checking the end matters for a pair such as "4g", where one digit is read successfully and
    // the other is not.
    if (error != std::errc() || at != text.data() + i + 2) return false;
    out.push_back(static_cast<char>(byte));
  }
  return true;
}

std::string bytesText(const SBinary& bin) {
  // Long values are cut: a session reads them to see that they are there.
  constexpr ULONG kShown = 64;
  const ULONG shown = std::min(bin.cb, kShown);
  // Only the bytes shown decide between quoted text and hex, and an empty value prints as empty
  // text. A printable value of 70 bytes gives 64 characters in quotes, then "... (70 bytes)". The
  // quoted and cut forms are for display, since parseHex does not accept them.
  bool printable = bin.cb > 0;
  for (ULONG i = 0; i < shown && printable; ++i) printable = bin.lpb[i] >= 0x20 && bin.lpb[i] < 0x7F;
  std::string text;
  if (printable) {
    text = "\"" + std::string(reinterpret_cast<const char*>(bin.lpb), shown) + "\"";
  } else {
    for (ULONG i = 0; i < shown; ++i) text += (boost::format("%02x") % unsigned{bin.lpb[i]}).str();
  }
  if (shown < bin.cb) text += (boost::format("... (%u bytes)") % bin.cb).str();
  return text;
}

}  // namespace

std::optional<ULONG> parseTag(const std::string& word) {
  const std::string lower = boost::algorithm::to_lower_copy(word);
  for (const NamedTag& named : kNames) {
    if (lower == named.name) return named.tag;
  }
  ULONG tag = 0;
  // The length check demands all eight digits, so that a tag always states its type: 0x0037001F is
  // accepted and 0x37001F is not.
  if (lower.size() == 10 && lower.rfind("0x", 0) == 0 && parseNumber(lower, tag)) return tag;
  return std::nullopt;
}

std::string tagName(ULONG tag) {
  for (const NamedTag& named : kNames) {
    if (named.tag == tag) return named.name;
  }
  // The padding to eight digits gives the ten characters parseTag requires, so a printed tag can
  // be typed back.
  return (boost::format("0x%08X") % tag).str();
}

std::string valueText(const SPropValue& value) {
  switch (PROP_TYPE(value.ulPropTag)) {
    case PT_UNICODE:
      // A null string, like a null GUID below, prints as empty text.
      return value.Value.lpszW == nullptr ? std::string() : utf::wideToUtf8(utf::utf16ToWide(value.Value.lpszW));
    case PT_STRING8: return value.Value.lpszA == nullptr ? std::string() : std::string(value.Value.lpszA);
    case PT_LONG: return std::to_string(value.Value.l);
    case PT_I2: return std::to_string(value.Value.i);
    case PT_I8: return std::to_string(value.Value.li.QuadPart);
    case PT_BOOLEAN: return value.Value.b != 0 ? "true" : "false";
    case PT_DOUBLE: return (boost::format("%g") % value.Value.dbl).str();
    case PT_SYSTIME: return timeText(value.Value.ft);
    case PT_BINARY: return bytesText(value.Value.bin);
    case PT_CLSID: return value.Value.lpguid == nullptr ? std::string() : Guid(*value.Value.lpguid).toString();
    case PT_ERROR: return "error " + hresultToString(value.Value.err);
    case PT_OBJECT: return "object";
    default: break;
  }
  // The count is read through one union member for any multi-value type, as the MAPI multi-value
  // structures all begin with their count.
  if ((PROP_TYPE(value.ulPropTag) & MV_FLAG) != 0) return (boost::format("%u values") % value.Value.MVl.cValues).str();
  return (boost::format("type 0x%04X") % PROP_TYPE(value.ulPropTag)).str();
}

std::string lineText(const SPropValue& value) {
  std::string text = valueText(value);
  // The pair has to be replaced first, or one Windows line end would turn into two marks.
  boost::algorithm::replace_all(text, "\r\n", "\\n");
  boost::algorithm::replace_all(text, "\n", "\\n");
  boost::algorithm::replace_all(text, "\r", "\\n");
  return text;
}

std::string rowText(std::size_t number, const SRow& row) {
  std::string text = "row " + std::to_string(number);
  for (ULONG i = 0; i < row.cValues; ++i)
    text += " | " + tagName(row.lpProps[i].ulPropTag) + " = " + lineText(row.lpProps[i]);
  return text;
}

// Reads the bytes as little-endian pairs, so 41 00 becomes "A"; an odd last byte is dropped. The
// unsigned casts keep bytes from 0x80 up from being sign-extended into the other half.
std::string utf16BytesToUtf8(const std::string& bytes) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
  return utf::wideToUtf8(utf::utf16ToWide(text));
}

// Reads from the stream's current position. On failure, `bytes` keeps what arrived before it.
HRESULT readStream(IStream& stream, std::string& bytes) {
  bytes.clear();
  std::vector<char> buffer(65536);
  for (;;) {
    ULONG read = 0;
    const HRESULT hr = stream.Read(buffer.data(), static_cast<ULONG>(buffer.size()), &read);
    if (FAILED(hr)) return hr;
    bytes.append(buffer.data(), read);
    // Only an empty read ends the loop, because a stream may return less than the buffer holds
    // before its end.
    if (read == 0) return S_OK;
  }
}

// Unlike valueText, gives binary values whole and unquoted; other types come out as their text.
std::string rawValue(const SPropValue& value) {
  if (PROP_TYPE(value.ulPropTag) == PT_BINARY)
    return std::string(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
  return valueText(value);
}

}  // namespace propText

// Adds one value, or returns false and adds nothing when the text does not fit the type or the
// type cannot be read from text. Text and binary values are appended by their own methods, so they
// return early and skip the push at the end.
bool PropValueBuilder::add(ULONG tag, const std::string& text) {
  SPropValue value{};
  value.ulPropTag = tag;
  switch (PROP_TYPE(tag)) {
    case PT_UNICODE:
    case PT_STRING8: addText(tag, text); return true;
    case PT_LONG:
      if (!propText::parseNumber(text, value.Value.l)) {
        // A number too large for a signed long is tried again as unsigned, so masks with the top
        // bit set can be typed. 0xFFFFFFFF is stored bit for bit and prints as -1.
        ULONG bits = 0;
        if (!propText::parseNumber(text, bits)) return false;
        value.Value.ul = bits;
      }
      break;
    case PT_I2:
      if (!propText::parseNumber(text, value.Value.i)) return false;
      break;
    case PT_I8:
      if (!propText::parseNumber(text, value.Value.li.QuadPart)) return false;
      break;
    case PT_BOOLEAN:
      if (text != "true" && text != "false" && text != "1" && text != "0") return false;
      value.Value.b = text == "true" || text == "1" ? 1 : 0;
      break;
    case PT_DOUBLE: {
      const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value.Value.dbl);
      if (text.empty() || error != std::errc() || at != text.data() + text.size()) return false;
      break;
    }
    case PT_SYSTIME:
      if (!propText::parseTime(text, value.Value.ft)) return false;
      break;
    case PT_BINARY: {
      std::string bytes;
      if (!propText::parseHex(text, bytes)) return false;
      addBytes(tag, bytes);
      return true;
    }
    default: return false;
  }
  values_.push_back(value);
  return true;
}

void PropValueBuilder::addLong(ULONG tag, LONG number) {
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.l = number;
  values_.push_back(value);
}

void PropValueBuilder::addText(ULONG tag, const std::string& text) {
  SPropValue value{};
  value.ulPropTag = tag;
  if (PROP_TYPE(tag) == PT_STRING8) {
    // The value points into the copy kept here and not at the caller's text, so it is valid only
    // as long as the builder keeps that string in place. This branch stores the text's bytes
    // unconverted; the other converts UTF-8 to UTF-16.
    value.Value.lpszA = bytes_.emplace_back(text).data();
  } else {
    value.Value.lpszW = texts_.emplace_back(utf::wideToUtf16(utf::utf8ToWide(text))).data();
  }
  values_.push_back(value);
}

void PropValueBuilder::addBytes(ULONG tag, const std::string& bytes) {
  SPropValue value{};
  value.ulPropTag = tag;
  // The pointer must go to the kept copy: add passes a local string that is gone once it returns.
  // The length is stored separately, so zero bytes inside the value survive.
  std::string& kept = bytes_.emplace_back(bytes);
  value.Value.bin.cb = static_cast<ULONG>(kept.size());
  value.Value.bin.lpb = reinterpret_cast<LPBYTE>(kept.data());
  values_.push_back(value);
}

// Count and pointer are refreshed on each call, because adding a value can move the list. Call it
// after the last add; the result belongs to the builder.
_SPropValueArray* PropValueBuilder::array() {
  array_.count = count();
  array_.props = values_.data();
  return &array_;
}
