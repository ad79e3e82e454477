/*
 * Registers an executable path and file versions, then checks the numbers and the decision that
 * OutlookVersionInfo derives from them. The numbers are taken when the object is constructed, so
 * each test seeds first and builds a new object after every change. The HTML view setting is
 * different: it is read when the decision is asked for.
 */
#include "config/ClientDetector/OutlookVersionInfo.h"

#include <gtest/gtest.h>

#include <optional>

#include "config/testing/RegistrySeed.h"
#include "platform/registry/FileVersion.h"

namespace {

constexpr const wchar_t* kAppPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
const std::wstring kExe = L"C:\\Program Files\\Microsoft Office\\root\\Office16\\OUTLOOK.EXE";

// Without a version only the path is registered, which stands for an executable that carries no
// version data.
void installOutlook(const std::wstring& exe, std::optional<fileversion::FileVersion> version) {
  ASSERT_EQ(seed::value(HKEY_LOCAL_MACHINE, kAppPath, L"", REG_SZ, seed::utf16(exe)), ERROR_SUCCESS);
  if (version) {
    ASSERT_EQ(fileversion::setFileVersion(exe, *version), ERROR_SUCCESS);
  }
}

void setHtmlViewSetting(DWORD value) {
  ASSERT_EQ(seed::value(HKEY_LOCAL_MACHINE, L"Software\\Talvo\\Mailbox Bridge", L"HandleHTMLViewImpact", REG_DWORD,
                        seed::dword(value)),
            ERROR_SUCCESS);
}

TEST(OutlookVersionInfo, FindsNothingWithoutARegisteredExecutable) {
  const OutlookVersionInfo outlook;
  EXPECT_EQ(outlook.productMajor, 0);
  EXPECT_EQ(outlook.fileMajor + outlook.fileMinor + outlook.fileBuild + outlook.fileRevision, 0);
  EXPECT_TRUE(outlook.executablePath.empty());
  EXPECT_EQ(outlook.fileMajorText, L"0");
  EXPECT_FALSE(outlook.shouldHandleHtmlViewImpact());
}

TEST(OutlookVersionInfo, KeepsThePathOfAnExecutableWithoutVersion) {
  const std::wstring longPath = L"D:\\" + std::wstring(300, L'x') + L"\\OUTLOOK.EXE";  // more than 260 bytes
  installOutlook(longPath, std::nullopt);
  const OutlookVersionInfo outlook;
  EXPECT_EQ(outlook.executablePath, longPath);
  EXPECT_EQ(outlook.productMajor, 0);
  EXPECT_EQ(outlook.fileMajorText, L"0");
}

TEST(OutlookVersionInfo, NormalisesTheMajorVersion) {
  struct Case {
    WORD fileMajor;
    int productMajor;
  };
  // Majors 9, 12, 14, 15 and 16 stay as they are, 17 to 254 become 17, and 8, 13 and 255 become 0.
  // Only productMajor is normalised; fileMajor and its text keep the raw number in each row.
  const Case cases[] = {{9, 9},   {12, 12}, {13, 0},  {14, 14},  {15, 15}, {16, 16},
                        {17, 17}, {18, 17}, {19, 17}, {254, 17}, {255, 0}, {8, 0}};
  for (const auto& c : cases) {
    installOutlook(kExe, fileversion::FileVersion{c.fileMajor, 0, 4711, 1000});
    const OutlookVersionInfo outlook;
    EXPECT_EQ(outlook.productMajor, c.productMajor) << c.fileMajor;
    EXPECT_EQ(outlook.fileMajor, c.fileMajor);
    EXPECT_EQ(outlook.fileMajorText, std::to_wstring(c.fileMajor));
    EXPECT_EQ(outlook.getBuild(), 4711);
    EXPECT_EQ(outlook.fileRevision, 1000);
  }
}

TEST(OutlookVersionInfo, OlderClientsTakeTheirNumbersFromTheLibrary) {
  const std::wstring exe = L"C:\\Office11\\OUTLOOK.EXE";
  installOutlook(exe, fileversion::FileVersion{11, 0, 100, 1});
  {
    // Built before the library gets its version; the inner block ends this object's life so that
    // the one below starts afresh with the library present.
    const OutlookVersionInfo outlook;  // no library version: the executable's numbers stay
    EXPECT_EQ(outlook.fileBuild, 100);
  }
  // The 99 is there to show that the library's major is not taken: fileMajor stays 11 from the
  // executable, while minor, build and revision come from the library.
  ASSERT_EQ(fileversion::setFileVersion(L"C:\\Office11\\OUTLLIB.DLL", fileversion::FileVersion{99, 8, 8169, 42}),
            ERROR_SUCCESS);
  const OutlookVersionInfo outlook;
  EXPECT_EQ(outlook.productMajor, 11);
  EXPECT_EQ(outlook.fileMajor, 11);
  EXPECT_EQ(outlook.fileMinor, 8);
  EXPECT_EQ(outlook.fileBuild, 8169);
  EXPECT_EQ(outlook.fileRevision, 42);
}

TEST(OutlookVersionInfo, DecidesOnTheHtmlViewChangeByBuildAndSetting) {
  struct Case {
    WORD major;
    WORD build;
    std::optional<DWORD> setting;
    bool expected;
  };
  // The rows sit on both sides of the build limits. From 15225 a missing setting counts as on and
  // 0 turns it off; from 12527 to 15224 even 1 gives false; below that only an explicit 1 gives
  // true, not 2. Major 15 fails whatever the build, and 19 passes because it is normalised to 17,
  // which is at least 16.
  const Case cases[] = {
      {16, 12527, 1, false},
      {16, 12527, std::nullopt, false},
      {16, 15224, 1, false},
      {16, 15225, std::nullopt, true},
      {16, 15225, 0, false},
      {16, 15225, 1, true},
      {16, 11000, 1, true},
      {16, 11000, std::nullopt, false},
      {16, 11000, 2, false},
      {15, 16000, 1, false},
      {19, 16000, std::nullopt, true},
  };
  for (const auto& c : cases) {
    seed::createKey(HKEY_LOCAL_MACHINE, L"Software\\Talvo");
    // Removes the setting of the previous row, which would otherwise still be found by a row that
    // expects none. The result is not checked, since the key may not exist yet.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Talvo\\Mailbox Bridge");
    if (c.setting) setHtmlViewSetting(*c.setting);
    installOutlook(kExe, fileversion::FileVersion{c.major, 0, c.build, 20000});
    EXPECT_EQ(OutlookVersionInfo().shouldHandleHtmlViewImpact(), c.expected)
        << c.major << "." << c.build << " setting " << (c.setting ? static_cast<long>(*c.setting) : -1);
  }
}

}  // namespace
