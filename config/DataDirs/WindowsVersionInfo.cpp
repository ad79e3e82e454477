/*
 * Turns a Windows version record into text and names the current time zone. Both constructors fill
 * the text fields at once, through describe when there is a record, while the zone name is looked
 * up on request and kept once it is not empty.
 */
#include "config/DataDirs/WindowsVersionInfo.h"

#include "platform/system/LocalTime.h"
#include "platform/text/Utf.h"

namespace {
constexpr const wchar_t* kUnknown = L"Unknown operating system";
}  // namespace

WindowsVersionInfo::WindowsVersionInfo() {
  OSVERSIONINFOEXW version{};
  // GetVersionExW reads this size to learn which structure it was given, so it must be set before
  // the call.
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExW(&version)) {
    describe(version);
  } else {
    versionText = kUnknown;
    fullText = kUnknown;
  }
}

WindowsVersionInfo::WindowsVersionInfo(const OSVERSIONINFOEXW& version) { describe(version); }

void WindowsVersionInfo::describe(const OSVERSIONINFOEXW& version) {
  // versionText is set first because fullText is built from it: a 6.1 workstation gives "Windows
  // NT 6.1", then "Windows NT 6.1 (Windows 7)".
  versionText =
      L"Windows NT " + std::to_wstring(version.dwMajorVersion) + L"." + std::to_wstring(version.dwMinorVersion);
  fullText =
      versionText + L" (" + productName(version.dwMajorVersion, version.dwMinorVersion, version.wProductType) + L")";
}

std::wstring WindowsVersionInfo::productName(DWORD major, DWORD minor, BYTE productType) {
  // Every other product type, a domain controller included, takes the server name.
  const bool workstation = productType == VER_NT_WORKSTATION;
  // Ranges of the minor number pick the name: 10 is above 9 and not above 89, so 4.10 gives
  // Windows 98.
  if (major == 4) return minor <= 9 ? L"Windows 95" : minor <= 89 ? L"Windows 98" : L"Windows Me";
  if (major == 5) {
    if (minor == 0) return L"Windows 2000";
    if (minor == 1) return L"Windows XP";
    return workstation ? L"Windows XP 64bit" : L"Windows Server 2003";
  }
  if (major == 6) {
    switch (minor) {
      case 0: return workstation ? L"Windows Vista" : L"Window Server 2008";
      case 1: return workstation ? L"Windows 7" : L"Window Server 2008 R2";
      case 2: return workstation ? L"Windows 8" : L"Window Server 2012";
      default: return workstation ? L"Windows 8.1" : L"Window Server 2012 R2";
    }
  }
  return kUnknown;
}

std::wstring WindowsVersionInfo::getTimeZoneName() {
  if (timeZoneName.empty()) {
    TIME_ZONE_INFORMATION zone{};
    const DWORD which = GetTimeZoneInformation(&zone);
    if (which == TIME_ZONE_ID_STANDARD) timeZoneName = utf::utf16ToWide(zone.StandardName);
    if (which == TIME_ZONE_ID_DAYLIGHT) timeZoneName = utf::utf16ToWide(zone.DaylightName);
  }
  return timeZoneName;
}
