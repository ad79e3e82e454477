/*
 * Reads registry values for the library search and turns whatever cannot be used into an empty
 * optional, so that callers treat it as missing. Text, lists and types go through one raw read
 * with a size limit, then a type check where one applies, and a split of the UTF-16 data;
 * expansion is a separate step on the text read.
 */
#include "mapiloader/RegistryReads.h"

#include <algorithm>
#include <cstring>

#include "config/Registry/RegistryValues.h"
#include "platform/system/Environment.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace mapiLoader::detail {
namespace {

struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

std::optional<RawValue> readRaw(HKEY root, const std::wstring& keyPath, const std::wstring& name, DWORD maxBytes) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  RawValue value;
  // The buffer is as large as the limit, so a longer value makes the query fail and counts as
  // missing.
  value.data.resize(maxBytes);
  DWORD size = maxBytes;
  const LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &value.type, value.data.data(), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  // The query has put the real byte count in size; the unused rest is cut off.
  value.data.resize(size);
  return value;
}

// UTF-16 data as wide strings, split at each terminator.
std::vector<std::wstring> stringsOf(const std::vector<BYTE>& data) {
  // The division drops an odd last byte.
  std::u16string units(data.size() / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data.data(), units.size() * 2);
  std::vector<std::wstring> strings;
  std::size_t at = 0;
  while (at < units.size()) {
    // Without a terminator find gives npos, and min ends the string at the end of the data. The
    // units A, 0, B, 0, 0 give "A", "B" and an empty string.
    const std::size_t end = std::min(units.find(u'\0', at), units.size());
    strings.push_back(utf::utf16ToWide(std::u16string_view(units).substr(at, end - at)));
    at = end + 1;
  }
  return strings;
}

}  // namespace

std::optional<StringValue> readString(HKEY root, const std::wstring& keyPath, const std::wstring& name,
                                      DWORD maxBytes) {
  const std::optional<RawValue> raw = readRaw(root, keyPath, name, maxBytes);
  if (!raw || (raw->type != REG_SZ && raw->type != REG_EXPAND_SZ)) return std::nullopt;
  const std::vector<std::wstring> strings = stringsOf(raw->data);
  // Text after the first terminator is dropped, and a value without data reads as empty text.
  return StringValue{raw->type, strings.empty() ? std::wstring() : strings.front()};
}

// Reports types that readString refuses, so a caller can tell a wrong type from a missing value.
std::optional<DWORD> valueType(HKEY root, const std::wstring& keyPath, const std::wstring& name, DWORD maxBytes) {
  const std::optional<RawValue> raw = readRaw(root, keyPath, name, maxBytes);
  if (!raw) return std::nullopt;
  return raw->type;
}

std::optional<std::vector<std::wstring>> readMultiString(HKEY root, const std::wstring& keyPath,
                                                         const std::wstring& name, DWORD maxBytes) {
  const std::optional<RawValue> raw = readRaw(root, keyPath, name, maxBytes);
  if (!raw || raw->type != REG_MULTI_SZ) return std::nullopt;
  std::vector<std::wstring> strings = stringsOf(raw->data);
  // The list ends at its first empty string.
  strings.erase(std::find(strings.begin(), strings.end(), std::wstring()), strings.end());
  return strings;
}

std::optional<DWORD> readDword(HKEY root, const std::wstring& keyPath, const std::wstring& name) {
  DWORD value = 0;
  if (FAILED(getRegistryDword(root, keyPath, name, value))) return std::nullopt;
  return value;
}

std::optional<std::wstring> expandedText(const StringValue& value, DWORD maxChars) {
  // Text of other types passes with no length check here; loadCandidate applies its own.
  if (value.type != REG_EXPAND_SZ) return value.text;
  std::vector<wchar_t> buffer(maxChars);
  const DWORD needed = ExpandEnvironmentStringsW(value.text.c_str(), buffer.data(), maxChars);
  // The count includes the terminator, so a limit of 260 allows 259 characters.
  if (needed == 0 || needed > maxChars) return std::nullopt;
  return std::wstring(buffer.data());
}

}  // namespace mapiLoader::detail
