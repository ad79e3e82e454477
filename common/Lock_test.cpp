#include "common/Lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "common/FunctionGuard.h"
#include "common/InvalidParameter.h"
#include "common/ZMutex.h"
#include "platform/testing/WaitBound.h"

namespace {

using namespace std::chrono_literals;

bool lockableFromOtherThread(const CLock& lock) {
  return std::async(std::launch::async,
                    [&lock] {
                      if (!lock.tryLock()) return false;
                      lock.unlock();
                      return true;
                    })
      .get();
}

TEST(CLock, CopiesAreOneLock) {
  CLock first;
  const CLock copy(first);
  EXPECT_TRUE(first.sameLock(copy));
  {
    CLockGuard guard(first);
    EXPECT_FALSE(lockableFromOtherThread(copy));
  }
  EXPECT_TRUE(lockableFromOtherThread(copy));
  CLock other;
  EXPECT_FALSE(other.sameLock(first));
  other = first;
  EXPECT_TRUE(other.sameLock(first));
}

TEST(CLock, OutlivesTheFirstHandleAndIsReentrant) {
  std::optional<CLock> first(std::in_place);
  const CLock copy(*first);
  first.reset();
  CLockGuard outer(copy);
  CLockGuard inner(copy);
  EXPECT_FALSE(lockableFromOtherThread(copy));
}

TEST(CLock, WaiterProceedsWhenReleased) {
  CLock lock;
  lock.lock();
  auto waiter = std::async(std::launch::async, [&lock] {
    CLockGuard guard(lock);
    return true;
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  lock.unlock();
  ASSERT_EQ(waiter.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST(ZMutex, TryLockAnswersPerThread) {
  talvo::tiny::ZMutex mutex;
  mutex.lock();
  EXPECT_TRUE(mutex.tryLock());
  mutex.unlock();
  EXPECT_FALSE(std::async(std::launch::async, [&mutex] { return mutex.tryLock(); }).get());
  mutex.unlock();
  EXPECT_TRUE(std::async(std::launch::async, [&mutex] {
                const bool entered = mutex.tryLock();
                if (entered) mutex.unlock();
                return entered;
              }).get());
}

int gCalls = 0;
void countCall(std::uintptr_t amount) { gCalls += static_cast<int>(amount); }

TEST(FunctionGuard, CallsOnceUnlessDismissed) {
  gCalls = 0;
  { FunctionGuard guard(countCall, 1); }
  EXPECT_EQ(gCalls, 1);
  {
    FunctionGuard guard(countCall, 1);
    guard.dismiss();
  }
  EXPECT_EQ(gCalls, 1);
  try {
    FunctionGuard guard(countCall, 10);
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(gCalls, 11);
}

TEST(InvalidParameter, BoundedFormattingReportsOverflow) {
  EXPECT_TRUE(installInvalidParameterHandler());
  EXPECT_TRUE(installInvalidParameterHandler());
  char buffer[4];
  const std::string longer(16, 'x');
  EXPECT_GE(std::snprintf(buffer, sizeof buffer, "%s", longer.c_str()), static_cast<int>(sizeof buffer));
  EXPECT_EQ(buffer[3], '\0');
}

}  // namespace
