/*
 * Registers two paths in one category, one of a file that exists and one of a file that does not,
 * then drives the lookup through success and five of its error results.
 */
#include "platform/installer/Installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry/Registry.h"
#include "platform/testing/TestDirs.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

const wchar_t kCategory[] = L"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";

TEST(Installer, ProvidesRegisteredPathsOfExistingFiles) {
  const std::filesystem::path file = vesk::testing::testDir() / "msmapi32.dll";
  // The temporary stream closes at the end of this statement, so the file exists before any lookup
  // checks for it.
  std::ofstream(file) << "library";
  const std::wstring path = utf::utf8ToWide(file.string());
  // The backslash belongs to the value name and makes no subkey, because only the category is
  // joined to the key path.
  ASSERT_EQ(installer::registerQualifiedComponent(kCategory, L"1033\\NT", path), ERROR_SUCCESS);
  ASSERT_EQ(installer::registerQualifiedComponent(kCategory, L"1031", path + L".missing"), ERROR_SUCCESS);

  wchar_t buffer[520];
  DWORD size = 520;
  ASSERT_EQ(MsiProvideQualifiedComponentW(kCategory, L"1033\\NT", INSTALLMODE_EXISTING, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(buffer), path);
  EXPECT_EQ(size, path.size());
  // Too little room still yields the full length, from which a caller can size a second attempt.
  size = 4;
  EXPECT_EQ(MsiProvideQualifiedComponentW(kCategory, L"1033\\NT", INSTALLMODE_EXISTING, buffer, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, path.size());

  // Restores the capacity that the previous call overwrote. The calls below fail before they write
  // the size, so it needs no further reset.
  size = 520;
  EXPECT_EQ(MsiProvideQualifiedComponentW(kCategory, L"1031", INSTALLMODE_EXISTING, buffer, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(MsiProvideQualifiedComponentW(kCategory, L"1040", INSTALLMODE_EXISTING, buffer, &size), ERROR_INDEX_ABSENT);
  EXPECT_EQ(MsiProvideQualifiedComponentW(L"{unknown}", L"1033", INSTALLMODE_EXISTING, buffer, &size),
            ERROR_UNKNOWN_COMPONENT);
  EXPECT_EQ(MsiProvideQualifiedComponentW(nullptr, L"1033", INSTALLMODE_EXISTING, buffer, &size),
            ERROR_INVALID_PARAMETER);
}

}  // namespace
