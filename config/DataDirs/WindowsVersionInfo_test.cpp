/*
 * Checks the version descriptions against a table of records, and the time zone name under
 * changing values of TZ, which is put back afterwards.
 */
#include "config/DataDirs/WindowsVersionInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

OSVERSIONINFOEXW version(DWORD major, DWORD minor, BYTE type) {
  OSVERSIONINFOEXW record{};
  record.dwOSVersionInfoSize = sizeof record;
  record.dwMajorVersion = major;
  record.dwMinorVersion = minor;
  record.wProductType = type;
  return record;
}

TEST(WindowsVersionInfo, DescribesVersionsByTheProductTable) {
  struct Case {
    DWORD major, minor;
    BYTE type;
    const wchar_t* text;
  };
  // The 6.4 row shows that minors above 3 share the last name of major 6, and the 10.0 row that a
  // major outside the table is unknown. The two 5.2 rows differ only in product type.
  const Case cases[] = {
      {6, 1, VER_NT_WORKSTATION, L"Windows NT 6.1 (Windows 7)"},
      {6, 3, VER_NT_SERVER, L"Windows NT 6.3 (Window Server 2012 R2)"},
      {6, 4, VER_NT_WORKSTATION, L"Windows NT 6.4 (Windows 8.1)"},
      {5, 2, VER_NT_WORKSTATION, L"Windows NT 5.2 (Windows XP 64bit)"},
      {5, 2, VER_NT_DOMAIN_CONTROLLER, L"Windows NT 5.2 (Windows Server 2003)"},
      {4, 10, VER_NT_SERVER, L"Windows NT 4.10 (Windows 98)"},
      {4, 90, VER_NT_WORKSTATION, L"Windows NT 4.90 (Windows Me)"},
      {10, 0, VER_NT_WORKSTATION, L"Windows NT 10.0 (Unknown operating system)"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsVersionInfo(version(c.major, c.minor, c.type)).getFullText(), c.text);
  EXPECT_EQ(WindowsVersionInfo().getFullText(), L"Unknown operating system");  // no Windows here
}

TEST(WindowsVersionInfo, NamesTheZoneOnlyWhenItHasDaylightTime) {
  const char* old = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "UTC", 1);
  WindowsVersionInfo info;
  EXPECT_EQ(info.getTimeZoneName(), L"");
  ::setenv("TZ", "Europe/Berlin", 1);  // asked again while still empty
  const std::wstring name = info.getTimeZoneName();
  // Which of the two names is in force depends on the date of the run.
  EXPECT_TRUE(name == L"CET" || name == L"CEST") << name;
  ::setenv("TZ", "America/New_York", 1);
  EXPECT_EQ(info.getTimeZoneName(), name);  // kept once known
  // A variable that was unset is removed again, not left empty, and tzset then rereads it. The
  // checks above are EXPECTs, so a failed one still gets here.
  if (old != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
