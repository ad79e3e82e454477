/*
 * Exercises CallingThread and CallingThreadPool with callees that count their invocations and can
 * block on an event. The tests check that a busy thread turns away a second call, that a failed
 * start-up reaches the caller as its HRESULT or exception instead of a hang, and that entering an
 * apartment on an already initialised thread keeps its mode. The first two tests run under a
 * watchdog, because the failure they look for is a call that never returns.
 */
#include "comsupport/CallingThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/HResultException.h"
#include "comsupport/CallingThreadPool.h"
#include "platform/com/Apartment.h"
#include "platform/hresults.h"
#include "platform/kernel/Event.h"
#include "platform/kernel/Wait.h"
#include "platform/testing/Watchdog.h"
#include "platform/winerror.h"

namespace {

// Counts its calls before it blocks, so a test that sees the count rise knows that the callee is
// running. Without a release event, invoke() returns its answer at once.
class CountingCallee final : public ICallee {
 public:
  explicit CountingCallee(HRESULT answer, HANDLE release = nullptr) : answer_(answer), release_(release) {}
  HRESULT invoke() override {
    ++calls;
    if (release_ != nullptr) WaitForSingleObject(release_, INFINITE);
    return answer_;
  }
  std::atomic<int> calls{0};

 private:
  HRESULT answer_;
  HANDLE release_;
};

// A start-up that fails only after a while, so that a pool that read the result too
// early would hand the call to a thread that has already ended.
HRESULT slowFailingStartup() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return E_ACCESSDENIED;
}

TEST(CallingThread, RefusesNullAndConcurrentCalls) {
  const vesk::testing::Watchdog watchdog("busy calling thread");
  CallingThread thread;
  ASSERT_EQ(thread.result(), S_OK);
  EXPECT_EQ(thread.call(nullptr), E_INVALIDARG);

  // Manual reset: once set, the event stays set, so the callee gets through even if it starts
  // waiting only afterwards.
  const UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  CountingCallee blocking(S_FALSE, release.get());
  // The call blocks until the callee returns, so it needs a thread of its own. The loop below
  // waits until the callee has really started; otherwise the second call could come first and be
  // accepted.
  auto first = std::async(std::launch::async, [&] { return thread.call(&blocking); });
  while (blocking.calls == 0) std::this_thread::yield();
  CountingCallee second(S_OK);
  EXPECT_EQ(thread.call(&second), static_cast<HRESULT>(0x800700AA));
  EXPECT_EQ(second.calls, 0);
  SetEvent(release.get());
  EXPECT_EQ(first.get(), S_FALSE);
  // The refusal must leave no trace: once the first call is done, the same thread takes the callee
  // it turned away.
  EXPECT_EQ(thread.call(&second), S_OK);
  EXPECT_EQ(second.calls, 1);
}

TEST(CallingThread, StartUpFailureNeverLeavesTheCallerWaiting) {
  const vesk::testing::Watchdog watchdog("failed start-up");
  CountingCallee callee(S_OK);

  CallingThread thread(&slowFailingStartup);
  EXPECT_EQ(thread.result(), E_ACCESSDENIED);
  EXPECT_EQ(thread.call(&callee), E_ACCESSDENIED);

  // The pool reports the same failure in two ways: call() returns it as an HRESULT, while
  // acquireThread() raises it.
  CallingThreadPool pool(&slowFailingStartup);
  EXPECT_EQ(pool.call(&callee), E_ACCESSDENIED);
  EXPECT_EQ(pool.size(), 0u) << "a thread that failed to start is not kept";
  try {
    pool.acquireThread();
    ADD_FAILURE() << "acquireThread did not raise";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_ACCESSDENIED);
    const std::wstring message = error.message();
    EXPECT_NE(message.find(L"OutOfThreadCaller/CallingThreadPool.cpp(40), CallingThreadPool::acquireThread"),
              std::wstring::npos)
        << error.what();
    EXPECT_NE(message.find(L"Can't create new thread for outofthread calls"), std::wstring::npos) << error.what();
  }
  EXPECT_EQ(callee.calls, 0);
}

TEST(CallingThread, EntersAnApartmentOfEitherMode) {
  struct Case {
    DWORD before;
    ApartmentKind expected;
  };
  const Case cases[] = {{COINIT_APARTMENTTHREADED, ApartmentKind::SingleThreaded},
                        {COINIT_MULTITHREADED, ApartmentKind::MultiThreaded}};
  for (const Case& c : cases) {
    // Each mode gets a fresh thread, since an apartment belongs to the thread that entered it.
    std::thread([&] {
      ASSERT_EQ(CoInitializeEx(nullptr, c.before), S_OK);
      EXPECT_EQ(CallingThread::enterApartment(), S_FALSE);
      EXPECT_EQ(currentApartment(), c.expected);
      // S_FALSE from the second initialisation is still a success that has to be balanced, hence
      // two calls.
      CoUninitialize();
      CoUninitialize();
    }).join();
  }
}

}  // namespace
