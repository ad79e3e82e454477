/*
 * Converts identifiers between text, raw bytes and the platform GUID structure. Text comes in
 * through parse, which checks the whole shape before it converts a digit; tryAssign reports a
 * refusal as a code, while the assignment operator and the text constructor raise it. Raw bytes
 * come in through setData, which accepts exactly the size of a GUID. A failed assignment of either
 * kind leaves the old value in place. Comparison and hashing work on the bytes in memory, not on
 * the text.
 */
#include "common/Guid.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "common/TextHelpers.h"
#include "platform/guidgen.h"
#include "platform/hresults.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits must already have been checked with hexValue, since its -1 would set every bit of the
// result. "80" gives 8, then 8 * 16 + 0 = 128. At most 16 digits fit.
std::uint64_t readHex(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) value = (value << 4) | static_cast<std::uint64_t>(hexValue(c));
  return value;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// The value is set to null first because setData only overwrites it; a null pointer raises
// E_POINTER out of the constructor.
Guid::Guid(const GUID* guid) : value_(GUID_NULL) { setData(guid, sizeof(GUID)); }

Guid::Guid(const std::string& text) : value_(GUID_NULL) { *this = text; }

Guid Guid::create() {
  GUID created;
  const HRESULT hr = CoCreateGuid(&created);
  if (FAILED(hr)) raiseHResult(hr, __FILE__, __LINE__, "Guid::create");
  return Guid(created);
}

bool Guid::parse(const char* text, GUID& out) {
  if (text == nullptr) return false;
  std::string_view view(text);
  while (!view.empty() && isBlank(view.front())) view.remove_prefix(1);
  while (!view.empty() && isBlank(view.back())) view.remove_suffix(1);
  // 38 characters are the 36 of the plain form and two braces. With a brace missing or mismatched
  // nothing is cut off, and the length check below refuses the text. Blanks just inside the braces
  // are not trimmed.
  if (view.size() == 38 && view.front() == '{' && view.back() == '}') view = view.substr(1, 36);
  if (view.size() != 36) return false;
  for (std::size_t i = 0; i < view.size(); ++i) {
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the dashes at 8, 8 + 1 + 4 = 13, 18 and
    // 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? view[i] != '-' : hexValue(view[i]) < 0) return false;
  }
  // Filled apart from `out`, which is written only once everything has been read.
  GUID parsed;
  parsed.Data1 = static_cast<std::uint32_t>(readHex(view.substr(0, 8)));
  parsed.Data2 = static_cast<std::uint16_t>(readHex(view.substr(9, 4)));
  parsed.Data3 = static_cast<std::uint16_t>(readHex(view.substr(14, 4)));
  parsed.Data4[0] = static_cast<std::uint8_t>(readHex(view.substr(19, 2)));
  parsed.Data4[1] = static_cast<std::uint8_t>(readHex(view.substr(21, 2)));
  // The last group starts at 24 with two digits per byte, so the final byte is read from 24 + 2 *
  // 5 = 34.
  for (int i = 0; i < 6; ++i) parsed.Data4[2 + i] = static_cast<std::uint8_t>(readHex(view.substr(24 + 2 * i, 2)));
  out = parsed;
  return true;
}

// parse can write straight into `value_` because it does not touch it on failure.
HRESULT Guid::tryAssign(const std::string& text) { return parse(text.c_str(), value_) ? S_OK : E_INVALIDARG; }

Guid& Guid::operator=(const std::string& text) {
  if (FAILED(tryAssign(text))) raiseHResult(E_INVALIDARG, __FILE__, __LINE__, "Guid::operator =");
  return *this;
}

void Guid::setData(const void* data, std::uint32_t size) {
  if (data == nullptr) raiseHResult(E_POINTER, __FILE__, __LINE__, "Guid::setData", L"NULL GUID data");
  if (size != sizeof(GUID)) VESK_HERE("Guid::setData").raiseFormatted(E_INVALIDARG, "Wrong GUID data size: %u", size);
  std::memcpy(&value_, data, sizeof(GUID));
}

// The checked cast raises std::overflow_error for a length beyond 32 bits. A plain cast would turn
// a length of 2^32 + 16 into 16 and let it pass the size check.
void Guid::setData(const std::string& bytes) { setData(bytes.data(), size_cast<std::uint32_t>(bytes.size())); }

std::wstring Guid::toWString() const {
  // 38 characters and the terminator.
  wchar_t buffer[39];
  const int written =
      std::swprintf(buffer, 39, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", value_.Data1, value_.Data2,
                    value_.Data3, value_.Data4[0], value_.Data4[1], value_.Data4[2], value_.Data4[3], value_.Data4[4],
                    value_.Data4[5], value_.Data4[6], value_.Data4[7]);
  return written == 38 ? std::wstring(buffer, 38) : std::wstring();
}

// The leading :: is needed because the member of the same name hides the free function.
std::string Guid::toString() const { return ::toString(toWString()); }

std::string Guid::toPlainString() const {
  char buffer[37];
  const int written =
      std::snprintf(buffer, sizeof buffer, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", value_.Data1,
                    value_.Data2, value_.Data3, value_.Data4[0], value_.Data4[1], value_.Data4[2], value_.Data4[3],
                    value_.Data4[4], value_.Data4[5], value_.Data4[6], value_.Data4[7]);
  return written == 36 ? std::string(buffer, 36) : std::string();
}

std::string Guid::toBinary() const { return std::string(reinterpret_cast<const char*>(&value_), sizeof(GUID)); }

bool Guid::isSet() const noexcept { return !isNullGuid(value_); }

std::uint64_t Guid::hash() const noexcept {
  std::uint64_t h = 0;
  // Each step mixes in the hash so far, so the order of the bytes matters. The sum is unsigned and
  // wraps on overflow.
  for (std::size_t i = 0; i < sizeof(GUID); ++i) h ^= bytes()[i] + 0x9E3779B9ull + (h << 6) + (h >> 2);
  return h;
}

bool operator==(const Guid& a, const Guid& b) noexcept { return std::memcmp(&a.value_, &b.value_, sizeof(GUID)) == 0; }

// On a little-endian machine this differs from the order of the text forms, because the first
// three fields are stored lowest byte first.
bool operator<(const Guid& a, const Guid& b) noexcept { return std::memcmp(&a.value_, &b.value_, sizeof(GUID)) < 0; }

bool isNullGuid(const GUID& guid) noexcept { return guid == GUID_NULL; }

// Built on the first call and kept for the rest of the program, so the reference may be held.
const Guid& ftsClassifierGuid() {
  static const Guid guid(std::string("65BAFD1E-8026-4356-90D1-74ECEC490983"));
  return guid;
}
