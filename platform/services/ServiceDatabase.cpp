/*
 * Keeps service definitions in the registry, one key per service below a common path, with the
 * service's access rules stored as the DACL of that key. Creation checks the whole entry first,
 * then writes the values one by one and removes the key again if a step fails. Reading reverses
 * this and turns the stored UTF-16 values and the DACL back into an entry. Functions that work on
 * an existing service open its key through one helper, which checks the name and translates a
 * missing key into a service error.
 */
#include "platform/services/ServiceDatabase.h"

#include <algorithm>

#include "platform/LocalMemory.h"
#include "platform/registry/Registry.h"
#include "platform/services/ServiceRights.h"
#include "platform/services/ServiceState.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace services {
namespace {

const std::wstring kServicesKey = L"SYSTEM\\CurrentControlSet\\Services\\";

// Owns one registry key handle and closes it at the end of the scope. Copying is disabled because
// two owners would close the same handle twice.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // For a call that stores an opened key here. Use it once per object: a second key would
  // overwrite the first, which would then not be closed.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::wstring keyPath(const std::string& name) { return kServicesKey + utf::utf8ToWide(name); }

DWORD openService(const std::string& name, REGSAM access, Key& key) {
  // Checked before the path is built, because the name is appended to it and a backslash would
  // lead to a key further down.
  if (!isValidServiceName(name)) return ERROR_INVALID_NAME;
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath(name).c_str(), 0, access, key.out());
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  return static_cast<DWORD>(status);
}

// Writes the low byte first, so A becomes 41 00, independent of the host's byte order and the
// width of wchar_t.
std::vector<BYTE> utf16Bytes(const std::u16string& units) {
  std::vector<BYTE> bytes;
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  return bytes;
}

DWORD setString(HKEY key, const wchar_t* value, const std::string& text) {
  // The terminator is part of the stored data and counts in its size.
  const auto bytes = utf16Bytes(utf::utf8ToUtf16(text) + u'\0');
  return static_cast<DWORD>(RegSetValueExW(key, value, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())));
}

// Each text gets a terminator and the list one more. The texts a and bc become a, 0, b, c, 0, 0:
// six units, 12 bytes. An empty list is a single terminator.
DWORD setStrings(HKEY key, const wchar_t* value, const std::vector<std::string>& texts) {
  std::u16string units;
  for (const std::string& text : texts) units += utf::utf8ToUtf16(text) + u'\0';
  units += u'\0';
  const auto bytes = utf16Bytes(units);
  return static_cast<DWORD>(
      RegSetValueExW(key, value, 0, REG_MULTI_SZ, bytes.data(), static_cast<DWORD>(bytes.size())));
}

DWORD setDword(HKEY key, const wchar_t* value, DWORD number) {
  return static_cast<DWORD>(
      RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number));
}

// The value's UTF-16 units; nothing when it is missing or of another type.
std::optional<std::u16string> readUnits(HKEY key, const wchar_t* value, DWORD wantedType) {
  DWORD type = 0;
  DWORD size = 0;
  // The first query gets only type and size, the second fills a buffer of that size. A value that
  // has grown in between makes the second query fail and counts as missing.
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != wantedType)
    return std::nullopt;
  std::vector<BYTE> bytes(size);
  if (RegQueryValueExW(key, value, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  std::u16string units;
  // The bound i + 1 < size skips an odd byte at the end instead of reading past the buffer.
  for (std::size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  return units;
}

std::optional<DWORD> readDword(HKEY key, const wchar_t* value) {
  DWORD type = 0;
  DWORD number = 0;
  DWORD size = sizeof number;
  // The buffer holds exactly four bytes, so a longer value fails the query instead of overrunning
  // it; a value of another type is refused afterwards.
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&number), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return std::nullopt;
  return number;
}

bool validStartType(DWORD startType) {
  return startType == SERVICE_AUTO_START || startType == SERVICE_DEMAND_START || startType == SERVICE_DISABLED;
}

DWORD applySecurity(HKEY key, const std::wstring& sddl) {
  if (!grantedServiceAccess(sddl, 0)) return ERROR_INVALID_PARAMETER;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return ERROR_INVALID_PARAMETER;
  // Only the DACL is written; an owner or group given in the text is not applied.
  const LSTATUS status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  return static_cast<DWORD>(status);
}

}  // namespace

// Allows 1 to 256 characters from 0x21 to 0x7E without slashes. Bytes of 0x80 and above fail
// whether char is signed or not: as negative numbers they are below the space, as positive ones
// above 0x7E.
bool isValidServiceName(const std::string& name) {
  return !name.empty() && name.size() <= 256 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F && c != '/' && c != '\\'; });
}

