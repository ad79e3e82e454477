// The tool run as a child process on real database files: backup, restore and rebuild,
// the command-line forms and the usage text, and a database another process holds.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

// Has to match what printUsage writes byte for byte, because the usage test compares the whole
// output.
const char* const kUsage =
    "CacheBackup - backup/restore utility for Talvo Mailbox Bridge databases\n"
    "\n"
    "Backup:                     CacheBackup b <source DB> <backup file>\n"
    "Restore:                    CacheBackup r <backup file> <target DB>\n"
    "Backup+Restore:             CacheBackup x <source DB> <target DB> [<backup file>]\n"
    "Shrink profile's databases: CacheBackup s <MAPI profile name>\n";

// The arguments leave out the program's name, so {"b", source, file} reaches wmain as four
// arguments, the count it asks for.
ToolRun cacheBackup(const std::vector<std::string>& arguments) {
  return runProgram(VESK_CACHEBACKUP_PROGRAM, arguments);
}

// Builds a source database before each test and remembers its rows, so a test can tell by
// comparison whether a restored or held database has the content it should.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder name outside ASCII: file names are the bytes the system names them by.
    folder = testSubdir("d\xC3\xA4ten");
    source = (folder / "source.fdb").string();
    makeCommonDatabase(source, {{"0102030405060708090A0B0C0D0E0F10"}, {"1112131415161718191A1B1C1D1E1F20", true}});
    // Read back through commonRows rather than written out by hand, so that a faithful copy read
    // the same way compares equal.
    expected = commonRows(source);
  }

  std::string path(const char* name) const { return (folder / name).string(); }

  // The names in the folder besides the given ones: what a run left behind.
  std::vector<std::string> othersIn(const std::vector<std::string>& known) const {
    // Directory iteration has no defined order; the tests compare this result only with an empty
    // list, so no sorting is needed.
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
    }
    return others;
  }

  fs::path folder;
  std::string source;
  Rows expected;
};

