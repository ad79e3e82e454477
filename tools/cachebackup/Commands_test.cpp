// The tool run as a child process on real database files: backup, restore and rebuild,
// the command-line forms and the usage text, and a database another process holds.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/cachebackup/testing/CacheFiles.h"
#include "tools/cachebackup/testing/ToolProcesses.h"

namespace {

using namespace vesk::testing;
namespace fs = std::filesystem;

const char* const kUsage =
    "CacheBackup - backup/restore utility for Talvo Mailbox Bridge databases\n"
    "\n"
    "Backup:                     CacheBackup b <source DB> <backup file>\n"
    "Restore:                    CacheBackup r <backup file> <target DB>\n"
    "Backup+Restore:             CacheBackup x <source DB> <target DB> [<backup file>]\n"
    "Shrink profile's databases: CacheBackup s <MAPI profile name>\n";

ToolRun cacheBackup(const std::vector<std::string>& arguments) {
  return runProgram(VESK_CACHEBACKUP_PROGRAM, arguments);
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder name outside ASCII: file names are the bytes the system names them by.
    folder = testSubdir("d\xC3\xA4ten");
    source = (folder / "source.fdb").string();
    makeCommonDatabase(source, {{"0102030405060708090A0B0C0D0E0F10"}, {"1112131415161718191A1B1C1D1E1F20", true}});
    expected = commonRows(source);
  }

  std::string path(const char* name) const { return (folder / name).string(); }

  fs::path folder;
  std::string source;
  Rows expected;
};

TEST_F(CommandsTest, BackupAndRestoreKeepTheRowsAndRestoreReplacesAnExistingFile) {
  const ToolRun backup = cacheBackup({"b", source, path("copy.fbk")});
  EXPECT_EQ(backup.exitCode, 0) << backup.err;
  EXPECT_EQ(backup.out + backup.err, "");
  EXPECT_EQ(fs::status(path("copy.fbk")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const std::string target = path("target.fdb");
  makeCommonDatabase(target, {{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}});
  const ToolRun restore = cacheBackup({"R", path("copy.fbk"), target});
  EXPECT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(restore.out + restore.err, "");
  EXPECT_EQ(commonRows(target), expected);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CommandsTest, RebuildKeepsAGivenBackupFileAndLeavesNoTemporaryFile) {
  const ToolRun kept = cacheBackup({"/X", source, path("kept.fdb"), path("kept.fbk")});
  EXPECT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_TRUE(fs::is_regular_file(path("kept.fbk")));
  EXPECT_EQ(commonRows(path("kept.fdb")), expected);

  const ToolRun temporary = cacheBackup({"-x", source, path("rebuilt.fdb")});
  EXPECT_EQ(temporary.exitCode, 0) << temporary.err;
  EXPECT_EQ(temporary.out + temporary.err, "");
  EXPECT_EQ(commonRows(path("rebuilt.fdb")), expected);
  EXPECT_EQ(temporaryFilesLeft(), std::vector<std::string>{});
}

TEST_F(CommandsTest, AFailedBackupSkipsTheRestoreAndReportsOnlyItself) {
  const ToolRun run = cacheBackup({"x", path("missing.fdb"), path("rebuilt.fdb")});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Backup/Restore failed: ")) << run.err;
  EXPECT_EQ(run.err.find(" failed: ", 1), run.err.find(" failed: ")) << "one failure only: " << run.err;
  EXPECT_NE(run.err.find("missing.fdb"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("plumtarns"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(path("rebuilt.fdb")));
  EXPECT_EQ(temporaryFilesLeft(), std::vector<std::string>{});
}

TEST_F(CommandsTest, TheBackupImageIsNeverMadeOutsideThePrivateTemporaryFolder) {
  // A file where the private folder belongs leaves no private folder to use.
  const fs::path shared = std::getenv("TMPDIR");
  const fs::path taken = shared / ("vesk-" + std::to_string(::geteuid()));
  fs::remove_all(taken);
  std::ofstream(taken) << "not a folder";
  const ToolRun run = cacheBackup({"x", source, path("rebuilt.fdb")});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "Backup/Restore failed: Can't get temporary folder name.\n");
  EXPECT_FALSE(fs::exists(path("rebuilt.fdb")));
  for (const auto& entry : fs::directory_iterator(shared))
    EXPECT_FALSE(entry.path().filename().string().starts_with("TAL")) << entry.path();
  fs::remove(taken);
}

TEST_F(CommandsTest, AProgramWithoutAnEngineFolderBesideItKeepsTheEnvironmentsEngine) {
  const fs::path alone = testSubdir("alone") / "CacheBackup";
  fs::copy_file(VESK_CACHEBACKUP_PROGRAM, alone);
  ASSERT_EQ(std::getenv("FIREBIRD"), useEngineRoot());
  const ToolRun run = runProgram(alone.string(), {"x", source, path("rebuilt.fdb")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(commonRows(path("rebuilt.fdb")), expected);
}

TEST_F(CommandsTest, CommandLinesThatDoNotFitPrintTheUsage) {
  const std::string a = path("a.fdb");
  const std::string b = path("b.fdb");
  const std::vector<std::vector<std::string>> lines{
      {},          {"bx", a, b}, {"b", a},      {"x", a, b, b, b}, {"r", a}, {"s"}, {"s", "one", "two"},
      {"q", a, b}, {"-", a, b},  {"//b", a, b}, {"", a, b}};
  for (const auto& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    const ToolRun run = cacheBackup(line);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(fs::exists(a) || fs::exists(b));
}

TEST_F(CommandsTest, ADatabaseAnotherProcessHoldsFailsCleanly) {
  DatabaseHolder holder(VESK_HOLD_DATABASE_PROGRAM, source);
  ASSERT_TRUE(holder.attached());
  const ToolRun run = cacheBackup({"b", source, path("copy.fbk")});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Backup failed: ")) << run.err;
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(commonRows(source), expected);
}

}  // namespace
