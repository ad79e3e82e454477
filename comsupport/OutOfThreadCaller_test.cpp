/*
 * Checks where a call handed to OutOfThreadCaller runs, what comes back from it and how long the
 * caller and its threads live. Object mimics a backend class: a public method goes through
 * threadHop to its AS_ method, which records its thread in a Seen. WorkThread supplies one of the
 * system's own threads, on which such a hop is expected to run inline. The tests that count pooled
 * threads hold a caller for their whole length, since letting the last holder go would end it and
 * its pool.
 */
#include "comsupport/OutOfThreadCaller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/ErrorLocation.h"
#include "comsupport/ThreadHop.h"
#include "platform/com/Apartment.h"
#include "platform/kernel/Event.h"
#include "platform/kernel/ThreadId.h"
#include "platform/kernel/Wait.h"
#include "platform/testing/Watchdog.h"

namespace {

// Where and how an implementation ran.
struct Seen {
  DWORD threadId = 0;
  bool myThread = false;
  ApartmentKind apartment = ApartmentKind::None;
};

// A backend-style object: public methods hop, AS_ methods do the work.
class Object {
 public:
  HRESULT answer(HRESULT hr, Seen* seen) { return threadHop(this, &Object::AS_answer, hr, seen); }
  HRESULT nested(Seen* outer, Seen* inner) { return threadHop(this, &Object::AS_nested, outer, inner); }
  HRESULT raising(HRESULT hr) { return threadHop(this, &Object::AS_raising, hr); }
  HRESULT throwing() { return threadHop(this, &Object::AS_throwing); }
  HRESULT blocking(HANDLE release, Seen* seen) { return threadHop(this, &Object::AS_blocking, release, seen); }

  virtual HRESULT AS_answer(HRESULT hr, Seen* seen) {
    *seen = Seen{GetCurrentThreadId(), threadLocalStorageHelper().isMyThread(), currentApartment()};
    return hr;
  }
  virtual HRESULT AS_nested(Seen* outer, Seen* inner) {
    // Called directly, this records the current thread, while answer below goes through threadHop
    // again; equal thread ids then show that the second hop stayed inline.
    AS_answer(S_OK, outer);
    return answer(S_FALSE, inner);
  }
  virtual HRESULT AS_raising(HRESULT hr) { VESK_HERE("Object::AS_raising").raise(hr, L"raised"); }
  virtual HRESULT AS_throwing() { throw std::runtime_error("not an HRESULT"); }
  virtual HRESULT AS_blocking(HANDLE release, Seen* seen) {
    // The record is filled before blocked is raised, so a test that has seen the count may read
    // the thread id while this call still waits.
    AS_answer(S_OK, seen);
    ++blocked;
    WaitForSingleObject(release, INFINITE);
    return S_OK;
  }
  virtual ~Object() = default;

  std::atomic<int> blocked{0};
};

// A program thread that runs one piece of work.
class WorkThread final : public Thread {
 public:
  explicit WorkThread(std::function<void()> work) : Thread(false, "WorkThread"), work_(std::move(work)) {}
  // The shutdown belongs in this destructor: by the time the base destructor runs, work_ and this
  // execute override are already gone.
  ~WorkThread() override { shutDown(); }

 protected:
  void execute() override { work_(); }

