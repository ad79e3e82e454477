/*
 * Runs the file helpers against real files: wildcard search and deletion, deletes and renames that
 * respect locks, copies, extension changes and named temporary files. The fixture gives the tests
 * a folder path that ends in a slash, so a name can be appended directly. Within a test, later
 * checks count on the files that earlier steps left behind, so the order of statements matters.
 */
#include "platform/files/FileOperations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/TempFiles.h"
#include "platform/files/NamedTempFiles.h"
#include "platform/testing/TestDirs.h"
#include "platform/winerror.h"

namespace {

using namespace vesk::files;
namespace fs = std::filesystem;

class FileOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = vesk::testing::testSubdir("files").wstring() + L"/"; }
  void make(const std::wstring& name, const std::string& content = "x") {
    std::ofstream(fs::path(dir + name)) << content;
  }
  bool exists(const std::wstring& name) { return fs::exists(fs::path(dir + name)); }
  std::wstring dir;
};

TEST_F(FileOperationsTest, WildcardsMatchFilesOnlyWithoutRegardToCase) {
  for (const wchar_t* name : {L"base.fdb", L"{A}.fdb", L"{B}.MIG", L"base.mig", L"notes.txt", L"noext"}) make(name);
  // A folder whose name fits *.fdb, so the searches below show that folders are left out of the
  // results.
  fs::create_directories(fs::path(dir + L"sub.fdb"));
  EXPECT_EQ(findFiles(dir + L"*.fdb"), (std::vector<std::wstring>{L"base.fdb", L"{A}.fdb"}));
  // The lower-case pattern finds {B}.MIG, while base.mig drops out because it lacks the leading
  // brace.
  EXPECT_EQ(findFiles(dir + L"{*.mig"), std::vector<std::wstring>{L"{B}.MIG"});
  // All six files count, noext too although its name has no dot; the folder sub.fdb does not.
  EXPECT_EQ(findFiles(dir + L"*.*").size(), 6u);
  EXPECT_EQ(findFiles(dir + L"ba?e.*"), (std::vector<std::wstring>{L"base.fdb", L"base.mig"}));
  EXPECT_TRUE(findFiles(dir + L"missing/*.*").empty());

  EXPECT_EQ(deleteMatching(dir + L"{*.mig"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(L"{B}.MIG"));
  EXPECT_TRUE(exists(L"base.mig"));
  EXPECT_EQ(deleteMatching(dir + L"*.*"), ERROR_SUCCESS);
  EXPECT_TRUE(exists(L"sub.fdb"));  // folders stay
  EXPECT_EQ(findFiles(dir + L"*.*").size(), 0u);
  EXPECT_EQ(deleteMatching(dir + L"sub.fdb"), ERROR_SUCCESS);  // an empty folder by its name
  // A plain name that matches nothing is an error, unlike the empty list a search gives.
  EXPECT_EQ(deleteMatching(dir + L"gone.fdb"), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileOperationsTest, LockedFilesAreNeitherDeletedNorRenamedNorReplaced) {
  make(L"live.fdb", "live");
  make(L"other.fdb", "other");
  // An flock lock belongs to the open description, so it conflicts with descriptors opened
  // separately, even inside this process.
  const int holder = ::open(fs::path(dir + L"live.fdb").c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_TRUE(isLockedByOthers(dir + L"live.fdb"));
  EXPECT_EQ(deleteFile(dir + L"live.fdb"), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(moveFileReplace(dir + L"live.fdb", dir + L"moved.fdb"), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(moveFileReplace(dir + L"other.fdb", dir + L"live.fdb"), ERROR_SHARING_VIOLATION);
  // Both files are still here, since the two moves above were refused. The result reports the
  // locked one.
  EXPECT_EQ(deleteMatching(dir + L"*.fdb"), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(exists(L"live.fdb"));
  EXPECT_FALSE(exists(L"other.fdb"));  // the rest of the pattern is still deleted
  ::close(holder);
  // Closing the only descriptor of that description released the lock.
  EXPECT_FALSE(isLockedByOthers(dir + L"live.fdb"));
  EXPECT_EQ(deleteFile(dir + L"live.fdb"), ERROR_SUCCESS);
}

TEST_F(FileOperationsTest, CopiesNeverOverwriteOrShowHalfAFile) {
  make(L"a", "content");
  make(L"b", "old");
  EXPECT_EQ(copyFileNoOverwrite(dir + L"a", dir + L"b"), ERROR_FILE_EXISTS);
  EXPECT_EQ(copyFileNoOverwrite(dir + L"missing", dir + L"c"), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(exists(L"c"));
  EXPECT_EQ(copyFileNoOverwrite(dir + L"a", dir + L"c"), ERROR_SUCCESS);
  EXPECT_EQ((fs::status(fs::path(dir + L"c")).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(copyFileAtomically(dir + L"a", dir + L"b"), ERROR_SUCCESS);
  std::ifstream copied(fs::path(dir + L"b"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "content");
  // Just a, b and c may be left in the folder.
  EXPECT_EQ(findFiles(dir + L"*.*").size(), 3u);  // no partial file left
  EXPECT_EQ(moveFileReplace(dir + L"c", dir + L"b"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(L"c"));
}

TEST_F(FileOperationsTest, ExtensionsAreReplacedOrAppended) {
  struct Case {
    std::wstring path, extension, expected;
  };
  // The second path has a dot only in its folder name, so the extension is appended; the third
  // loses only what follows its last dot.
  const Case cases[] = {{L"/d/base.mig", L"fdb", L"/d/base.fdb"},
                        {L"/d.x/noext", L"fdb", L"/d.x/noext.fdb"},
                        {L"/d/{A}.b.mig", L"bck", L"/d/{A}.b.bck"}};
  for (const Case& c : cases) {
    std::wstring path = c.path;
    EXPECT_TRUE(renameExtension(path, c.extension));
    EXPECT_EQ(path, c.expected);
  }
  // The path has 1 + (kMaxPath - 4) = kMaxPath - 3 characters and no extension, so appending
  // ".fdb" would make it kMaxPath + 1.
  std::wstring tooLong = L"/" + std::wstring(kMaxPath - 4, L'n');
  EXPECT_FALSE(renameExtension(tooLong, L"fdb"));
}

TEST_F(FileOperationsTest, NamedTemporaryFilesAreNewAndPrivate) {
  std::string first, second;
  UniqueFd a, b;
  ASSERT_EQ(createTempFile("TAL", first, a), ERROR_SUCCESS);
  ASSERT_EQ(createTempFile("TAL", second, b), ERROR_SUCCESS);
  EXPECT_NE(first, second);
  // The comparison is textual, so the folder is normalized first.
  EXPECT_EQ(fs::path(first).parent_path(), tempfiles::privateFolder().lexically_normal());
  EXPECT_TRUE(fs::path(first).filename().string().starts_with("TAL"));
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Writing through the descriptor and then asking for the size by name shows that both lead to
  // the same file.
  EXPECT_EQ(writeAll(a.get(), "abc", 3), ERROR_SUCCESS);
  EXPECT_EQ(fs::file_size(first), 3u);
}

}  // namespace
