/*
 * Checks replaceFile with small text files: a successful swap, refusals because of a lock,
 * refusals because of a changed state, and missing files. Each test starts with fresh "original"
 * and "rebuilt" files from the fixture, and tells what happened by reading their contents
 * afterwards. The refusal tests also check that the rebuilt file is still there.
 */
#include "platform/files/FileReplace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files/UniqueFd.h"
#include "platform/testing/TestDirs.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

using namespace vesk::files;
namespace fs = std::filesystem;

class FileReplaceTest : public ::testing::Test {
 protected:
  // Opening the streams truncates, so leftovers of an earlier test do not show through.
  void SetUp() override {
    original = vesk::testing::testSubdir("files") / "base.fdb";
    rebuilt = vesk::testing::testSubdir("files") / "base.mig";
    std::ofstream(original) << "original";
    std::ofstream(rebuilt) << "rebuilt";
  }
  static std::string content(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::wstring wide(const fs::path& path) { return utf::utf8ToWide(path.string()); }
  // Another open description holding the file locked, as an engine that has it open.
  static UniqueFd lockExclusively(const fs::path& path) {
    // The returned descriptor owns the lock, so the caller must keep it for as long as the file
    // should count as held.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  fs::path original;
  fs::path rebuilt;
};

TEST_F(FileReplaceTest, ReplacesAnUnheldUnchangedFile) {
  FileState state;
  ASSERT_EQ(getFileState(wide(original), state), ERROR_SUCCESS);
  EXPECT_EQ(replaceFile(wide(original), wide(rebuilt), &state), ERROR_SUCCESS);
  EXPECT_EQ(content(original), "rebuilt");
  EXPECT_FALSE(fs::exists(rebuilt));
}

TEST_F(FileReplaceTest, RefusesAHeldFileAndKeepsBoth) {
  // The files are set up once for both rounds, so the second round relies on the first refusal
  // having changed nothing. Each round's lock ends with its descriptor.
  for (const bool holdOriginal : {true, false}) {
    SCOPED_TRACE(holdOriginal ? "original held" : "replacement held");
    const UniqueFd held = lockExclusively(holdOriginal ? original : rebuilt);
    EXPECT_EQ(replaceFile(wide(original), wide(rebuilt)), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(content(original), "original");
    EXPECT_EQ(content(rebuilt), "rebuilt");
  }
}

TEST_F(FileReplaceTest, RefusesAFileChangedSinceItsStateWasTaken) {
  FileState state;
  ASSERT_EQ(getFileState(wide(original), state), ERROR_SUCCESS);
  // The file grows from 8 to 17 bytes, so the size alone already differs from the snapshot.
  std::ofstream(original, std::ios::app) << " and more";
  EXPECT_EQ(replaceFile(wide(original), wide(rebuilt), &state), ERROR_UNABLE_TO_REMOVE_REPLACED);

  // Another file put under the same name is another version too.
  ASSERT_EQ(getFileState(wide(original), state), ERROR_SUCCESS);
  const fs::path other = original.parent_path() / "other";
  // The same 17 bytes as the original now holds, so the size cannot tell the two apart; the inode
  // does.
  std::ofstream(other) << "original and more";
  fs::rename(other, original);
  EXPECT_EQ(replaceFile(wide(original), wide(rebuilt), &state), ERROR_UNABLE_TO_REMOVE_REPLACED);
  EXPECT_EQ(content(original), "original and more");
  EXPECT_EQ(content(rebuilt), "rebuilt");
}

TEST_F(FileReplaceTest, MissingFilesAreReported) {
  // The original still exists here, so the error comes from the missing replacement. After the
  // removal below it is the other way round.
  EXPECT_EQ(replaceFile(wide(original), wide(original.parent_path() / "none")), ERROR_FILE_NOT_FOUND);
  fs::remove(original);
  EXPECT_EQ(replaceFile(wide(original), wide(rebuilt)), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(content(rebuilt), "rebuilt");
}

}  // namespace