TEST_F(CommandsTest, BackupAndRestoreKeepTheRowsAndRestoreReplacesAnExistingFile) {
  const ToolRun backup = cacheBackup({"b", source, path("copy.fbk")});
  EXPECT_EQ(backup.exitCode, 0) << backup.err;
  // Success is silent on both streams; joining them checks both at once and shows any stray text
  // in the failure message.
  EXPECT_EQ(backup.out + backup.err, "");
  EXPECT_EQ(fs::status(path("copy.fbk")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const std::string target = path("target.fdb");
  // The target starts with a row the source does not have, so finding exactly the source's rows
  // later proves a replacement and not a merge.
  makeCommonDatabase(target, {{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}});
  const ToolRun restore = cacheBackup({"R", path("copy.fbk"), target});
  EXPECT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(restore.out + restore.err, "");
  EXPECT_EQ(commonRows(target), expected);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A file the engine cannot attach, being no database, is replaced as well.
  const std::string damaged = path("damaged.fdb");
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // the tool starts.
  std::ofstream(damaged) << "no database";
  const ToolRun over = cacheBackup({"r", path("copy.fbk"), damaged});
  EXPECT_EQ(over.exitCode, 0) << over.err;
  EXPECT_EQ(commonRows(damaged), expected);
  // The restore works in a fresh file beside the target; nothing but the four known names may
  // remain once it is in place.
  EXPECT_EQ(othersIn({"source.fdb", "copy.fbk", "target.fdb", "damaged.fdb"}), std::vector<std::string>{});
}

// A file that is no backup, and a real backup cut short (which the engine restores up to
// its end with a clean status).
TEST_F(CommandsTest, AFailedRestoreLeavesTheTargetAsItWas) {
  const std::string target = path("target.fdb");
  makeCommonDatabase(target, {{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}});
  const Rows before = commonRows(target);
  struct stat was {};
  // A successful restore puts another file in the database's place, so an unchanged inode number
  // later shows that no replacement took place.
  ASSERT_EQ(::stat(target.c_str(), &was), 0);
  std::ofstream(path("broken.fbk")) << "no backup";
  ASSERT_EQ(cacheBackup({"b", source, path("cut.fbk")}).exitCode, 0);
  // Half of a real backup still begins like a valid one, so this case gets further than the text
  // file, which is wrong from its first byte.
  fs::resize_file(path("cut.fbk"), fs::file_size(path("cut.fbk")) / 2);
  for (const char* backup : {"broken.fbk", "cut.fbk"}) {
    const ToolRun run = cacheBackup({"r", path(backup), target});
    EXPECT_EQ(run.exitCode, 2) << backup;
    EXPECT_TRUE(run.err.starts_with("Restore failed: ")) << backup << ": " << run.err;
    // The same file (the tool's own attachment may have written its header).
    struct stat is {};
    ASSERT_EQ(::stat(target.c_str(), &is), 0);
    EXPECT_EQ(is.st_ino, was.st_ino) << backup;
    EXPECT_EQ(othersIn({"source.fdb", "broken.fbk", "cut.fbk", "target.fdb"}), std::vector<std::string>{}) << backup;
    EXPECT_EQ(commonRows(target), before) << backup;
  }
}

TEST_F(CommandsTest, RestoringOntoADatabaseAnotherProcessHoldsIsRefused) {
  ASSERT_EQ(cacheBackup({"b", source, path("copy.fbk")}).exitCode, 0);
  const std::string target = path("target.fdb");
  makeCommonDatabase(target, {{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}});
  const Rows before = commonRows(target);
  DatabaseHolder holder(VESK_HOLD_DATABASE_PROGRAM, target);
  ASSERT_TRUE(holder.attached());
  // Read only after the holder has attached, as attaching may itself write to the header; from
  // here on a refused run must not change a byte.
  const std::string bytes = fileText(target);
  struct Case {
    std::vector<std::string> line;
    const char* failure;
  };
  // The target is taken hold of before any backup starts, so both rebuild forms must fail without
  // making a backup. That is why kept.fbk is missing from the known names checked after the loop:
  // its presence would fail the test.
  const Case cases[] = {{{"r", path("copy.fbk"), target}, "Restore failed: "},
                        {{"x", source, target}, "Backup/Restore failed: "},
                        {{"x", source, target, path("kept.fbk")}, "Backup/Restore failed: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    const ToolRun run = cacheBackup(c.line);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.failure)) << run.err;
    EXPECT_TRUE(fileText(target) == bytes) << "the held database changed";
  }
  EXPECT_EQ(othersIn({"source.fdb", "copy.fbk", "target.fdb"}), std::vector<std::string>{});
  EXPECT_EQ(temporaryFilesLeft(), std::vector<std::string>{});
  // The rows are compared only once the holder has let go; until then the raw bytes serve as the
  // check.
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(commonRows(target), before);
}

TEST_F(CommandsTest, RebuildKeepsAGivenBackupFileAndLeavesNoTemporaryFile) {
  // This run and the next cover both prefixes and both letter cases: "/X" is reduced to "X" and
  // "-x" to "x", and wmain takes either.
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

// The source does not exist, so the backup step gives false and the && in backupRestore never
// reaches the restore; the target must not appear.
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
  // For a user id of 1000 this is "vesk-1000" under TMPDIR, which must be set for this test.
  const fs::path taken = shared / ("vesk-" + std::to_string(::geteuid()));
  // A folder left there by an earlier run would keep the stream below from creating a plain file
  // of that name.
  fs::remove_all(taken);
  std::ofstream(taken) << "not a folder";
  // No backup file is given, since only that form needs the temporary folder.
  const ToolRun run = cacheBackup({"x", source, path("rebuilt.fdb")});
  EXPECT_EQ(run.exitCode, 2);
  // The whole text can be compared because the folder is checked before the target is held or a
  // service is connected, so no engine message can join in.
  EXPECT_EQ(run.err, "Backup/Restore failed: Can't get temporary folder name.\n");
  EXPECT_FALSE(fs::exists(path("rebuilt.fdb")));
  // "TAL" is the prefix backupRestore asks for, so such a name here would mean that the image was
  // put directly into the shared folder.
  for (const auto& entry : fs::directory_iterator(shared))
    EXPECT_FALSE(entry.path().filename().string().starts_with("TAL")) << entry.path();
  // Frees the name again, so that the private folder can be made there by later runs.
  fs::remove(taken);
}

TEST_F(CommandsTest, AProgramWithoutAnEngineFolderBesideItKeepsTheEnvironmentsEngine) {
  const fs::path alone = testSubdir("alone") / "CacheBackup";
  fs::copy_file(VESK_CACHEBACKUP_PROGRAM, alone);
  // The copied program has no engine folder next to it and depends on this variable, so the test
  // first makes sure that it names the engine root in use.
  ASSERT_EQ(std::getenv("FIREBIRD"), useEngineRoot());
  const ToolRun run = runProgram(alone.string(), {"x", source, path("rebuilt.fdb")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(commonRows(path("rebuilt.fdb")), expected);
}

TEST_F(CommandsTest, CommandLinesThatDoNotFitPrintTheUsage) {
  const std::string a = path("a.fdb");
  const std::string b = path("b.fdb");
  // Each line breaks one of wmain's checks. "bx" and "//b" leave two characters after the prefix
  // is dropped, "-" and the empty text leave none, and "q" is no known letter. The others have a
  // wrong count: "x" with four paths makes six arguments with the program's name, where four or
  // five are allowed.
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

// Here the held file is the one to be read, not the one to be replaced. The command line is valid,
// so the exit code is 2 and not 1, and the source must still have its rows after the release.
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
