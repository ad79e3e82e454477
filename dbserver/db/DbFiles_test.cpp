/*
 * Tests the file helpers of the data folders on real files: the paths made from profile names and
 * service numbers, removal by kind or by exact name, renaming by extension, and the refusal to
 * touch a database that is in use. Removals expected to fail run through removeWithRetries, where
 * a manual clock takes the place of the real pauses. For a database held elsewhere, a second
 * process runs only DbFilesChild.HoldDatabase, and the two sides signal each other through marker
 * files next to the database.
 */
#include "dbserver/db/DbFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/HResultException.h"
#include "config/DataDirs/DataDirectories.h"
#include "dbserver/db/DbUtilities.h"
#include "platform/hresults.h"
#include "platform/kernel/ManualClock.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"
#include "sqlclient/AttachedFiles.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

namespace fs = std::filesystem;
using vesk::testing::testDir;

std::wstring wide(const fs::path& path) { return utf::utf8ToWide(path.string()); }

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Runs removeFiles on a manual clock, carrying it over every pause of the retries.
HRESULT removeWithRetries(const std::wstring& path, int kind, bool exact) {
  // removeFiles blocks in its pauses, so it runs on a second thread while this one moves the
  // clock. The override is declared before the future, so it stays in place until the removal has
  // ended.
  auto clock = std::make_shared<vesk::kernel::ManualClock>();
  const vesk::kernel::ClockOverride override(clock);
  auto removal = std::async(std::launch::async, [&] { return removeFiles(path, kind, exact); });
  while (removal.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // The clock moves only once the removal is waiting on it. The wait for that gives up after 50
    // ms, so that the loop also notices a removal that ended without another pause.
    if (clock->awaitTimedWaiters(1, std::chrono::milliseconds(50))) clock->advance(500);
  }
  return removal.get();
}

TEST(DbFilesTest, ProfileFoldersFollowTheDataLayout) {
  const fs::path data = testDir() / "data";  // XDG_DATA_HOME of the test
  std::wstring folder;
  // Service number 3 becomes the subfolder 00000003, while number 0 adds no subfolder at all.
  // Either way the folder comes back with a closing slash.
  ASSERT_EQ(getProfileDataFolder(L"Profile", 3, true, folder), S_OK);
  EXPECT_EQ(folder, wide(data / "Talvo/Mailbox Bridge/Profile/00000003/"));
  EXPECT_TRUE(fs::is_directory(data / "Talvo/Mailbox Bridge/Profile/00000003"));
  ASSERT_EQ(getProfileDataFolder(L"Profile", 0, false, folder), S_OK);
  EXPECT_EQ(folder, wide(data / "Talvo/Mailbox Bridge/Profile/"));
  // The data root and the template cache are no profile's folder: the names that would
  // reach them are refused, with every service number, and so are the paths built on them.
  for (const wchar_t* refused : {L"", L"dbtemplates", L"a/b", L"..", L".", L"/abs", L"a\\b"}) {
    for (const ULONG service : {0u, 7u}) {
      EXPECT_EQ(getProfileDataFolder(refused, service, true, folder), E_INVALIDARG) << refused << service;
      EXPECT_THROW(DbUtilities::getDatabasePathFromProfileName(0, refused, service, true, L""), HResultException);
      bool exists = false;
      EXPECT_FALSE(getLegacyStorePath(refused, service, true, folder, exists)) << refused;
    }
  }
  // The calls above asked for the folder to be made, so its absence shows that the name is checked
  // first.
  EXPECT_FALSE(fs::exists(data / "Talvo/Mailbox Bridge/dbtemplates/00000007"));
  // The data layer itself still answers the root for an empty name.
  ASSERT_EQ(getProfileDataDir(folder, L"", 7, false), S_OK);
  EXPECT_EQ(folder, wide(data / "Talvo/Mailbox Bridge/"));

  // The first argument picks the extension, 1 for .mig and 0 for .fdb; an empty name stands for
  // the file base.
  EXPECT_EQ(DbUtilities::getDatabasePathFromProfileName(1, L"Profile", 0, false, L""),
            wide(data / "Talvo/Mailbox Bridge/Profile/base.mig"));
  EXPECT_EQ(DbUtilities::getDatabasePathFromProfileName(0, L"Profile", 2, true, L"{ABC}"),
            wide(data / "Talvo/Mailbox Bridge/Profile/00000002/{ABC}.fdb"));
  EXPECT_THROW(DbUtilities::getDatabasePathFromProfileName(0, L"../x", 0, false, L""), HResultException);

  // The data root itself ("Cache Root Path" and the roaming choice) is the data-directory
  // layer's, read once per process; here it is the test's data home.
  const fs::path root = data / "Talvo/Mailbox Bridge";
  ASSERT_EQ(getDbTemplatesFolder(folder), S_OK);
  EXPECT_EQ(folder, wide(root / "dbtemplates/"));
  EXPECT_TRUE(fs::is_directory(root / "dbtemplates"));

  // Starts as true, so that the false below must come from the call. The returned bool says
  // whether the name was accepted, and the flag whether store.fdb is there.
  bool legacy = true;
  ASSERT_TRUE(getLegacyStorePath(L"P", 0, true, folder, legacy));
  EXPECT_FALSE(legacy);
  fs::create_directories(root / "P");
  touch(root / "P/store.fdb");
  ASSERT_TRUE(getLegacyStorePath(L"P", 0, true, folder, legacy));
  EXPECT_TRUE(legacy);
  EXPECT_FALSE(getLegacyStorePath(L"../P", 0, true, folder, legacy));
}

