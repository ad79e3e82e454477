/*
 * Checks the folder and file paths built for profiles, databases, templates and zone definitions,
 * and which folders get created. The expected paths start from a data folder below the test
 * directory. Settings are passed in directly, so the results do not depend on the process-wide
 * ones. Calls with create set to false are compared as text, and several with true are followed by
 * a look at the disk.
 */
#include "config/DataDirs/DataDirectories.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/hresults.h"
#include "platform/testing/TestDirs.h"

namespace {

std::wstring dataHome() { return (vesk::testing::testDir() / "data").wstring(); }
std::wstring productRoot() { return dataHome() + L"/Talvo/Mailbox Bridge/"; }

TEST(DataDirectories, ProfileFoldersOfTheApplicationDataRoot) {
  // The defaults are an empty cache root and no roaming, which selects the local application-data
  // folder.
  const DataRootSettings local;
  std::wstring path;
  // The lookup without create comes first, because only before the creating call below can it be
  // seen to leave the disk alone.
  ASSERT_EQ(getProfileDataDir(local, path, L"Work", 3, false), S_OK);
  EXPECT_EQ(path, productRoot() + L"Work/00000003/");
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_EQ(getProfileDataDir(local, path, L"Work", 3, true), S_OK);
  EXPECT_TRUE(std::filesystem::is_directory(path));

  struct Case {
    const wchar_t* profile;
    ULONG service;
    std::wstring expected;
  };
  // The last number already has eight digits, so it gains no zeros. Its profile name carries a
  // non-ASCII letter, spaces and an ampersand through to the path unchanged.
  const Case cases[] = {
      {L"", 7, productRoot()},  // the data root itself; the number needs a profile
      {L"Work", 0, productRoot() + L"Work/"},
      {L"Caf\u00e9 & Co", 12345678, productRoot() + L"Caf\u00e9 & Co/12345678/"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(getProfileDataDir(local, path, c.profile, c.service, false), S_OK) << c.profile;
    EXPECT_EQ(path, c.expected);
  }
  const DataRootSettings roaming{L"", true};
  ASSERT_EQ(getProfileDataDir(roaming, path, L"Work", 3, false), S_OK);
  EXPECT_EQ(path, productRoot() + L"Work/00000003/");  // both data folders are the data home
  ASSERT_EQ(getLocalDataRoot(path, false), S_OK);
  EXPECT_EQ(path, productRoot());
  EXPECT_EQ(formatServiceNumber(7), L"00000007");
}

TEST(DataDirectories, ACacheRootReplacesTheApplicationDataRoot) {
  const std::wstring cache = (vesk::testing::testDir() / "cache root").wstring();
  const DataRootSettings settings{cache, false};
  std::wstring path;
  ASSERT_EQ(getProfileDataDir(settings, path, L"Work", 3, true), S_OK);  // created in one step
  EXPECT_EQ(path, cache + L"/Work/00000003/");
  EXPECT_TRUE(std::filesystem::is_directory(path));
  // Without a profile name the number 3 is dropped, just as below the application-data folder.
  ASSERT_EQ(getProfileDataDir(settings, path, L"", 3, false), S_OK);
  EXPECT_EQ(path, cache + L"/");
  // A cache root that already ends with a separator must not give a doubled one.
  ASSERT_EQ(getProfileDataDir(DataRootSettings{cache + L"/", false}, path, L"Work", 0, false), S_OK);
  EXPECT_EQ(path, cache + L"/Work/");

  EXPECT_EQ(isNonDefaultCacheRoot(settings), 1);
  EXPECT_EQ(isNonDefaultCacheRoot(DataRootSettings{}), 0);
  EXPECT_EQ(isNonDefaultCacheRoot(DataRootSettings{L"", true}), 0);
  // The default root spelled out as a cache root, in other letter case and without its trailing
  // separator, still counts as the default.
  EXPECT_EQ(isNonDefaultCacheRoot(DataRootSettings{dataHome() + L"/TALVO/mailbox bridge", false}), 0);
}

TEST(DataDirectories, DatabaseFilesTemplatesAndZoneDefinitions) {
  const DataRootSettings settings;
  std::wstring path;
  // Kind 1 selects the mig extension, while 0 and 2 below both give fdb. The empty file name turns
  // into base.
  ASSERT_EQ(getDatabaseFilePath(settings, path, 1, L"Work", 3, L"", false), S_OK);
  EXPECT_EQ(path, productRoot() + L"Work/00000003/base.mig");
  ASSERT_EQ(getDatabaseFilePath(settings, path, 0, L"Work", 3, L"", false), S_OK);
  EXPECT_EQ(path, productRoot() + L"Work/00000003/base.fdb");
  ASSERT_EQ(getDatabaseFilePath(settings, path, 2, L"Work", 0, L"{A-B}", true), S_OK);
  EXPECT_EQ(path, productRoot() + L"Work/{A-B}.fdb");
  // create makes the profile folder, not the file that the path names.
  EXPECT_TRUE(std::filesystem::is_directory(productRoot() + L"Work"));

  ASSERT_EQ(getDbTemplatesDir(settings, path), S_OK);
  EXPECT_EQ(path, productRoot() + L"dbtemplates/");
  EXPECT_TRUE(std::filesystem::is_directory(path));
  ASSERT_EQ(getTzDefsDir(settings, path), S_OK);
  EXPECT_EQ(path, productRoot() + L"tzdefs/");
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(getDataFileNames().backupExtension, L"bck");
}

TEST(DataDirectories, RefusesNamesThatLeaveTheirFolderAndPathsThatDoNotFit) {
  const DataRootSettings settings;
  // Backslashes are refused as well as forward slashes, although the paths here are joined with
  // "/".
  for (const wchar_t* name : {L"..", L".", L"../Other", L"a/b", L"a\\b", L"/etc", L"x\\..\\..\\y"}) {
    // The marker text tells a path that was left alone from one that was cleared: the folder
    // lookup keeps it, the database lookup empties it.
    std::wstring path = L"unchanged";
    EXPECT_EQ(getProfileDataDir(settings, path, name, 1, true), E_INVALIDARG) << name;
    EXPECT_EQ(path, L"unchanged");
    EXPECT_EQ(getDatabaseFilePath(settings, path, 0, name, 1, L"", true), E_INVALIDARG) << name;
    EXPECT_TRUE(path.empty());
    path = L"unchanged";
    // The profile is valid here and only the file name is bad, so the refusal has to come before
    // the profile folder is created.
    EXPECT_EQ(getDatabaseFilePath(settings, path, 0, L"Work", 1, name, true), E_INVALIDARG) << name;
    EXPECT_TRUE(path.empty());
  }
  // This check must stay ahead of the long-name call below, which creates the company and product
  // folders before the name fails to fit.
  EXPECT_FALSE(std::filesystem::exists(productRoot()));  // nothing was made

  std::wstring path = L"unchanged";
  const std::wstring longName(300, L'n');
  EXPECT_EQ(getProfileDataDir(settings, path, longName, 0, true), E_FAIL);
  // The root alone has 301 characters and is refused before a profile name is considered. In the
  // next call the root fits and the name does not.
  EXPECT_EQ(getProfileDataDir(DataRootSettings{L"/" + longName, false}, path, L"", 0, false), E_FAIL);
  EXPECT_EQ(getProfileDataDir(DataRootSettings{L"/tmp", false}, path, longName, 0, false), E_FAIL);
  EXPECT_EQ(path, L"unchanged");
  // Here the folder fits and only the finished file path is too long, so the refusal comes from
  // the last length check, after path was cleared.
  EXPECT_EQ(getDatabaseFilePath(DataRootSettings{L"/tmp", false}, path, 0, L"", 0, std::wstring(255, L'f'), false),
            E_FAIL);
  EXPECT_TRUE(path.empty());
}

}  // namespace
