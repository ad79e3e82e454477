/*
 * Decides by product version, file build and a registry value that is read anew on each call.
 */
#include "config/ClientDetector/OutlookVersionInfo.h"

#include "platform/registry/Registry.h"
#include "platform/winerror.h"

namespace {

constexpr const wchar_t* kProductKey = L"Software\\Talvo\\Mailbox Bridge";

}  // namespace

bool OutlookVersionInfo::shouldHandleHtmlViewImpact() const {
  if (productMajor < 16) return false;
  // Starting at 1 makes an absent value count as on from build 15225; below 12527 the value must
  // also have been read.
  DWORD setting = 1;
  bool read = false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    DWORD size = sizeof setting;
    read = RegQueryValueExW(key, L"HandleHTMLViewImpact", nullptr, nullptr, reinterpret_cast<BYTE*>(&setting), &size) ==
           ERROR_SUCCESS;
    RegCloseKey(key);
  }
  if (fileBuild >= 15225) return setting == 1;
  if (fileBuild >= 12527) return false;
  return read && setting == 1;
}
