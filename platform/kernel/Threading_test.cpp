/*
 * Checks critical section ownership and thread ids by comparing the test's thread with short-lived
 * ones, each joined before the next step so the outcomes do not depend on timing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/kernel/CriticalSection.h"
#include "platform/kernel/ThreadId.h"

namespace {

TEST(CriticalSection, IsRecursiveAndTryEnterNeverBlocks) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  // Tried from another thread, since the owner's own attempt would succeed.
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&section)); }).join();
  LeaveCriticalSection(&section);
  // Two entries and one leave keep the section owned, so others still fail.
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&section)); }).join();
  LeaveCriticalSection(&section);
  std::thread([&] {
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    LeaveCriticalSection(&section);
  }).join();
  DeleteCriticalSection(&section);
}

TEST(ThreadId, IsTheKernelIdOfEachThread) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(mine, static_cast<DWORD>(::gettid()));
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

}  // namespace
