#pragma once
// A probe of the thread-hop rule for the tests of the backend's COM classes. The test
// derives from the class under test and overrides every AS_ implementation with one that
// reports to the probe, e.g.
//   HRESULT AS_connect(IUnknown*, ULONG) override { return probe.ran("connect"); }
// and lists the class's entry points in one table:
//   const std::vector<vesk::testing::EntryPoint<CThing>> table = {
//       {"connect", [](CThing& thing) { return thing.connect(nullptr, 7); }}, ...};
//   vesk::testing::expectEveryEntryPointHops(thing, probe, table);
// For every row, called from a foreign thread (the test's), the implementation of the
// row's name must run exactly once, on another thread that is a program thread, and the
// entry point must give the implementation's HRESULT, whether returned or raised as an
// HResultException. Called from a program thread, it must run at once on that same
// thread; a raised HResultException then reaches the caller, as nothing catches it there.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/HResultException.h"
#include "comsupport/OutOfThreadCaller.h"
#include "platform/kernel/ThreadId.h"
#include "platform/testing/Watchdog.h"
#include "platform/threads/Thread.h"

namespace vesk::testing {

// Where one implementation ran.
struct HopRun {
  std::string method;
  DWORD threadId = 0;
  bool programThread = false;
};

// The answer the implementations give: returned, or raised as an HResultException.
struct HopAnswer {
  HRESULT hr = S_OK;
  bool raise = false;
};

class ThreadHopProbe {
 public:
  // Called by an overriding implementation: records where it runs and answers as scripted.
  HRESULT ran(const char* method) {
    HopAnswer answer;
    {
      const std::lock_guard guard(mutex_);
      runs_.push_back({method, GetCurrentThreadId(), threadLocalStorageHelper().isMyThread()});
      answer = answer_;
    }
    if (answer.raise) raiseHResult(answer.hr, __FILE__, __LINE__, "ThreadHopProbe::ran", L"scripted failure");
    return answer.hr;
  }

  // Sets the answer of the following runs and forgets the runs so far.
  void script(HopAnswer answer) {
    const std::lock_guard guard(mutex_);
    answer_ = answer;
    runs_.clear();
  }

  std::vector<HopRun> runs() const {
    const std::lock_guard guard(mutex_);
    return runs_;
  }

 private:
  mutable std::mutex mutex_;
  HopAnswer answer_;          // guarded by mutex_
  std::vector<HopRun> runs_;  // guarded by mutex_
};

// One entry point: the method's name (the implementation's without "AS_") and a call of it.
template <class Object>
struct EntryPoint {
  std::string method;
  std::function<HRESULT(Object&)> call;
};

// Runs `work` on a program thread and returns when it has run.
inline void onProgramThread(std::function<void()> work) {
  class WorkThread final : public Thread {
   public:
    explicit WorkThread(std::function<void()> work) : Thread(false, "HopProbeThread"), work_(std::move(work)) {}
    ~WorkThread() override { shutDown(); }

   protected:
    void execute() override { work_(); }

   private:
    std::function<void()> work_;
  };
  WorkThread thread(std::move(work));
  ASSERT_TRUE(thread.run());
  thread.waitFor();
}

// The answers every row is checked with.
inline std::vector<HopAnswer> hopAnswers() {
  return {{S_OK, false}, {S_FALSE, false}, {static_cast<HRESULT>(0x80041000), false}, {E_ACCESSDENIED, true}};
}

template <class Object>
void expectEveryEntryPointHops(Object& object, ThreadHopProbe& probe, const std::vector<EntryPoint<Object>>& table) {
  const Watchdog watchdog("thread-hop table");
  ASSERT_FALSE(threadLocalStorageHelper().isMyThread()) << "the table is checked from a foreign thread";
  const auto caller = OutOfThreadCaller::instance(false);
  for (const EntryPoint<Object>& row : table) {
    for (const HopAnswer& answer : hopAnswers()) {
      SCOPED_TRACE(row.method + (answer.raise ? " raising " : " returning ") + std::to_string(answer.hr));
      probe.script(answer);
      EXPECT_EQ(row.call(object), answer.hr) << "from a foreign thread";
      auto runs = probe.runs();
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].method, row.method);
      EXPECT_NE(runs[0].threadId, GetCurrentThreadId());
      EXPECT_TRUE(runs[0].programThread);

      probe.script(answer);
      DWORD programThread = 0;
      onProgramThread([&] {
        programThread = GetCurrentThreadId();
        if (answer.raise) {
          try {
            row.call(object);
            ADD_FAILURE() << "the raised failure did not reach the program thread's caller";
          } catch (const HResultException& error) {
            EXPECT_EQ(error.getHResult(), answer.hr);
          }
        } else {
          EXPECT_EQ(row.call(object), answer.hr) << "from a program thread";
        }
      });
      runs = probe.runs();
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].method, row.method);
      EXPECT_EQ(runs[0].threadId, programThread) << "runs inline on the program thread";
    }
  }
}

}  // namespace vesk::testing
