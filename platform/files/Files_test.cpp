/*
 * Tests the Win32 file calls through their public functions on real files in the test folder.
 * Small helpers build paths, open with a default disposition and write or read whole texts. The
 * tests cover share modes, writing and appending, moves, attributes and folder creation.
 * GetLastError is checked right after the call that set it, and scopes around the handles decide
 * when an open, and with it its share locks, ends.
 */
#include "platform/files/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/kernel/Handle.h"
#include "platform/lasterror.h"
#include "platform/testing/TestDirs.h"
#include "platform/winerror.h"

namespace {

std::wstring inTest(const char* name) {
  const auto path = vesk::testing::testDir() / name;
  return std::wstring(path.wstring());
}

// By default a missing file is created, so the share mode cases need no setup.
HANDLE open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition = OPEN_ALWAYS) {
  return CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads through a plain stream, which takes no part in the share locks.
std::string contents(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True only when the call succeeds and reports every byte as written.
bool write(HANDLE file, const std::string& text) {
  DWORD written = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

TEST(Files, ShareModesDecideWhoMayOpenASecondTime) {
  constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
  constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
  struct Case {
    const char* what;
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  };
  // Access and sharing must agree in both directions. In the first case the second open wants to
  // write, which the first does not share. In the third the first open already writes, and the
  // second shares only reads, so the newcomer is refused for what it denies rather than for what
  // it wants.
  const Case cases[] = {
      {"a second writer", W, SR, W, SR, false},
      {"a reader beside a writer sharing reads", W, SR, R, SR | SW, true},
      {"a reader that denies the writer", W, SR, R, SR, false},
      {"a writer beside a reader sharing writes", R, SR | SW, W, SR | SW, true},
      {"a writer beside a reader that denies writes", R, SR, RW, SR | SW, false},
      {"two writers sharing everything", W, SR | SW | SD, W, SR | SW | SD, true},
      {"anything beside an exclusive open", R, 0, R, SR | SW | SD, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    // Every case has a file of its own, so handles of one case cannot disturb another.
    const std::wstring path = inTest(("share" + std::to_string(round++)).c_str());
    UniqueHandle first(open(path, c.firstAccess, c.firstShare));
    ASSERT_NE(first.get(), INVALID_HANDLE_VALUE) << c.what;
    UniqueHandle second(open(path, c.secondAccess, c.secondShare));
    EXPECT_EQ(second.get() != INVALID_HANDLE_VALUE, c.secondOpens) << c.what;
    if (!c.secondOpens) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << c.what;
      first.reset();  // the conflict ends with the first open
      UniqueHandle again(open(path, c.secondAccess, c.secondShare));
      EXPECT_NE(again.get(), INVALID_HANDLE_VALUE) << c.what;
    }
  }
}

TEST(Files, WritesAppendsFlushesAndKnowsTheSize) {
  const std::wstring path = inTest("data.log");
  {
    // The handle is closed at the end of this block, so the next open fails only because the file
    // exists, not because of sharing.
    UniqueHandle file(open(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW));
    ASSERT_TRUE(file);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    ASSERT_TRUE(write(file.get(), "first\n"));
    EXPECT_TRUE(FlushFileBuffers(file.get()));
  }
  EXPECT_EQ(open(path, GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  {
    UniqueHandle file(open(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS));
    ASSERT_TRUE(file);
    // The open succeeded; the code just tells the caller that the file was there before.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    LARGE_INTEGER end{};
    // A distance of 0 from the end returns the size, the 6 bytes of "first\n", and leaves the
    // position there, so the next write adds 7 bytes for a total of 13.
    ASSERT_TRUE(SetFilePointerEx(file.get(), LARGE_INTEGER{}, &end, FILE_END));
    EXPECT_EQ(end.QuadPart, 6);
    ASSERT_TRUE(write(file.get(), "second\n"));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file.get(), &size));
    EXPECT_EQ(size.QuadPart, 13);
  }
  {
    UniqueHandle file(open(path, FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_EXISTING));
    ASSERT_TRUE(file);
    LARGE_INTEGER start{};
    ASSERT_TRUE(SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN));
    ASSERT_TRUE(write(file.get(), "third\n"));  // appended whatever the position
  }
  EXPECT_EQ(contents(path), "first\nsecond\nthird\n");
  struct stat info {};
  ASSERT_EQ(::stat(std::filesystem::path(path).c_str(), &info), 0);
  // The file is private to the user, as CreateFileW passes mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  UniqueHandle reader(open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  char buffer[8] = {};
  DWORD read = 0;
  // Asks for 5 of the 19 bytes in the file, so the newline stays unread.
  ASSERT_TRUE(ReadFile(reader.get(), buffer, 5, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "first");
  // The handle has read access only, so the write must fail.
  EXPECT_FALSE(write(reader.get(), "x"));
  // The parent folder does not exist here, whereas below only the file itself is missing; the two
  // give different errors.
  EXPECT_EQ(open(inTest("missing/file"), GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(open(inTest("missing"), GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Files, MovesReplaceOnlyWhenAskedAndNotPastAnOpenThatDeniesDeletion) {
  const std::wstring log = inTest("debug.log"), backup = inTest("debug.1.log");
  // The streams are temporaries and close at once, so neither file is open when the moves begin.
  std::ofstream(std::filesystem::path(log)) << "new";
  std::ofstream(std::filesystem::path(backup)) << "old";
  EXPECT_FALSE(MoveFileExW(log.c_str(), backup.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  {
    // Sharing reads only denies deletion, and replacing a file deletes it, so this open on the
    // target blocks the move.
    UniqueHandle held(open(backup, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    EXPECT_FALSE(MoveFileExW(log.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  {
    // This open is on the source and shares deletion, so the file can be moved while it is open.
    UniqueHandle held(open(log, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING));
    EXPECT_TRUE(MoveFileExW(log.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING));
  }
  EXPECT_EQ(contents(backup), "new");
  EXPECT_FALSE(PathFileExistsW(log.c_str()));
  // The source went away with the move above, so this reports a missing file although the target
  // exists.
  EXPECT_FALSE(MoveFileExW(log.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Files, AttributesGiveSizeAndCreationTime) {
  const std::wstring path = inTest("sized");
  std::ofstream(std::filesystem::path(path)) << std::string(1234, 'x');
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 1234u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
  // FILETIME counts ticks of 100 nanoseconds, 10 to a microsecond; the added constant shifts the
  // count from the Unix epoch to the start of FILETIME.
  const LONGLONG now =
      std::chrono::duration_cast<std::chrono::microseconds>(sinceUnixEpoch).count() * 10 + 116444736000000000LL;
  // Allows 10 seconds either way, at 10,000,000 ticks a second.
  EXPECT_LE(std::llabs(fileTimeToInt64(data.ftCreationTime) - now), 10LL * 10000000);

  // An empty name yields the test folder itself.
  ASSERT_TRUE(GetFileAttributesExW(inTest("").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(GetFileAttributesExW(inTest("nothing").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Files, CreatesPrivateFoldersOneOrManyLevelsAtATime) {
  const std::wstring one = inTest("one");
  EXPECT_TRUE(CreateDirectoryW(one.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(one.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only one level is created per call, and "two" does not exist yet.
  EXPECT_FALSE(CreateDirectoryW(inTest("two/three").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  struct stat info {};
  ASSERT_EQ(::stat(std::filesystem::path(one).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Creates all three missing levels and accepts the slash at the end.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, inTest("two/three/four/").c_str(), nullptr), 0);
  EXPECT_TRUE(PathFileExistsW(inTest("two/three/four").c_str()));
  // The call above already made this folder, and that is reported rather than taken as success.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, inTest("two/three").c_str(), nullptr),
            static_cast<int>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"relative/path", nullptr), static_cast<int>(ERROR_BAD_PATHNAME));
}

}  // namespace
