/*
 * Checks the wait functions against events, semaphores and mutexes, first from one thread and then
 * across several. Most checks pass a timeout of 0, which tests an object without blocking but
 * still takes it when signalled. A probe of an auto-reset event therefore uses up its signal, so
 * the order of the checks matters. Where a thread has to block, the test passes kLongWait and
 * keeps a Watchdog for its duration.
 */
#include "platform/kernel/Wait.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/kernel/Event.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Mutex.h"
#include "platform/kernel/Semaphore.h"
#include "platform/lasterror.h"
#include "platform/testing/Watchdog.h"
#include "platform/winerror.h"

namespace {

// Milliseconds. Finite, so that a lost wake ends as WAIT_TIMEOUT and fails the comparison with the
// expected answer.
constexpr DWORD kLongWait = 20000;

// A failed creation is recorded but does not end the test: EXPECT_TRUE carries on and the empty
// handle is returned.
UniqueHandle makeEvent(bool manualReset, bool signalled) {
  UniqueHandle event(CreateEventW(nullptr, manualReset ? TRUE : FALSE, signalled ? TRUE : FALSE, nullptr));
  EXPECT_TRUE(event);
  return event;
}

TEST(Wait, EventsKeepOrDropTheirSignal) {
  const UniqueHandle manual = makeEvent(true, true);
  const UniqueHandle automatic = makeEvent(false, true);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
  // The first wait resets the auto-reset event, so the second finds nothing. The manual-reset
  // event above answers both times.
  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT);

  EXPECT_TRUE(ResetEvent(manual.get()));
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_TIMEOUT);
  // An event keeps no count: two sets with no wait between them leave one signal, which the first
  // wait takes.
  EXPECT_TRUE(SetEvent(automatic.get()));
  EXPECT_TRUE(SetEvent(automatic.get()));
  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT);
}

// Each row gives the starting state of three auto-reset events and the expected answer. For
// {false, true, true} the answer is WAIT_OBJECT_0 + 1, after which event 1 is reset and event 2 is
// still signalled.
TEST(Wait, LowestSignalledIndexWinsAndOnlyItIsTaken) {
  struct Case {
    std::vector<bool> signalled;
    DWORD expected;
  };
  const Case cases[] = {
      {{true, true, true}, WAIT_OBJECT_0},
      {{false, true, true}, WAIT_OBJECT_0 + 1},
      {{false, false, true}, WAIT_OBJECT_0 + 2},
      {{false, false, false}, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    std::vector<UniqueHandle> events;
    std::vector<HANDLE> handles;
    for (const bool signalled : c.signalled) {
      events.push_back(makeEvent(false, signalled));
      handles.push_back(events.back().get());
    }
    EXPECT_EQ(WaitForMultipleObjects(3, handles.data(), FALSE, 0), c.expected);
    for (std::size_t i = 0; i < handles.size(); ++i) {
      // False for every index in the WAIT_TIMEOUT row, since 0x102 equals none of 0, 1 and 2.
      const bool taken = c.expected == WAIT_OBJECT_0 + i;
      // An event must still be signalled exactly when it started so and was not the one taken.
      EXPECT_EQ(WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0, c.signalled[i] && !taken) << i;
    }
  }
}

TEST(Wait, WaitAllTakesEverythingOrNothing) {
  const UniqueHandle first = makeEvent(false, true);
  const UniqueHandle second = makeEvent(false, false);
  const HANDLE both[] = {first.get(), second.get()};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  // This probe takes the first event's signal, so both events are set again before the wait that
  // should succeed.
  EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0) << "a failed wait-all took the first event";
  SetEvent(first.get());
  SetEvent(second.get());
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  // Times out only if the wait-all reset both events.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Wait, RefusesBadArguments) {
  const UniqueHandle event = makeEvent(true, true);
  UniqueHandle closed = makeEvent(true, true);
  // The raw value outlives the handle. The table never gives a value out twice, so the semaphore
  // created further down cannot make it valid again.
  const HANDLE stale = closed.get();
  closed.reset();
  const HANDLE twice[] = {event.get(), event.get()};
  // The signalled event comes first, yet the wait must fail: all handles are resolved before any
  // object is tested.
  const HANDLE withStale[] = {event.get(), stale};
  // 65 copies of a valid handle, so that only the count can be at fault.
  const std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, event.get());
  struct Case {
    const char* what;
    DWORD count;
    const HANDLE* handles;
    BOOL waitAll;
    DWORD error;
  };
  const Case cases[] = {
      {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"no handles", 0, twice, FALSE, ERROR_INVALID_PARAMETER},
      {"too many", MAXIMUM_WAIT_OBJECTS + 1, tooMany.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"duplicate in wait-all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
      {"closed handle", 2, withStale, FALSE, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    // Cleared so that a code left by the previous row cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0) << "duplicates are fine in wait-any";
  EXPECT_FALSE(CloseHandle(stale));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(stale));
  const UniqueHandle semaphore(CreateSemaphoreW(nullptr, 0, 1, nullptr));
  EXPECT_FALSE(SetEvent(semaphore.get())) << "a semaphore is not an event";
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"name"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Wait, BlockedWaitersAreReleasedFromOtherThreads) {
  const vesk::testing::Watchdog watchdog("blocked waiters");
  const UniqueHandle automatic = makeEvent(false, false);
  const UniqueHandle other = makeEvent(false, false);
  // The event that stays unsignalled comes first, so a correct answer has to carry index 1.
  const HANDLE handles[] = {other.get(), automatic.get()};
  auto first = std::async(std::launch::async, [&] { return WaitForMultipleObjects(2, handles, FALSE, kLongWait); });
  auto second = std::async(std::launch::async, [&] { return WaitForMultipleObjects(2, handles, FALSE, kLongWait); });
  // Each signal of an auto-reset event releases one waiter.
  SetEvent(automatic.get());
  const auto ready = [](std::future<DWORD>& f) {
    return f.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
  };
  // Holds back the second signal until one waiter has returned. Set earlier, it could merge with a
  // first signal not yet taken, leaving one waiter blocked until its timeout.
  while (!ready(first) && !ready(second)) {
  }
  SetEvent(automatic.get());
  EXPECT_EQ(first.get(), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(second.get(), WAIT_OBJECT_0 + 1);

  const UniqueHandle manual = makeEvent(true, false);
  std::vector<std::future<DWORD>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return WaitForSingleObject(manual.get(), kLongWait); }));
  }
  // One set is enough for all four, because no wait resets a manual-reset event; a waiter that
  // starts only after this line succeeds as well.
  SetEvent(manual.get());
  for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
}

