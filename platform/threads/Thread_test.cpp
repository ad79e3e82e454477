/*
 * Runs real threads through the Thread base class and checks starting, restarting, waiting, exit
 * cleanups, self-deletion and priorities. One derived class takes its body from the test, the
 * other is destroyed by its own thread. Bodies report through promises, events and atomics, and a
 * plain variable written by a body is read after such a signal. What a body captures is declared
 * before the thread object, so that it is still there when the thread's destructor waits for the
 * body.
 */
#include "platform/threads/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/kernel/Event.h"
#include "platform/kernel/ThreadId.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"
#include "platform/testing/Watchdog.h"
#include "platform/winerror.h"

namespace {

// A thread whose body is given by the test; it runs the body and, when asked to,
// then waits for the termination event as a service loop does.
class TestThread : public Thread {
 public:
  // With untilTerminated the thread stays alive after the given body returns, until its end is
  // requested; without it the thread ends with the body.
  explicit TestThread(std::function<void(TestThread&)> body, bool untilTerminated = true,
                      const std::string& name = std::string())
      : Thread(false, name), body_(std::move(body)), untilTerminated_(untilTerminated) {}
  // The body must have ended before body_ is destroyed; the shutDown in the base destructor would
  // come after that.
  ~TestThread() override { shutDown(); }

  using Thread::getTerminationEvent;
  using Thread::shutDown;

  std::atomic<int> runs{0};

 protected:
  // The termination event is manual-reset and stays signalled, so a request made between the
  // isTerminated check and the wait still wakes the loop.
  void execute() override {
    ++runs;
    body_(*this);
    while (untilTerminated_ && !isTerminated()) WaitForSingleObject(getTerminationEvent(), INFINITE);
  }

 private:
  std::function<void(TestThread&)> body_;
  bool untilTerminated_;
};

TEST(Thread, RunsItsBodyOnAThreadOfItsOwn) {
  const vesk::testing::Watchdog watchdog("run");
  std::promise<void> seen;
  DWORD bodyId = 0;
  bool mine = false;
  // Room for the longest Linux thread name, 15 bytes, and its zero.
  char name[16] = {};
  TestThread thread(
      [&](TestThread&) {
        bodyId = GetCurrentThreadId();
        mine = threadLocalStorageHelper().isMyThread();
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen.set_value();
      },
      true, "DatabaseOperationsThread");
  EXPECT_EQ(thread.getId(), 0u);
  ASSERT_TRUE(thread.run());
  // run returns once the id is known, perhaps before the body has stored its results; the promise
  // puts those writes before the reads below.
  seen.get_future().wait();
  EXPECT_EQ(thread.getId(), bodyId);
  EXPECT_NE(bodyId, GetCurrentThreadId());
  EXPECT_TRUE(mine);
  EXPECT_STREQ(name, "DatabaseOperati") << "the first 15 bytes of the name";
  EXPECT_EQ(thread.getName(), "DatabaseOperationsThread");
  EXPECT_TRUE(thread.run()) << "a running thread is left alone";
  EXPECT_FALSE(thread.isTerminated());
  thread.shutDown();
  EXPECT_TRUE(thread.isTerminated());
  // Still one execution, although run was called twice.
  EXPECT_EQ(thread.runs, 1);

  EXPECT_FALSE(threadLocalStorageHelper().isMyThread());
  // A thread started without Thread::run keeps the thread-local flag at its initial false.
  std::thread([] { EXPECT_FALSE(threadLocalStorageHelper().isMyThread()); }).join();
}

TEST(Thread, RunsAgainAfterShutDown) {
  const vesk::testing::Watchdog watchdog("run again");
  // Starts as true, so that the first round fails unless the body has stored false.
  std::atomic<bool> terminatedAtStart{true};
  // Auto-reset: the wait uses up the signal, so each round waits for its own body.
  const UniqueHandle started(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  TestThread thread([&](TestThread& self) {
    terminatedAtStart = self.isTerminated();
    SetEvent(started.get());
  });
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(thread.run());
    ASSERT_EQ(WaitForSingleObject(started.get(), 20000), WAIT_OBJECT_0);
    // A zero timeout just polls the event: WAIT_TIMEOUT shows that run cleared the request left by
    // the previous round.
    EXPECT_EQ(WaitForSingleObject(thread.getTerminationEvent(), 0), WAIT_TIMEOUT) << round;
    thread.shutDown();
    EXPECT_EQ(thread.runs, round);
    EXPECT_FALSE(terminatedAtStart) << round;
    EXPECT_EQ(WaitForSingleObject(thread.getTerminationEvent(), 0), WAIT_OBJECT_0) << round;
  }
}

TEST(Thread, EndsWithoutDeadlockWhenItsBodyShutsItDown) {
  const vesk::testing::Watchdog watchdog("shutDown from the body");
  TestThread thread([](TestThread& self) {
    // Called on the thread itself, waitFor finds its own id and returns at once, so what remains
    // of shutDown is the request, which then ends the loop in execute.
    self.shutDown();
    self.waitFor();
  });
  ASSERT_TRUE(thread.run());
  thread.waitFor();
  EXPECT_TRUE(thread.isTerminated());
  EXPECT_EQ(thread.runs, 1);
}

TEST(Thread, WaitForReturnsWhenTheBodyEnds) {
  const vesk::testing::Watchdog watchdog("waitFor");
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  TestThread thread(
      [&](TestThread&) {
        while (!stop) std::this_thread::yield();
        ended = true;
      },
      false);
  // Before the first run there is no body to wait for and no system thread to join.
  thread.waitFor();
  ASSERT_TRUE(thread.run());
  stop = true;
  thread.waitFor();
  EXPECT_TRUE(ended);
  // Unlike shutDown, waitFor requests nothing; the body ended by itself.
  EXPECT_FALSE(thread.isTerminated());
}

// A library's per-thread state, freed by a thread-exit destructor as the C and crypto
// libraries do; the destructor takes its time, so that a wait that ended with the body
// alone would come before it.
std::atomic<bool> gThreadStateFreed{false};
void freeThreadState(void*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gThreadStateFreed = true;
}

TEST(Thread, WaitsAndShutDownEndOnceTheThreadsExitCleanupsHaveRun) {
  const vesk::testing::Watchdog watchdog("exit cleanups");
  pthread_key_t key{};
  ASSERT_EQ(::pthread_key_create(&key, freeThreadState), 0);
  // The key's destructor is called at thread exit only for a non-null value, so an address is
  // stored; the number itself is not used.
  static int state = 0;
  for (const bool byShutDown : {false, true}) {
    gThreadStateFreed = false;
    TestThread thread([&](TestThread&) { ::pthread_setspecific(key, &state); }, false);
    ASSERT_TRUE(thread.run());
    if (byShutDown) {
      thread.shutDown();
    } else {
      thread.waitFor();
    }
    EXPECT_TRUE(gThreadStateFreed) << (byShutDown ? "shutDown" : "waitFor");
    // It runs again afterwards, and is waited for the same way.
    gThreadStateFreed = false;
    // The first wait moved the system thread out of the shared part and joined it; this run puts a
    // new one there for the next wait.
    ASSERT_TRUE(thread.run());
    thread.waitFor();
    EXPECT_TRUE(gThreadStateFreed) << "second run";
  }
  ::pthread_key_delete(key);
}

// Made with deleteWhenDone: it says when it is destroyed.
class SelfDeleting : public Thread {
 public:
  // Both the event and the variable are borrowed and used in the destructor, so they must outlive
  // the object.
  SelfDeleting(HANDLE destroyed, DWORD& destroyedOn) : Thread(true, ""), destroyed_(destroyed), on_(destroyedOn) {}
  ~SelfDeleting() override {
    shutDown();
    // Stored before the event is signalled, so that the waiting test reads the final value.
    on_ = GetCurrentThreadId();
    SetEvent(destroyed_);
  }

