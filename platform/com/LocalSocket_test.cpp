// The private folder's lock files: one holder at a time, the file gone once it lets go,
// and a waiter that locked a file removed meanwhile takes the one named now.

#include "platform/com/LocalSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/TempFiles.h"
#include "platform/testing/WaitBound.h"
#include "platform/testing/Watchdog.h"

namespace {

namespace fs = std::filesystem;

TEST(FileLock, OneHolderAtATimeAndNoFileAfterIt) {
  const fs::path file = tempfiles::privateFolder() / "test.lock";
  localSocket::FileLock first("test.lock", 0);
  ASSERT_TRUE(first.held());
  EXPECT_TRUE(fs::exists(file));
  // flock belongs to each separate open of the file, so a second lock within one process is
  // refused just as one from another process would be.
  EXPECT_FALSE(localSocket::FileLock("test.lock", 0).held());
  EXPECT_FALSE(localSocket::FileLock("test.lock", 50).held()) << "a bounded wait gives up";
  first.release();
  EXPECT_FALSE(fs::exists(file));
  // The name is gone by now, so this lock creates the file anew.
  localSocket::FileLock second("test.lock", 0);
  EXPECT_TRUE(second.held());
}

// Six threads hold the lock for 20 ms each, so most of them have to wait while the file is removed
// and created again.
TEST(FileLock, WaitersTakeItInTurnAsEachLetsGo) {
  const vesk::testing::Watchdog watchdog("waiters of a file lock");
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&] {
      localSocket::FileLock lock("turns.lock", 60000);
      if (!lock.held()) return;
      // The count includes this thread: two holders at once would make it 2. The loop raises
      // `most` to it, and a failed exchange reloads `seen`.
      const int now = ++holders;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --holders;
      // Counts the waiters that got the lock, so one that gave up shows as a total below 6.
      ++taken;
    });
  }
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(taken.load(), 6);
  EXPECT_EQ(most.load(), 1) << "never two holders, also across the file's removal";
  EXPECT_FALSE(fs::exists(tempfiles::privateFolder() / "turns.lock"));
}

}  // namespace
