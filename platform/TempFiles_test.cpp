/*
 * Exercises the private folder and the unnamed files in it against the real file system. The
 * helpers work out the folder's path and look at modes and link counts through system calls of
 * their own, so the results do not rest on the code under test. The tests go from the folder's
 * checks through reading, writing and resizing to the fallback with a name, the death of a process
 * and closed files. After several of them the folder must be empty, which shows that no name was
 * left behind.
 */
#include "platform/TempFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "platform/lasterror.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"
#include "platform/winerror.h"

namespace {

namespace fs = std::filesystem;
using tempfiles::TempFile;

// The test main points TMPDIR into the test's own directory.
fs::path expectedFolder() { return fs::path(std::getenv("TMPDIR")) / ("vesk-" + std::to_string(geteuid())); }

bool folderIsEmpty() { return fs::is_empty(expectedFolder()); }

// Uses lstat so that a link would show its own mode, not its target's. The mask drops the file
// type but keeps the set-id and sticky bits, so these would fail a comparison with 0700 too.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// Asks through the descriptor because the file has no path; 0 links means that no directory entry
// leads to it.
nlink_t linksOf(const TempFile& file) {
  struct stat status {};
  EXPECT_EQ(::fstat(file.descriptor(), &status), 0);
  return status.st_nlink;
}

TEST(TempFilesTest, PrivateFolderIsMadeClosedToOthers) {
  ASSERT_TRUE(expectedFolder().string().starts_with(vesk::testing::testDir().string()));
  EXPECT_EQ(tempfiles::privateFolder(), expectedFolder());
  EXPECT_EQ(modeOf(expectedFolder()), 0700u);

  // Opens the existing folder to others; the next call must accept it and bring it back to 0700.
  fs::permissions(expectedFolder(), fs::perms(0755));
  EXPECT_EQ(tempfiles::privateFolder(), expectedFolder());
  EXPECT_EQ(modeOf(expectedFolder()), 0700u);
}

TEST(TempFilesTest, LinkInPlaceOfTheFolderIsRefused) {
  const fs::path elsewhere = vesk::testing::testSubdir("elsewhere");
  fs::create_directory_symlink(elsewhere, expectedFolder());

  EXPECT_TRUE(tempfiles::privateFolder().empty());
  TempFile file;
  EXPECT_FALSE(file.create());
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  EXPECT_FALSE(file.isOpen());
  // Nothing may have been made through the link either.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(TempFilesTest, FileHasNoNameAndHoldsItsBytes) {
  TempFile file;
  ASSERT_TRUE(file.create());
  EXPECT_EQ(linksOf(file), 0u);
  EXPECT_TRUE(folderIsEmpty());

  ULONG done = 0;
  // Three bytes at offset 4 of an empty file end at 7, leaving bytes 0 to 3 as a gap of zeros.
  ASSERT_TRUE(file.write(4, "abc", 3, &done));
  EXPECT_EQ(done, 3u);
  ULONGLONG size = 0;
  ASSERT_TRUE(file.size(&size));
  EXPECT_EQ(size, 7u);

  std::array<char, 10> buffer{};
  ASSERT_TRUE(file.read(0, buffer.data(), 10, &done));
  EXPECT_EQ(done, 7u);
  EXPECT_EQ(std::string(buffer.data(), 7), std::string("\0\0\0\0abc", 7));
  ASSERT_TRUE(file.read(7, buffer.data(), 10, &done));
  EXPECT_EQ(done, 0u);

  ASSERT_TRUE(file.setSize(2));
  tempfiles::FileInfo info{};
  ASSERT_TRUE(file.info(&info));
  EXPECT_EQ(info.size, 2u);
  EXPECT_NE(fileTimeToInt64(info.lastWrite), 0);
  EXPECT_NE(fileTimeToInt64(info.creation), 0);
  EXPECT_NE(fileTimeToInt64(info.lastAccess), 0);
}

TEST(TempFilesTest, OffsetsBeyondTheFileSystemsRangeAreRefused) {
  TempFile file;
  ASSERT_TRUE(file.create());
  // 2^64 - 2 does not fit a signed 64-bit file offset, yet adding the one byte does not overflow
  // ULONGLONG.
  const ULONGLONG far = std::numeric_limits<ULONGLONG>::max() - 1;
  // A value no call here gives, so that the 0 below shows that a failed write sets it.
  ULONG done = 99;
  EXPECT_FALSE(file.write(far, "x", 1, &done));
  EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);
  EXPECT_EQ(done, 0u);
  char byte = 0;
  // Reading there is no error, just a read beyond the end.
  EXPECT_TRUE(file.read(far, &byte, 1, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(file.setSize(far));
  EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);
}

TEST(TempFilesTest, NamedFallbackRemovesTheNameAtOnce) {
  const int folder = tempfiles::detail::openPrivateFolder();
  ASSERT_GE(folder, 0);
  const int fd = tempfiles::detail::openUnlinked(folder, "TAL");
  ::close(folder);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(folderIsEmpty());
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  EXPECT_EQ(status.st_nlink, 0u);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(::pwrite(fd, "ab", 2, 0), 2);
  ::close(fd);
}

TEST(TempFilesTest, NothingStaysBehindAProcessThatDies) {
  // The child leaves by a signal or _exit, so it never runs the parent's exit handlers or the
  // remaining tests. Exit code 1 tells that the file could not be made or written.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TempFile file;
    if (!file.create() || !file.write(0, "data", 4, nullptr)) ::_exit(1);
    ::raise(SIGKILL);  // dies with the file open
    ::_exit(2);
  }
  // waitpid leaves the status alone while the child runs, so -1 still means not reaped after the
  // loop.
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_TRUE(folderIsEmpty());
}

TEST(TempFilesTest, ClosedFileRefusesWork) {
  TempFile file;
  ULONG done = 0;
  EXPECT_FALSE(file.write(0, "x", 1, &done));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(file.create());
  // The source must give up its descriptor, otherwise both objects would close the same one.
  TempFile moved = std::move(file);
  EXPECT_FALSE(file.isOpen());
  EXPECT_TRUE(moved.isOpen());
  moved.close();
  ULONGLONG size = 0;
  EXPECT_FALSE(moved.size(&size));
}

}  // namespace
