/*
 * Exercises the folder lookup against the real environment and file system, and the path joining
 * on plain buffers. The lookup test repoints XDG_DATA_HOME as it goes, so its steps depend on
 * their order: the preset folder first, then a missing one, then a relative value that must be
 * ignored.
 */
#include "platform/files/KnownFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/hresults.h"
#include "platform/testing/TestDirs.h"

namespace {

TEST(KnownFolders, BothApplicationDataFoldersAreTheDataHome) {
  const auto home = vesk::testing::testDir() / "data";  // the test main's XDG_DATA_HOME
  wchar_t path[MAX_PATH];
  for (int folder : {CSIDL_APPDATA, CSIDL_LOCAL_APPDATA}) {
    ASSERT_EQ(SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::filesystem::path(path), home);
  }
  const auto fresh = vesk::testing::testDir() / "fresh" / "share";
  ::setenv("XDG_DATA_HOME", fresh.c_str(), 1);
  // Without the create flag a missing folder is still named but reported as S_FALSE, and the next
  // line checks that asking did not create it. The same call with the flag then has to make both
  // missing levels.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path), S_FALSE);
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
  EXPECT_TRUE(std::filesystem::is_directory(fresh));

  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  const std::string userHome = std::getenv("HOME");
  // S_OK and S_FALSE are both accepted, since the folder under HOME may or may not exist on the
  // machine running the test.
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, path) >= 0, true);
  EXPECT_EQ(std::filesystem::path(path), std::filesystem::path(userHome) / ".local/share");
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0005, nullptr, 0, path), E_INVALIDARG);  // documents: not kept here
}

TEST(KnownFolders, AppendsOneSeparatorAndRefusesPathsThatDoNotFit) {
  struct Case {
    const wchar_t* path;
    const wchar_t* more;
    const wchar_t* joined;
  };
  const Case cases[] = {
      {L"/data", L"Talvo", L"/data/Talvo"},
      {L"/data/", L"Talvo", L"/data/Talvo"},
      {L"/data", L"/Talvo", L"/data/Talvo"},
      {L"/data", L"", L"/data"},
      {L"", L"Talvo", L"Talvo"},
      {L"/", L"Talvo", L"/Talvo"},
  };
  for (const auto& c : cases) {
    wchar_t path[MAX_PATH];
    std::wcscpy(path, c.path);
    ASSERT_TRUE(PathAppendW(path, c.more)) << c.path << " + " << c.more;
    EXPECT_STREQ(path, c.joined);
  }
  wchar_t path[MAX_PATH];
  // One slash and 249 letters give 250 characters, which puts the two appends below exactly on
  // either side of the limit.
  const std::wstring long250 = L"/" + std::wstring(249, L'a');
  std::wcscpy(path, long250.c_str());
  EXPECT_TRUE(PathAppendW(path, L"12345678"));  // 259 characters
  std::wcscpy(path, long250.c_str());
  EXPECT_FALSE(PathAppendW(path, L"123456789"));
  // A refused append must not leave even the separator behind.
  EXPECT_EQ(std::wstring(path), long250);
}

}  // namespace