 protected:
  void execute() override {}

 private:
  HANDLE destroyed_;
  DWORD& on_;
};

TEST(Thread, SelfDeletingThreadIsDestroyedByItsBody) {
  const vesk::testing::Watchdog watchdog("self-deleting");
  const UniqueHandle destroyed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD destroyedOn = 0;
  auto thread = std::make_unique<SelfDeleting>(destroyed.get(), destroyedOn);
  const DWORD callerId = GetCurrentThreadId();
  ASSERT_TRUE(Thread::runSelfDeleting(std::move(thread)));
  ASSERT_EQ(WaitForSingleObject(destroyed.get(), 20000), WAIT_OBJECT_0);
  EXPECT_NE(destroyedOn, 0u);
  EXPECT_NE(destroyedOn, callerId);

  // Cleared first, so that the code checked below comes from this call.
  SetLastError(0);
  // TestThread passes false for deleteWhenDone, so it is refused before it starts, and the
  // unique_ptr destroys it.
  EXPECT_FALSE(Thread::runSelfDeleting(std::make_unique<TestThread>([](TestThread&) {})));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "only threads made with deleteWhenDone";
}

TEST(Thread, PriorityIsAppliedAtStartAndWhileRunning) {
  const vesk::testing::Watchdog watchdog("priority");
  std::promise<int> atStart;
  // On Linux an id of 0 means the calling thread, so the body reports its own nice value.
  TestThread thread([&](TestThread&) { atStart.set_value(getpriority(PRIO_PROCESS, 0)); });
  // The accepted values go from 2 straight to 15.
  EXPECT_FALSE(thread.setPriority(3));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(thread.setPriority(THREAD_PRIORITY_BELOW_NORMAL));
  ASSERT_TRUE(thread.run());
  EXPECT_EQ(atStart.get_future().get(), 5);
  // Going from nice 5 to 10 makes the thread less urgent, which needs no special right.
  ASSERT_TRUE(thread.setPriority(THREAD_PRIORITY_LOWEST));
  EXPECT_EQ(getpriority(PRIO_PROCESS, thread.getId()), 10);
}

}  // namespace