TEST(DbFilesTest, FilesAreRemovedByKindOrExactly) {
  const fs::path dir = vesk::testing::testSubdir("profile");
  for (const char* name : {"base.fdb", "base.mig", "{A}.mig", "{B}.mig", "{C}.fdb", "storeids.fld"}) touch(dir / name);
  const std::wstring folder = wide(dir) + L"/";
  // The text after the folder is a prefix and kind 1 limits the match to .mig: {A}.mig and {B}.mig
  // go, base.mig lacks the brace and {C}.fdb has the other extension.
  EXPECT_EQ(removeFiles(folder + L"{", 1), S_OK);
  EXPECT_FALSE(fs::exists(dir / "{A}.mig"));
  EXPECT_TRUE(fs::exists(dir / "base.mig"));
  EXPECT_TRUE(fs::exists(dir / "{C}.fdb"));
  EXPECT_EQ(removeFiles(folder, 0), S_OK);
  EXPECT_FALSE(fs::exists(dir / "base.fdb"));
  EXPECT_FALSE(fs::exists(dir / "{C}.fdb"));
  EXPECT_EQ(removeFiles(folder + L"storeids.fld"), S_OK);
  EXPECT_EQ(removeFiles(folder + L"*.*"), S_OK);
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(removeFiles(folder + L"*.mig"), S_OK);  // nothing left to match
  EXPECT_EQ(removeFiles(wide(dir)), S_OK);          // the empty folder itself
  EXPECT_FALSE(fs::exists(dir));
  // What cannot be removed is reported after the retries.
  EXPECT_EQ(removeWithRetries(folder + L"gone.fdb", 0, true), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST(DbFilesTest, ExtensionsAreRenamedInAFolderWithOrWithoutItsSlash) {
  const fs::path dir = vesk::testing::testSubdir("migration");
  for (const char* name : {"base.mig", "{A}.mig", "{A}.fdb", "other.txt"}) touch(dir / name);
  EXPECT_EQ(renameFiles(wide(dir), L"mig", L"fdb"), S_OK);
  EXPECT_TRUE(fs::exists(dir / "base.fdb"));
  EXPECT_TRUE(fs::exists(dir / "{A}.fdb"));  // replaced
  EXPECT_FALSE(fs::exists(dir / "{A}.mig"));
  // No .mig file is left after the first call, and renaming nothing gives S_FALSE.
  EXPECT_EQ(renameFiles(wide(dir) + L"/", L"mig", L"fdb"), S_FALSE);
  EXPECT_EQ(renameFiles(L"/" + std::wstring(300, L'd'), L"mig", L"fdb"), E_INVALIDARG);
}

TEST(DbFilesTest, AnAttachedDatabaseIsNeitherRemovedNorRenamed) {
  const fs::path dir = vesk::testing::testSubdir("attached");
  const std::string path = (dir / "{S}.fdb").string();
  auto database = vesk::testing::createDatabase(path);
  EXPECT_TRUE(SqlClient::IsDatabaseFileAttached(path));
  EXPECT_TRUE(SqlClient::IsDatabaseFileInUse(path));
  EXPECT_EQ(removeWithRetries(wide(path), 0, true), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(removeWithRetries(wide(dir) + L"/", 0, false), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  // The rename passes over the attached file without an error, which leaves nothing renamed and so
  // S_FALSE.
  EXPECT_EQ(renameFiles(wide(dir), L"fdb", L"bck"), S_FALSE);
  EXPECT_TRUE(fs::exists(path));
  database.reset();
  EXPECT_FALSE(SqlClient::IsDatabaseFileInUse(path));
  EXPECT_EQ(removeFiles(wide(path)), S_OK);
  EXPECT_FALSE(fs::exists(path));
}

// The second process of the next test: attaches the database it is given and holds it
// until told to let go (at most 30 s).
TEST(DbFilesChild, HoldDatabase) {
  // The variable is set only for the second process; in an ordinary run of the whole program the
  // test skips itself.
  const char* path = std::getenv("VESK_HOLD_DATABASE");
  if (path == nullptr) GTEST_SKIP() << "run by DbFilesTest as a second process";
  ::setenv("FIREBIRD_LOCK", std::getenv("VESK_HOLD_LOCK"), 1);
  // FIREBIRD_LOCK is set before the attach, so that both processes use the same lock folder.
  auto database = vesk::testing::attachDatabase(path);
  // Written only after the attach, so the other side may take the marker as proof that the
  // database is held.
  std::ofstream(std::string(path) + ".held") << "held";
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (!fs::exists(std::string(path) + ".release") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(DbFilesTest, ADatabaseAnotherProcessHoldsIsNeitherRemovedNorRenamed) {
  const fs::path dir = vesk::testing::testSubdir("shared");
  const std::string path = (dir / "{T}.fdb").string();
  vesk::testing::createDatabase(path).reset();
  ::setenv("VESK_HOLD_DATABASE", path.c_str(), 1);
  ::setenv("VESK_HOLD_LOCK", std::getenv("FIREBIRD_LOCK"), 1);
  // The child inherits the environment, so both variables are set before it starts. The first is
  // cleared afterwards, so that HoldDatabase still skips itself if it runs later in this process.
  vesk::testing::ChildProcess holder(
      {(vesk::testing::programDir() / "dbserver_tests").string(), "--gtest_filter=DbFilesChild.HoldDatabase"});
  ::unsetenv("VESK_HOLD_DATABASE");
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (!fs::exists(path + ".held") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(path + ".held"));

  // Attached asks about this process alone, in use about others as well.
  EXPECT_FALSE(SqlClient::IsDatabaseFileAttached(path));
  EXPECT_TRUE(SqlClient::IsDatabaseFileInUse(path));
  EXPECT_EQ(removeWithRetries(wide(path), 0, true), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(renameFiles(wide(dir), L"fdb", L"bck"), S_FALSE);
  EXPECT_TRUE(fs::exists(path));

  touch(path + ".release");
  // The child must have ended before the rename, since until then it may still hold the file.
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(renameFiles(wide(dir), L"fdb", L"bck"), S_OK);
  EXPECT_TRUE(fs::exists(dir / "{T}.bck"));
}

}  // namespace