TEST(Wait, SemaphoreCountsWithinItsMaximum) {
  struct Create {
    LONG initial;
    LONG maximum;
    bool valid;
  };
  // Valid means a maximum above 0 and an initial count from 0 to that maximum.
  const Create creates[] = {{0, 1, true},   {1, 1, true},  {0, 0x7FFFFFFF, true}, {2, 1, false},
                            {-1, 1, false}, {0, 0, false}, {0, -5, false}};
  for (const Create& c : creates) {
    const UniqueHandle semaphore(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr));
    EXPECT_EQ(static_cast<bool>(semaphore), c.valid) << c.initial << "/" << c.maximum;
  }

  // Starts one below the largest LONG, so the first release reaches the maximum and the second
  // would pass it.
  const UniqueHandle semaphore(CreateSemaphoreW(nullptr, 0x7FFFFFFE, 0x7FFFFFFF, nullptr));
  LONG previous = 0;
  EXPECT_TRUE(ReleaseSemaphore(semaphore.get(), 1, &previous));
  EXPECT_EQ(previous, 0x7FFFFFFE);
  EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  const UniqueHandle small(CreateSemaphoreW(nullptr, 0, 3, nullptr));
  // 0 + 4 exceeds the maximum of 3, and the release is refused whole: the next one still reports a
  // previous count of 0.
  EXPECT_FALSE(ReleaseSemaphore(small.get(), 4, nullptr));
  EXPECT_TRUE(ReleaseSemaphore(small.get(), 2, &previous));
  EXPECT_EQ(previous, 0);
  // The count is 2, so two waits succeed and the third times out.
  EXPECT_EQ(WaitForSingleObject(small.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(small.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(small.get(), 0), WAIT_TIMEOUT);
}

TEST(Wait, MutexIsRecursiveAndAnswersAbandonedOnce) {
  const vesk::testing::Watchdog watchdog("mutex");
  const UniqueHandle mutex(CreateMutexW(nullptr, TRUE, nullptr));
  ASSERT_TRUE(mutex);
  // The creator already owns the mutex, so this wait makes a second level. One release leaves it
  // held, and only the second frees it.
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_TIMEOUT) << "still held once by its creator";
    EXPECT_FALSE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  }).join();
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  EXPECT_FALSE(ReleaseMutex(mutex.get()));

  // An owner that ends while holding it: the next taker hears so, once.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0); }).join();
  // join() returns after the thread's ThreadRecord has been destroyed, and that destructor is what
  // abandons the mutex.
  const UniqueHandle unsignalled = makeEvent(false, false);
  const HANDLE handles[] = {unsignalled.get(), mutex.get()};
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, kLongWait), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  // The wait above used up the abandoned state, so this one gets the plain answer.
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));

  // A waiter blocked on the mutex is released when the owner ends.
  std::promise<void> taken;
  std::promise<void> finish;
  std::thread owner([&] {
    WaitForSingleObject(mutex.get(), 0);
    taken.set_value();
    finish.get_future().wait();
  });
  // The waiter may start only once the owner holds the mutex; otherwise it could take it first and
  // answer WAIT_OBJECT_0.
  taken.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(mutex.get(), kLongWait); });
  // The waiter may not have blocked yet. Either order gives WAIT_ABANDONED, since the mutex stays
  // held until its owner ends.
  finish.set_value();
  owner.join();
  EXPECT_EQ(waiter.get(), WAIT_ABANDONED);
}

TEST(Wait, DuplicatedHandlesShareTheObject) {
  UniqueHandle event = makeEvent(true, false);
  HANDLE copy = nullptr;
  ASSERT_TRUE(
      DuplicateHandle(GetCurrentProcess(), event.get(), GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  const UniqueHandle duplicate(copy);
  EXPECT_NE(copy, event.get());
  // Closes only the first handle; the table's entry for the duplicate keeps the event alive.
  event.reset();
  EXPECT_TRUE(SetEvent(duplicate.get()));
  EXPECT_EQ(WaitForSingleObject(duplicate.get(), 0), WAIT_OBJECT_0);
}

}  // namespace
