/*
 * Exercises named mutexes through the public handle calls and then looks at the lock file behind
 * them: how its name is built, ownership among threads and between processes, its mode, and links
 * planted at its name. The tests share one mutex name, and the expected last error of 0 on first
 * creation holds when the lock file is absent or empty at that moment. A helper process plays the
 * other owner, since threads here share a single mutex object and never compete for the file lock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/LocalMemory.h"
#include "platform/TempFiles.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Mutex.h"
#include "platform/kernel/Wait.h"
#include "platform/kernel/detail/NamedMutex.h"
#include "platform/lasterror.h"
#include "platform/security/SecurityDescriptor.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/WaitBound.h"
#include "platform/winerror.h"

namespace {

using vesk::testing::ChildProcess;

constexpr char16_t kName[] = u"Global\\TestMutex";

// Spells the name a second time as a wide string; it must stay equal to kName, or the file checks
// look at a different path than the mutex uses.
std::filesystem::path lockFile() {
  return tempfiles::privateFolder() / vesk::kernel::detail::namedMutexFileName(L"Global\\TestMutex");
}

// Waits (real time, bounded) until another process holds the mutex.
bool heldElsewhere(HANDLE mutex) {
  const auto limit = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (std::chrono::steady_clock::now() < limit) {
    const DWORD answer = WaitForSingleObject(mutex, 0);
    if (answer == WAIT_TIMEOUT) return true;
    // A zero wait that succeeded has taken the mutex, so it is given back at once and the pause
    // leaves the other process a gap to lock the file.
    ReleaseMutex(mutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(NamedMutexTest, TheLockFileNameKeepsTheNamespacePrefix) {
  // The backslash is byte 0x5C, written as % and its two hex digits, so the prefix stays part of
  // one file name instead of being dropped.
  EXPECT_EQ(vesk::kernel::detail::namedMutexFileName(L"Global\\FTSMutex"), "mutex.Global%5CFTSMutex");
  EXPECT_EQ(vesk::kernel::detail::namedMutexFileName(L"FTSMutex"), "mutex.FTSMutex");
  // Dots pass unchanged but each slash becomes %2F, so the name cannot climb out of the folder.
  EXPECT_EQ(vesk::kernel::detail::namedMutexFileName(L"a/../b"), "mutex.a%2F..%2Fb");
}

TEST(NamedMutexTest, OneNameIsOneMutexAmongThreads) {
  const UniqueHandle first(CreateMutexW(nullptr, FALSE, kName));
  ASSERT_TRUE(first);
  EXPECT_EQ(GetLastError(), 0u);
  const UniqueHandle second(CreateMutexW(nullptr, FALSE, kName));
  ASSERT_TRUE(second);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  ASSERT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
  // Recursive for its owner, through either handle.
  EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0);
  DWORD otherThread = 0;
  // Asked from another thread because the owner's own wait would succeed and count once more.
  std::thread([&] { otherThread = WaitForSingleObject(first.get(), 0); }).join();
  EXPECT_EQ(otherThread, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(first.get()));
  EXPECT_TRUE(ReleaseMutex(second.get()));
  // Two waits raised the count to 2 and two releases brought it to 0, so a third release finds no
  // owner.
  EXPECT_FALSE(ReleaseMutex(first.get()));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  // A thread that ends while it holds the mutex abandons it.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0); }).join();
  // Taking the abandoned mutex reports it once; the release then writes the free marker, so the
  // wait after it is a plain success.
  EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(first.get()));
  EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(first.get()));
}

TEST(NamedMutexTest, AnotherProcessHoldsItUntilItIsKilledAndThenItIsAbandoned) {
  const UniqueHandle mutex(CreateMutexW(nullptr, FALSE, kName));
  ASSERT_TRUE(mutex);
  // Optional, so that the killer thread can destroy the holder while this thread is inside its
  // wait.
  std::optional<ChildProcess> holder;
  holder.emplace(std::vector<std::string>{VESK_TEST_PROCESS, "hold-mutex", "Global\\TestMutex"});
  ASSERT_TRUE(heldElsewhere(mutex.get()));
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_TIMEOUT);
  // A timed wait sees the lock go when the holder dies.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.reset();
  });
  // The dead holder leaves the held marker in the file while the kernel drops its lock; the
  // waiter's 10 ms retry timer finds the lock free and reads the marker.
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 10000), WAIT_ABANDONED_0);
  killer.join();
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  // Released properly, the next taker finds it plain.
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST(NamedMutexTest, TheLockFileIsPrivateWhateverTheSecurityAsks) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;GA;;;WD)(A;OICI;GA;;;AU)(A;OICI;GA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // With the mask cleared, a mode wider than 0600 passed at creation would show up in the file
  // instead of being narrowed by the process.
  const mode_t oldMask = ::umask(0);
  const UniqueHandle mutex(CreateMutexW(&attributes, FALSE, kName));
  ::umask(oldMask);
  LocalFree(descriptor);
  ASSERT_TRUE(mutex);
  struct stat status {};
  ASSERT_EQ(::lstat(lockFile().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  ASSERT_EQ(::stat(tempfiles::privateFolder().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(NamedMutexTest, ALinkAtTheLockFileNameIsRefusedAndNothingIsWrittenThroughIt) {
  const auto target = std::filesystem::path(::getenv("TMPDIR")).parent_path() / "target";
  { std::ofstream(target) << "untouched"; }
  std::filesystem::create_symlink(target, lockFile());
  // The open refuses to follow a symbolic link and fails with ELOOP, which is turned into access
  // denied.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, kName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "untouched");
  // A hard link to someone's file is refused as well.
  std::filesystem::remove(lockFile());
  std::filesystem::create_hard_link(target, lockFile());
  // A hard link opens like a plain file, so it is the link count of 2 that gets it refused, before
  // the marker byte is written.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, kName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
