/*
 * Pins down how environment expansion, the system folder, the locale identifiers and the common
 * files folder follow environment variables. The tests set a variable, call the function and
 * compare what comes back, including the lengths that tell a caller how large a buffer must be.
 * The variables belong to the whole process, so the tests unset them again at the end.
 */
#include "platform/system/Environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/files/KnownFolders.h"
#include "platform/hresults.h"

namespace {

std::wstring expanded(const wchar_t* source) {
  wchar_t buffer[256];
  // The returned count includes the terminator, hence the comparison with size() + 1. The result
  // must fit in 256 characters for this helper.
  const DWORD needed = ExpandEnvironmentStringsW(source, buffer, 256);
  EXPECT_GT(needed, 0u);
  EXPECT_EQ(std::wstring(buffer).size() + 1, needed);
  return buffer;
}

TEST(Environment, ExpandsKnownVariablesAndKeepsTheRest) {
  setenv("VESK_TEST_FOLDER", "/opt/mail", 1);
  EXPECT_EQ(expanded(L"%VESK_TEST_FOLDER%/mapi.dll"), L"/opt/mail/mapi.dll");
  EXPECT_EQ(expanded(L"%vesk_test_folder%"), L"/opt/mail");  // names ignore case
  // An unknown name stays, and its closing "%" may open the next reference.
  EXPECT_EQ(expanded(L"%VESK_NOT_SET%/%VESK_TEST_FOLDER%"), L"%VESK_NOT_SET%//opt/mail");
  EXPECT_EQ(expanded(L"100% %VESK_TEST_FOLDER%"), L"100% /opt/mail");
  EXPECT_EQ(expanded(L"50%% %VESK_TEST_FOLDER% %"), L"50%% /opt/mail %");
  wchar_t small[4] = L"abc";
  // "/opt/mail" has 9 characters, 10 with its terminator. The buffer of 4 is too small and must
  // keep its old text.
  EXPECT_EQ(ExpandEnvironmentStringsW(L"%VESK_TEST_FOLDER%", small, 4), 10u);  // the size needed
  EXPECT_EQ(std::wstring(small), L"abc");
  unsetenv("VESK_TEST_FOLDER");
}

TEST(Environment, SystemFolderAndLocalesAreSettings) {
  wchar_t folder[4096];
  unsetenv("VESK_SYSTEM_DIRECTORY");
  const UINT length = GetSystemDirectoryW(folder, 4096);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(std::wstring(folder).find(L"/bin"), length - 4);  // beside the programs
  setenv("VESK_SYSTEM_DIRECTORY", "/srv/system/", 1);
  EXPECT_EQ(GetSystemDirectoryW(folder, 4096), 11u);
  EXPECT_EQ(std::wstring(folder), L"/srv/system");
  // A buffer that fits gets the length without the terminator, 11; one that is too small gets the
  // size needed with it, 12.
  EXPECT_EQ(GetSystemDirectoryW(folder, 5), 12u);
  unsetenv("VESK_SYSTEM_DIRECTORY");

  EXPECT_EQ(GetUserDefaultLCID(), 1033u);
  setenv("VESK_USER_LCID", "0x407", 1);
  setenv("VESK_SYSTEM_LCID", "1036", 1);
  EXPECT_EQ(GetUserDefaultLCID(), 0x407u);
  EXPECT_EQ(GetSystemDefaultLCID(), 1036u);
  // Text that is no number falls back to the default, 1033.
  setenv("VESK_SYSTEM_LCID", "french", 1);
  EXPECT_EQ(GetSystemDefaultLCID(), 1033u);
  unsetenv("VESK_USER_LCID");
  unsetenv("VESK_SYSTEM_LCID");

  wchar_t common[MAX_PATH];
  setenv("VESK_COMMON_FILES", "/srv/common", 1);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMON, nullptr, SHGFP_TYPE_CURRENT, common), S_FALSE);
  EXPECT_EQ(std::wstring(common), L"/srv/common");
  unsetenv("VESK_COMMON_FILES");
}

}  // namespace
