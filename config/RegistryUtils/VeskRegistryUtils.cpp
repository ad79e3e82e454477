/*
 * Stores property bytes as registry values inside a profile's section under the current user's
 * hive. A profile name is escaped into one key name, getSectionKeyPath turns it into a path, and
 * propValueName turns the tag into the value's name. The typed readers decode what getBinaryProp
 * returns, and setDwordProp encodes for setPropToTalvoProfileSection, so both sides share one path
 * rule and one byte order. No path or key handle is kept between calls.
 */
#include "config/RegistryUtils/VeskRegistryUtils.h"

#include <cstdio>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "common/TextHelpers.h"
#include "config/Registry/RegistryConfig.h"
#include "config/Registry/RegistryValues.h"
#include "platform/hresults.h"
#include "platform/registry/ProfileLayout.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace VeskRegistryUtils {
namespace {

HKEY currentUser() { return RegistryConfig::instance().currentUser; }

// Service number 0 means the profile's own section and adds no subkey; 5 adds "\00000005". The
// number is decimal, and the largest ULONG has ten digits, which fits the 16 characters with its
// terminator.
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

}  // namespace

std::wstring escapeProfileName(const std::wstring& profileName) {
  return profileLayout::escapeProfileName(profileName);
}

std::wstring getProfileKeyPath(const std::wstring& profileName) {
  const std::wstring escaped = escapeProfileName(profileName);
  if (escaped.find(L'\\') != std::wstring::npos)
    VESK_HERE("VeskRegistryUtils::getProfileKeyPath").raise(E_INVALIDARG, L"A profile name cannot hold \"\\\"");
  return RegistryConfig::instance().getProfilesRoot() + L"\\" + escaped;
}

HRESULT getSectionKeyPath(const std::wstring& profileName, ULONG serviceNumber, bool create, std::wstring& path) {
  // The test that getProfileKeyPath raises on is made here first, so a bad name comes back as a
  // code. The readers depend on this to answer false instead of raising.
  if (profileName.empty() || escapeProfileName(profileName).find(L'\\') != std::wstring::npos) return E_INVALIDARG;
  const std::wstring profileKey = getProfileKeyPath(profileName);
  path = sectionPath(profileKey, serviceNumber);
  if (!create) return S_OK;
  HKEY key = nullptr;
  // RegCreateKeyExW below makes every missing level, so without this open a write to an unknown
  // profile would create that profile's key. A missing profile ends here with the open's error.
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
  // The low half of the tag comes first: 0x3003001F gives "001f3003".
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
  // Lowest byte first, so 1, 2, 3, 4 gives 0x04030201. The casts come before the shifts to keep
  // the top byte out of a signed int.
  value = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
          static_cast<DWORD>(bytes[3]) << 24;
  return true;
}

bool getStringProp(const std::wstring& profileName, ULONG serviceNumber, ULONG tag, std::wstring& value) {
  std::vector<BYTE> bytes;
  if (!getBinaryProp(profileName, serviceNumber, tag, bytes) || bytes.size() < 2) return false;
  // The last two bytes are taken as the terminator and dropped without a look, and an odd byte is
  // ignored: 5 bytes give (5 - 2) / 2 = 1 unit, 2 bytes an empty string.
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