DWORD createService(const std::string& name, const ServiceEntry& entry) {
  if (!isValidServiceName(name)) return ERROR_INVALID_NAME;
  if (entry.program.empty() || entry.program.front() != '/' || !validStartType(entry.startType))
    return ERROR_INVALID_PARAMETER;
  // The text is settled and checked before the key is created, so a bad one leaves no trace in the
  // registry.
  const std::wstring sddl = entry.security.empty() ? defaultServiceSecurity() : entry.security;
  if (!grantedServiceAccess(sddl, 0)) return ERROR_INVALID_PARAMETER;
  Key key;
  DWORD disposition = 0;
  const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                         nullptr, key.out(), &disposition);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  // Creating also opens a key that is already there. The disposition tells the two apart, and an
  // existing service is left unchanged.
  if (disposition == REG_OPENED_EXISTING_KEY) return ERROR_SERVICE_EXISTS;
  // The first failure skips the remaining steps and is the error returned. The key is new at this
  // point, so deleting it on failure cannot remove an older service.
  DWORD error = setString(key.get(), L"Program", entry.program);
  if (error == 0) error = setStrings(key.get(), L"Arguments", entry.arguments);
  if (error == 0) error = setDword(key.get(), L"Start", entry.startType);
  if (error == 0) error = setDword(key.get(), L"Type", SERVICE_WIN32_OWN_PROCESS);
  if (error == 0) error = setDword(key.get(), L"StopTimeout", entry.stopTimeoutMs);
  if (error == 0) error = setString(key.get(), L"DisplayName", entry.displayName.empty() ? name : entry.displayName);
  if (error == 0) error = applySecurity(key.get(), sddl);
  if (error != 0) RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyPath(name).c_str());
  return error;
}

DWORD deleteService(const std::string& name) {
  {
    // The inner scope only proves that the service exists and closes the key again before the tree
    // is deleted.
    Key key;
    if (const DWORD error = openService(name, KEY_READ, key)) return error;
  }
  if (readServiceState(name).state != SERVICE_STOPPED) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  return static_cast<DWORD>(RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyPath(name).c_str()));
}

DWORD setServiceStartType(const std::string& name, DWORD startType) {
  if (!validStartType(startType)) return ERROR_INVALID_PARAMETER;
  Key key;
  if (const DWORD error = openService(name, KEY_ALL_ACCESS, key)) return error;
  return setDword(key.get(), L"Start", startType);
}

DWORD setServiceSecurity(const std::string& name, const std::wstring& sddl) {
  Key key;
  if (const DWORD error = openService(name, KEY_ALL_ACCESS, key)) return error;
  return applySecurity(key.get(), sddl);
}

DWORD readService(const std::string& name, ServiceEntry& entry) {
  Key key;
  if (const DWORD error = openService(name, KEY_READ, key)) return error;
  const auto program = readUnits(key.get(), L"Program", REG_SZ);
  const auto startType = readDword(key.get(), L"Start");
  // Program and start type are required. The entry is not touched until both have been read, but
  // the checks on the DACL come later, so its contents count only when the result is 0.
  if (!program || !startType) return ERROR_BADKEY;
  entry = ServiceEntry{};
  // Cuts at the first terminator; without one, find gives npos and the whole value is taken.
  entry.program = utf::utf16ToUtf8(program->substr(0, program->find(u'\0')));
  entry.startType = *startType;
  entry.stopTimeoutMs = readDword(key.get(), L"StopTimeout").value_or(kDefaultStopTimeoutMs);
  if (const auto display = readUnits(key.get(), L"DisplayName", REG_SZ))
    entry.displayName = utf::utf16ToUtf8(display->substr(0, display->find(u'\0')));
  if (const auto arguments = readUnits(key.get(), L"Arguments", REG_MULTI_SZ)) {
    std::u16string_view rest = *arguments;
    // Takes one text per round and stops at the empty text that ends the list. For a, 0, b, c, 0,
    // 0 it removes two units, then three, and then sees the last 0. Both min calls keep the
    // positions in range when the final terminators are missing.
    while (!rest.empty() && rest.front() != u'\0') {
      const std::size_t end = std::min(rest.find(u'\0'), rest.size());
      entry.arguments.push_back(utf::utf16ToUtf8(rest.substr(0, end)));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  DWORD size = 0;
  // Asks for the size only. The result is not looked at, because a size still at 0 is caught
  // below.
  RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, nullptr, &size);
  std::vector<BYTE> descriptor(size);
  if (size == 0 || RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor.data(), &size) != ERROR_SUCCESS)
    return ERROR_BADKEY;
  const auto text = security::descriptorText(descriptor.data());
  if (!text) return ERROR_BADKEY;
  entry.security = *text;
  return 0;
}

}  // namespace services
