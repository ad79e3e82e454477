/*
 * Encodes test data as registry bytes and writes or looks up keys directly through the registry
 * API, without the code under test. Each call opens its own key handle and closes it again.
 */
#pragma once
// Seeds registry keys and values for the configuration tests.

#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/winerror.h"

namespace seed {

// Low byte first for each unit. With terminated set to false the two closing zero bytes are left
// out.
inline std::vector<BYTE> utf16(const std::wstring& text, bool terminated = true) {
  std::vector<BYTE> bytes;
  for (wchar_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>((c >> 8) & 0xFF));
  }
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

inline std::vector<BYTE> dword(DWORD value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

// A failure is not reported, so it shows only in what the test checks later.
inline void createKey(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS)
    RegCloseKey(key);
}

// Creates missing levels of the path too. The data is stored under the given type without checking
// that they fit.
inline LONG value(HKEY root, const std::wstring& path, const std::wstring& name, DWORD type,
                  const std::vector<BYTE>& data) {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return status;
}

// A key that exists but cannot be opened for reading also counts as missing.
inline bool keyExists(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace seed
