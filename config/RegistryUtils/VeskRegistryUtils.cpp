#include "config/RegistryUtils/VeskRegistryUtils.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "common/TextHelpers.h"
#include "config/Registry/RegistryConfig.h"
#include "config/Registry/RegistryValues.h"
#include "platform/hresults.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace VeskRegistryUtils {
namespace {

HKEY currentUser() { return RegistryConfig::instance().currentUser; }

std::wstring sectionPath(const std::wstring& profileKey, ULONG serviceNumber) {
  std::wstring path = profileKey + L"\\" + RegistryConfig::instance().profileSectionKeyName;
  if (serviceNumber != 0) {
    wchar_t number[16];
    std::swprintf(number, 16, L"%08u", static_cast<unsigned>(serviceNumber));
    path += L"\\";
    path += number;
  }
  return path;
}

constexpr char kEscape = '[';

bool isEscapeDigit(char c) { return static_cast<unsigned char>(c) >= 0x70 && static_cast<unsigned char>(c) <= 0x7F; }

// A byte of a profile name into its key name: kept from 0x20 to 0x7F ("[" too unless
// escapeBracket), else "[", 0x70 + its low and 0x70 + its high nibble.
void appendByte(std::string& out, unsigned char byte, bool escapeBracket) {
  if (byte >= 0x20 && byte <= 0x7F && !(escapeBracket && byte == kEscape)) {
    out += static_cast<char>(byte);
    return;
  }
  out += kEscape;
  out += static_cast<char>(0x70 + (byte & 0x0F));
  out += static_cast<char>(0x70 + (byte >> 4));
}

}  // namespace

std::wstring escapeProfileName(const std::wstring& profileName) {
  // Each character as its ANSI bytes, or nothing when the code page lacks it (or would
  // give it back as another character).
  std::vector<std::optional<std::string>> characters;
  characters.reserve(profileName.size());
  bool complete = true;
  for (wchar_t c : profileName) {
    const std::u16string units = utf::wideToUtf16(std::wstring_view(&c, 1), utf::Surrogates::Keep);
    std::optional<std::string> bytes = utf16ToCodePage(CP_ACP, units);
    if (bytes && codePageToUtf16(CP_ACP, *bytes) != units) bytes.reset();
    complete = complete && bytes.has_value();
    characters.push_back(std::move(bytes));
  }

  // The classic form, which registries hold: the ANSI bytes, every byte outside 0x20..0x7F
  // as "[" and two characters from 0x70..0x7F. It is kept for every name it tells apart
  // from all others: one the code page holds whole, without a "[" of its own that reads
  // like such an escape.
  if (complete) {
    std::string escaped;
    std::vector<std::size_t> ownEscapes;
    for (const auto& bytes : characters) {
      for (unsigned char byte : *bytes) {
        if (byte == kEscape) ownEscapes.push_back(escaped.size());
        appendByte(escaped, byte, false);
      }
    }
    const bool ambiguous = std::any_of(ownEscapes.begin(), ownEscapes.end(), [&](std::size_t at) {
      return at + 2 < escaped.size() && isEscapeDigit(escaped[at + 1]) && isEscapeDigit(escaped[at + 2]);
    });
    if (!ambiguous) return toWString(escaped);
  }

  // Every other name: the same, with the byte "[" escaped too, and a character the code
  // page lacks as "[pw" and six hexadecimal digits of its code. Neither escape stands for a
  // byte the classic form escapes, so no such key is a classic one, and each reads back one
  // way only.
  std::string escaped;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    if (!characters[i]) {
      char code[8];
      std::snprintf(code, sizeof code, "%06x", static_cast<unsigned>(profileName[i]));
      escaped += "[pw";
      escaped += code;
      continue;
    }
    for (unsigned char byte : *characters[i]) appendByte(escaped, byte, true);
  }
  return toWString(escaped);
}

std::wstring getProfileKeyPath(const std::wstring& profileName) {
  const std::wstring escaped = escapeProfileName(profileName);
  if (escaped.find(L'\\') != std::wstring::npos)
    VESK_HERE("VeskRegistryUtils::getProfileKeyPath").raise(E_INVALIDARG, L"A profile name cannot hold \"\\\"");
  return RegistryConfig::instance().getProfilesRoot() + L"\\" + escaped;
}

HRESULT getSectionKeyPath(const std::wstring& profileName, ULONG serviceNumber, bool create, std::wstring& path) {
  if (profileName.empty() || escapeProfileName(profileName).find(L'\\') != std::wstring::npos) return E_INVALIDARG;
  const std::wstring profileKey = getProfileKeyPath(profileName);
  path = sectionPath(profileKey, serviceNumber);
  if (!create) return S_OK;
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(currentUser(), profileKey.c_str(), 0, KEY_WRITE, &key);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  RegCloseKey(key);
  status = RegCreateKeyExW(currentUser(), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                           nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  RegCloseKey(key);
  return S_OK;
}

std::wstring propValueName(ULONG tag) {
  wchar_t name[16];
  std::swprintf(name, 16, L"%04x%04x", static_cast<unsigned>(tag & 0xFFFF), static_cast<unsigned>(tag >> 16));
  return name;
}

bool getBinaryProp(const std::wstring& profileName, ULONG serviceNumber, ULONG tag, std::vector<BYTE>& bytes) {
  bytes.clear();
  std::wstring path;
  if (FAILED(getSectionKeyPath(profileName, serviceNumber, false, path))) return false;
  boost::shared_array<BYTE> data;
  DWORD length = 0;
  if (FAILED(getRegistryBinary(currentUser(), path, propValueName(tag), data, length))) return false;
  bytes.assign(data.get(), data.get() + length);
  return true;
}

bool getDwordProp(const std::wstring& profileName, ULONG serviceNumber, ULONG tag, DWORD& value) {
  std::vector<BYTE> bytes;
  if (!getBinaryProp(profileName, serviceNumber, tag, bytes) || bytes.size() != 4) return false;
  value = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
          static_cast<DWORD>(bytes[3]) << 24;
  return true;
}

bool getStringProp(const std::wstring& profileName, ULONG serviceNumber, ULONG tag, std::wstring& value) {
  std::vector<BYTE> bytes;
  if (!getBinaryProp(profileName, serviceNumber, tag, bytes) || bytes.size() < 2) return false;
  std::u16string units((bytes.size() - 2) / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  value = utf::utf16ToWide(units);
  return true;
}

void setPropToTalvoProfileSection(const std::wstring& profileName, ULONG serviceNumber, ULONG tag,
                                  const std::vector<BYTE>& bytes) {
  std::wstring path;
  const HRESULT hr = getSectionKeyPath(profileName, serviceNumber, true, path);
  if (FAILED(hr)) VESK_HERE("VeskRegistryUtils::setPropToTalvoProfileSection").raise(hr);
  const DWORD length = size_cast<DWORD>(bytes.size());
  setRegistryBinary(currentUser(), path, propValueName(tag), bytes.data(), length);
}

void setDwordProp(const std::wstring& profileName, ULONG serviceNumber, ULONG tag, DWORD value) {
  setPropToTalvoProfileSection(profileName, serviceNumber, tag,
                               {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                                static_cast<BYTE>(value >> 24)});
}

}  // namespace VeskRegistryUtils