 private:
  std::function<void()> work_;
};

void onProgramThread(std::function<void()> work) {
  WorkThread thread(std::move(work));
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(thread.run());
  // Waiting here lets the work capture the caller's locals by reference.
  thread.waitFor();
}

TEST(OutOfThreadCaller, ForeignCallRunsOnACallingThreadAndReturnsItsResult) {
  const vesk::testing::Watchdog watchdog("hop");
  const auto caller = OutOfThreadCaller::instance(true);
  Object object;
  // Success codes other than S_OK and failure codes must both come back unaltered.
  for (const HRESULT hr : {S_OK, S_FALSE, E_FAIL, static_cast<HRESULT>(0x80041000)}) {
    Seen seen;
    EXPECT_EQ(object.answer(hr, &seen), hr);
    EXPECT_NE(seen.threadId, GetCurrentThreadId());
    EXPECT_TRUE(seen.myThread);
    EXPECT_EQ(seen.apartment, ApartmentKind::SingleThreaded);
  }
  EXPECT_EQ(caller->pool().size(), 1u) << "one thread serves calls made one after another";
}

TEST(OutOfThreadCaller, CallsOnProgramThreadsRunInline) {
  const vesk::testing::Watchdog watchdog("inline");
  const auto caller = OutOfThreadCaller::instance(true);
  Object object;
  DWORD programThread = 0;
  Seen direct;
  onProgramThread([&] {
    programThread = GetCurrentThreadId();
    EXPECT_EQ(object.answer(E_NOTIMPL, &direct), E_NOTIMPL);
  });
  EXPECT_EQ(direct.threadId, programThread);
  // An inline call takes no thread from the pool, so the pool is still empty here.
  EXPECT_EQ(caller->pool().size(), 0u);

  // A hop made from an implementation, on a calling thread, does not hop again.
  Seen outer;
  Seen inner;
  EXPECT_EQ(object.nested(&outer, &inner), S_FALSE);
  EXPECT_EQ(inner.threadId, outer.threadId);
  EXPECT_NE(outer.threadId, GetCurrentThreadId());
  EXPECT_EQ(caller->pool().size(), 1u);
}

TEST(OutOfThreadCaller, InlineFlagsChooseWhereTheCallRuns) {
  const vesk::testing::Watchdog watchdog("inline flags");
  const auto caller = OutOfThreadCaller::instance(true);
  struct Case {
    bool inlineAlways;
    bool inlineOnOwnThread;
    bool onProgramThread;
    bool expectInline;
  };
  // The second case shows that a program thread alone is not enough: without a flag the call still
  // hops. The fourth shows that inlineOnOwnThread changes nothing on the test's own thread, which
  // is not one of the system's.
  const Case cases[] = {
      {false, false, false, false}, {false, false, true, false}, {true, false, false, true},
      {false, true, false, false},  {false, true, true, true},
  };
  for (const Case& c : cases) {
    DWORD here = 0;
    DWORD ran = 0;
    const auto work = [&] {
      // Taken inside the work, because the work itself may run on a WorkThread rather than on the
      // test's thread.
      here = GetCurrentThreadId();
      EXPECT_EQ(caller->call(
                    [&] {
                      ran = GetCurrentThreadId();
                      return S_OK;
                    },
                    c.inlineAlways, c.inlineOnOwnThread),
                S_OK);
    };
    if (c.onProgramThread) {
      onProgramThread(work);
    } else {
      work();
    }
    EXPECT_EQ(ran == here, c.expectInline) << c.inlineAlways << c.inlineOnOwnThread << c.onProgramThread;
  }
}

TEST(OutOfThreadCaller, EscapingExceptionsReachTheCaller) {
  const vesk::testing::Watchdog watchdog("exceptions");
  const auto caller = OutOfThreadCaller::instance(true);
  Object object;
  EXPECT_EQ(object.raising(E_ACCESSDENIED), E_ACCESSDENIED);
  // With inlineAlways the exception never crosses a thread, so this covers the catch inside call,
  // while the line above covers the hop.
  EXPECT_EQ(caller->call([]() -> HRESULT { VESK_HERE("test").raise(E_NOTIMPL); }, true, false), E_NOTIMPL);
  // An exception that is no HResultException is carried back from the calling thread and rethrown
  // on this one.
  EXPECT_THROW(object.throwing(), std::runtime_error);
  // The calling thread survived and serves the next call.
  Seen seen;
  EXPECT_EQ(object.answer(S_FALSE, &seen), S_FALSE);
  EXPECT_EQ(caller->pool().size(), 1u);
  // The empty function is refused before a thread is chosen, whatever the flags are.
  EXPECT_THROW(caller->call(std::function<HRESULT()>(), false, false), std::bad_function_call);
}

TEST(OutOfThreadCaller, IdleThreadsAreReusedFrontFirst) {
  const vesk::testing::Watchdog watchdog("reuse");
  const auto caller = OutOfThreadCaller::instance(true);
  Object object;
  // A manual-reset event stays signalled, so one SetEvent releases both blocked calls.
  const UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Seen first;
  Seen second;
  auto one = std::async(std::launch::async, [&] { return object.blocking(release.get(), &first); });
  while (object.blocked < 1) std::this_thread::yield();
  // The first call already occupies its thread, so this one forces a second thread into being;
  // starting both at once would leave open which thread is the newer.
  auto two = std::async(std::launch::async, [&] { return object.blocking(release.get(), &second); });
  while (object.blocked < 2) std::this_thread::yield();
  EXPECT_NE(first.threadId, second.threadId);
  EXPECT_EQ(caller->pool().size(), 2u);
  SetEvent(release.get());
  // Both calls must have ended before the third starts, so that the pool has a choice between two
  // threads.
  EXPECT_EQ(one.get(), S_OK);
  EXPECT_EQ(two.get(), S_OK);

  Seen third;
  object.answer(S_OK, &third);
  EXPECT_EQ(third.threadId, second.threadId) << "the most recently made thread is at the front";
  EXPECT_EQ(caller->pool().size(), 2u);
}

TEST(OutOfThreadCaller, InstanceLivesWhileHeldAndIsMadeAgain) {
  const vesk::testing::Watchdog watchdog("instance");
  std::weak_ptr<OutOfThreadCaller> first;
  {
    const auto held = OutOfThreadCaller::instance(true);
    // The weak pointer sees the caller without keeping it alive, so it expires with held at the
    // end of the block.
    first = held;
    EXPECT_EQ(OutOfThreadCaller::instance(false), held);
  }
  EXPECT_TRUE(first.expired());

  // With none alive, concurrent unserialised look-ups agree on one new caller.
  std::vector<std::future<std::shared_ptr<OutOfThreadCaller>>> lookups;
  // Each finished look-up keeps its shared pointer in its future, so the caller made by the first
  // cannot expire before the others have looked.
  for (int i = 0; i < 8; ++i) {
    lookups.push_back(std::async(std::launch::async, [] { return OutOfThreadCaller::instance(false); }));
  }
  std::vector<std::shared_ptr<OutOfThreadCaller>> found;
  for (auto& lookup : lookups) found.push_back(lookup.get());
  for (const auto& caller : found) {
    ASSERT_NE(caller, nullptr);
    EXPECT_EQ(caller, found.front());
  }
}

TEST(OutOfThreadCaller, BoundCallIsGoneWhenCallReturns) {
  const vesk::testing::Watchdog watchdog("bound call lifetime");
  const auto caller = OutOfThreadCaller::instance(true);
  const auto token = std::make_shared<int>(0);
  for (const bool inlineAlways : {false, true}) {
    EXPECT_EQ(caller->call([held = token] { return *held == 0 ? S_OK : E_FAIL; }, inlineAlways, false), S_OK);
    // The capture raises the count to 2 while the function object exists; a count above 1 here
    // would mean that a copy outlived the call.
    EXPECT_EQ(token.use_count(), 1) << inlineAlways;
  }
}

// An argument whose copy fails for want of memory.
struct Unbindable {
  Unbindable() = default;
  Unbindable(const Unbindable&) { throw std::bad_alloc(); }
};

struct Taker {
  HRESULT take(Unbindable argument) { return threadHop(this, &Taker::AS_take, argument); }
  HRESULT AS_take(Unbindable) { return S_OK; }
};

TEST(OutOfThreadCaller, MemoryShortageWhileBindingGivesOutOfMemory) {
  const vesk::testing::Watchdog watchdog("binding failure");
  Taker taker;
  const Unbindable argument;
  Taker* const target = &taker;
  // Called directly because Taker::take has its parameter by value, so the copy would throw in
  // this test before threadHop began. AS_take would return S_OK, so E_OUTOFMEMORY also shows that
  // it never ran.
  EXPECT_EQ(threadHop(target, &Taker::AS_take, argument), E_OUTOFMEMORY);
}

}  // namespace
