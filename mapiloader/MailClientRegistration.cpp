/*
 * Stores a library path and then the client name in the registry, stopping at the first error,
 * which is returned as an HRESULT.
 */
#include "mapiloader/MailClientRegistration.h"

#include "platform/hresults.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace mapiLoader {
namespace {

LONG setString(const std::wstring& keyPath, const std::wstring& name, const std::wstring& text) {
  HKEY key = nullptr;
  LONG status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  std::u16string units = utf::wideToUtf16(text);
  // The stored string includes its terminating zero, and the size is given in bytes, two per
  // UTF-16 unit.
  units.push_back(u'\0');
  status = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(units.data()),
                          static_cast<DWORD>(units.size() * 2));
  RegCloseKey(key);
  return status;
}

}  // namespace

HRESULT registerSubstituteMailClient(const std::wstring& libraryPath) {
  // The empty test must come first, since front() on an empty string is undefined.
  if (libraryPath.empty() || libraryPath.front() != L'/') return E_INVALIDARG;
  const std::wstring clients = L"Software\\Clients\\Mail";
  LONG status = setString(clients + L"\\" + kSubstituteMailClient, L"DllPathEx", libraryPath);
  // The client becomes the default only once its path is stored, so a failed first write leaves
  // the default as it was.
  if (status == ERROR_SUCCESS) status = setString(clients, L"", kSubstituteMailClient);
  return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

}  // namespace mapiLoader
