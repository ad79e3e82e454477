/*
 * Stores file paths in the registry and looks them up again, with one key per category and one
 * value per qualifier. Registration writes the path as terminated UTF-16. Lookup reads it back
 * through readPath, checks on request that the file exists, and only then touches the caller's
 * size and buffer. Both public functions turn a failed allocation into an error code.
 */
#include "platform/installer/Installer.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

const std::wstring kComponentsKey = L"Software\\VeskPlatform\\Installer\\QualifiedComponents\\";

// Closes the key on every way out of a scope, including an exception from an allocation. It cannot
// be copied, so the key is closed once.
class KeyCloser {
 public:
  explicit KeyCloser(HKEY key) : key_(key) {}
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;
  ~KeyCloser() { RegCloseKey(key_); }

 private:
  HKEY key_;
};

// The path of a qualifier as the registry holds it, or the error that says why not.
UINT readPath(const wchar_t* category, const wchar_t* qualifier, std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kComponentsKey + category).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ERROR_UNKNOWN_COMPONENT;
  const KeyCloser closer(key);
  DWORD type = 0;
  DWORD size = 0;
  // With no data buffer the query yields just the type and the size in bytes.
  if (RegQueryValueExW(key, qualifier, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return ERROR_INDEX_ABSENT;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_BAD_CONFIGURATION;
  std::vector<BYTE> data(size);
  // A value that grew since the size query fails here. One that shrank leaves zero bytes at the
  // end of the buffer, which are cut off below like a terminator.
  if (RegQueryValueExW(key, qualifier, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
    return ERROR_BAD_CONFIGURATION;
  // An odd last byte is dropped: 7 bytes give 3 units.
  std::u16string units(size / 2, u'\0');
  std::copy_n(data.data(), units.size() * 2, reinterpret_cast<BYTE*>(units.data()));
  // The registry does not promise a terminator. Without one, find returns npos and the minimum
  // keeps the full length.
  units.resize(std::min(units.size(), units.find(u'\0')));
  if (units.empty()) return ERROR_BAD_CONFIGURATION;
  path = utf::utf16ToWide(units);
  return ERROR_SUCCESS;
}

}  // namespace

UINT MsiProvideQualifiedComponentW(const wchar_t* category, const wchar_t* qualifier, DWORD installMode, wchar_t* path,
                                   DWORD* pathSize) {
  if (category == nullptr || qualifier == nullptr || (path != nullptr && pathSize == nullptr))
    return ERROR_INVALID_PARAMETER;
  try {
    std::wstring found;
    if (const UINT error = readPath(category, qualifier, found); error != ERROR_SUCCESS) return error;
    struct stat status {};
    // The mode arrives unsigned, so the negative constant is cast to the same type before
    // comparing.
    if (installMode != static_cast<DWORD>(INSTALLMODE_NODETECTION) &&
        ::stat(utf::wideToUtf8(found).c_str(), &status) != 0)
      return ERROR_FILE_NOT_FOUND;
    if (pathSize == nullptr) return ERROR_SUCCESS;
    // The size is both input and output, so the capacity is saved before the length overwrites it.
    const DWORD room = *pathSize;
    *pathSize = static_cast<DWORD>(found.size());
    if (path == nullptr) return ERROR_SUCCESS;
    // The capacity counts the terminator but the reported length does not: a path of 10 characters
    // needs room for 11, and with room for 10 the call reports 10 and leaves the buffer alone.
    if (found.size() + 1 > room) return ERROR_MORE_DATA;
    std::copy(found.begin(), found.end(), path);
    path[found.size()] = L'\0';
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

namespace installer {

LONG registerQualifiedComponent(const std::wstring& category, const std::wstring& qualifier, const std::wstring& path) {
  try {
    HKEY key = nullptr;
    // An existing key is opened rather than replaced, so a category gathers its qualifiers over
    // several calls.
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kComponentsKey + category).c_str(), 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    const KeyCloser closer(key);
    std::u16string units = utf::wideToUtf16(path);
    // The stored size includes the terminator: a path of 4 units is written as 10 bytes.
    units.push_back(u'\0');
    return RegSetValueExW(key, qualifier.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(units.data()),
                          static_cast<DWORD>(units.size() * 2));
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace installer
