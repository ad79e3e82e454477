/*
 * Checks posting by thread id, the blocking loop and the range filter. Promises and an atomic flag
 * pass progress between the threads, so no step relies on sleeping.
 */
#include "platform/com/ThreadMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/kernel/ThreadId.h"
#include "platform/lasterror.h"
#include "platform/testing/Watchdog.h"
#include "platform/winerror.h"

namespace {

constexpr UINT kTestMessage = 0x0401;

TEST(ThreadMessages, AThreadWithoutAQueueCannotBePosted) {
  std::promise<DWORD> id;
  std::thread other([&] { id.set_value(GetCurrentThreadId()); });
  const DWORD threadId = id.get_future().get();
  other.join();
  // The other thread ran but never asked for messages, so its id was never entered in the table.
  EXPECT_FALSE(PostThreadMessageW(threadId, WM_QUIT, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(ThreadMessages, TheLoopTakesMessagesUntilTheQuitPostedFromAnotherThread) {
  const vesk::testing::Watchdog watchdog("the message loop");
  std::promise<DWORD> id;
  std::promise<int> result;
  std::atomic<bool> peeked{false};
  std::thread main([&] {
    // The queue has to exist before the id is published, or the first post could find none.
    ensureThreadMessageQueue();
    id.set_value(GetCurrentThreadId());
    while (!peeked) {
      MSG msg{};
      // The message is only looked at, so it is still queued when the loop starts and must be
      // dropped before the quit with code 7 is reached.
      if (PeekMessageW(&msg, nullptr, kTestMessage, kTestMessage, PM_NOREMOVE)) peeked = true;
    }
    result.set_value(runMessageLoop());
  });
  const DWORD threadId = id.get_future().get();
  EXPECT_TRUE(PostThreadMessageW(threadId, kTestMessage, 1, 2));
  while (!peeked) std::this_thread::yield();
  EXPECT_TRUE(PostThreadMessageW(threadId, WM_QUIT, 7, 0));
  EXPECT_EQ(result.get_future().get(), 7);
  main.join();
}

TEST(ThreadMessages, MessagesAreTakenInOrderWithinTheAskedRange) {
  ensureThreadMessageQueue();
  const DWORD self = GetCurrentThreadId();
  ASSERT_TRUE(PostThreadMessageW(self, 0x500, 1, 0));
  ASSERT_TRUE(PostThreadMessageW(self, 0x401, 2, 0));
  ASSERT_TRUE(PostThreadMessageW(self, 0x402, 3, 0));
  MSG msg{};
  // 0x500 was posted first but lies outside the range, so 0x401 is taken from behind it. The two
  // left then come out in posting order, with wParam 1 and 3.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0x400, 0x4FF, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.wParam, 1u);
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
}

}  // namespace
