/*
 * Exercises the shared lock handles, the ZMutex entry points, the scope guard and the bounded
 * formatting that start-up relies on. Since the locks are recursive, ownership is probed from a
 * second thread: a try-lock by the holder would succeed and prove nothing.
 */
#include "common/Lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "common/FunctionGuard.h"
#include "common/InvalidParameter.h"
#include "common/ZMutex.h"
#include "platform/testing/WaitBound.h"

namespace {

using namespace std::chrono_literals;

// Leaves the lock as it found it, and get() waits for the probe to finish, so the reference stays
// valid.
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
  // Assignment drops the block that other created and joins the one first uses.
  other = first;
  EXPECT_TRUE(other.sameLock(first));
}

TEST(CLock, OutlivesTheFirstHandleAndIsReentrant) {
  std::optional<CLock> first(std::in_place);
  const CLock copy(*first);
  // Destroys the original handle; the copy's reference must keep the shared block alive for the
  // guards below.
  first.reset();
  CLockGuard outer(copy);
  // A second entry by the same thread would deadlock if the mutex were not recursive.
  CLockGuard inner(copy);
  EXPECT_FALSE(lockableFromOtherThread(copy));
}

TEST(CLock, WaiterProceedsWhenReleased) {
  CLock lock;
  // Taken before the waiter starts, so the waiter cannot get in first.
  lock.lock();
  auto waiter = std::async(std::launch::async, [&lock] {
    CLockGuard guard(lock);
    return true;
  });
  // The timeout shows that the waiter is still blocked; after the unlock it gets a bounded time to
  // finish.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  lock.unlock();
  ASSERT_EQ(waiter.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST(ZMutex, TryLockAnswersPerThread) {
  talvo::tiny::ZMutex mutex;
  mutex.lock();
  // The owner enters a second time, so two unlocks are needed; the probe after the first one must
  // still fail.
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

// Counts the calls of the three operations it replaces.
class CountingMutex : public talvo::tiny::ZMutex {
 public:
  void lock() override {
    ++locks;
    ZMutex::lock();
  }
  bool tryLock() override {
    ++tryLocks;
    return ZMutex::tryLock();
  }
  void unlock() override {
    ++unlocks;
    ZMutex::unlock();
  }
  int locks = 0;
  int tryLocks = 0;
  int unlocks = 0;
};

// Every further entry runs the operation it stands for, as a derived class replaced it:
// it enters (another thread then cannot) and leaves the mutex.
TEST(ZMutex, FurtherEntriesGoThroughTheReplacedOperations) {
  using Entry = void (talvo::tiny::ZMutex::*)();
  using TryEntry = bool (talvo::tiny::ZMutex::*)();
  const std::pair<const char*, Entry> entries[] = {{"enter", &talvo::tiny::ZMutex::enter},
                                                   {"acquire", &talvo::tiny::ZMutex::acquire},
                                                   {"take", &talvo::tiny::ZMutex::take}};
  const std::pair<const char*, TryEntry> tryEntries[] = {{"tryEnter", &talvo::tiny::ZMutex::tryEnter},
                                                         {"tryAcquire", &talvo::tiny::ZMutex::tryAcquire}};
  // True when another thread cannot enter. A successful probe unlocks again, and each probe also
  // raises the try-lock counter of a CountingMutex.
  const auto heldElsewhere = [](talvo::tiny::ZMutex& mutex) {
    return std::async(std::launch::async,
                      [&mutex] {
                        const bool entered = mutex.tryLock();
                        if (entered) mutex.unlock();
                        return !entered;
                      })
        .get();
  };
  for (const auto& [name, entry] : entries) {
    CountingMutex mutex;
    // Calling through the base type shows that the entry reaches the derived operations by virtual
    // dispatch.
    talvo::tiny::ZMutex& base = mutex;
    (base.*entry)();
    EXPECT_EQ(mutex.locks, 1) << name;
    EXPECT_TRUE(heldElsewhere(mutex)) << name;
    base.leave();
    // Read before the next probe, because that probe enters and unlocks, which would raise the
    // count to 2.
    EXPECT_EQ(mutex.unlocks, 1) << name;
    EXPECT_FALSE(heldElsewhere(mutex)) << name;
  }
  for (const auto& [name, entry] : tryEntries) {
    CountingMutex mutex;
    talvo::tiny::ZMutex& base = mutex;
    ASSERT_TRUE((base.*entry)()) << name;
    // Checked before the probes, which call tryLock themselves and would change the count.
    EXPECT_EQ(mutex.tryLocks, 1) << name;
    EXPECT_TRUE(heldElsewhere(mutex)) << name;
    // The entry itself must also report failure when another thread holds the mutex.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return (base.*entry)(); }).get()) << name;
    base.unlock();
    EXPECT_FALSE(heldElsewhere(mutex)) << name;
  }
}

int gCalls = 0;
void countCall(std::uintptr_t amount) { gCalls += static_cast<int>(amount); }

// The running total shows which guards fired: 1 after the first scope, still 1 after the dismissed
// one, and 11 once stack unwinding runs the guard carrying 10.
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
  // snprintf returns the length it needed, 16, which is at least the buffer size of 4; the output
  // is cut to three characters and a terminator.
  EXPECT_GE(std::snprintf(buffer, sizeof buffer, "%s", longer.c_str()), static_cast<int>(sizeof buffer));
  EXPECT_EQ(buffer[3], '\0');
}

}  // namespace
