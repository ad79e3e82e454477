#include "config/Log/LoggerNotifier.h"

#include <gtest/gtest.h>

#include <boost/weak_ptr.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "config/Log/Logger.h"
#include "config/Log/testing/RecordingLog.h"
#include "config/testing/RegistrySeed.h"
#include "platform/hresults.h"
#include "platform/kernel/Event.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Wait.h"
#include "platform/testing/WaitBound.h"

namespace {

using namespace std::chrono_literals;
using vesk::testing::RecordingPair;

void setProductDword(const std::wstring& subkey, const wchar_t* name, DWORD value) {
  std::wstring path = RegistrySchema::instance().getProductKey();
  if (!subkey.empty()) path += L"\\" + subkey;
  ASSERT_EQ(seed::value(HKEY_CURRENT_USER, path, name, REG_DWORD, seed::dword(value)), ERROR_SUCCESS);
}

// Repeats `step` until `done` holds (the watch may not be armed at the first change);
// false when it never does within the limit.
bool eventually(const std::function<void()>& step, const std::function<bool()>& done,
                std::chrono::milliseconds limit = vesk::testing::kWaitBound) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    step();
    for (int i = 0; i < 10; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

TEST(LoggerNotifier, RegistrationsPerSettingsObject) {
  std::atomic<int> destroyed{0};
  auto notifier = LoggerNotifier::instance();
  LogChangeCounter a{0};
  LogChangeCounter b{0};
  {
    RecordingPair pair(&destroyed);
    RecordingPair other;
    EXPECT_EQ(notifier->registerLogger(pair.settings.get(), &a), S_OK);
    EXPECT_EQ(notifier->registerLogger(pair.settings.get(), &a), S_OK);  // kept once
    EXPECT_EQ(notifier->registerLogger(pair.settings.get(), &b), S_OK);
    EXPECT_EQ(notifier->registerLogger(other.settings.get(), &b), S_OK);
    EXPECT_EQ(notifier->registerLogger(nullptr, &a), E_INVALIDARG);
    EXPECT_EQ(notifier->registerLogger(pair.settings.get(), nullptr), E_INVALIDARG);

    notifier->notifyAll();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);                       // once per entry that holds it
    EXPECT_EQ(pair.settings->reloads, 1);  // one reload per entry, not per counter
    EXPECT_EQ(other.settings->reloads, 1);

    EXPECT_EQ(notifier->unregisterLogger(&b), S_OK);
    EXPECT_EQ(notifier->unregisterLogger(&b), S_OK);
    EXPECT_EQ(notifier->unregisterLogger(&b), S_FALSE);
    EXPECT_EQ(notifier->unregisterLogger(nullptr), E_INVALIDARG);
    EXPECT_EQ(notifier->unregisterLogger(&a), S_OK);
  }
  // The last counter of the entry gone, the notifier held its settings object no longer.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(notifier->unregisterLogger(&a), S_FALSE);
}

TEST(LoggerNotifier, LivesWhileSomebodyHoldsIt) {
  boost::weak_ptr<LoggerNotifier> first;
  {
    RecordingPair pair;
    Logger logger(pair.log.get(), true);
    first = LoggerNotifier::instance();
    EXPECT_EQ(LoggerNotifier::instance(), first.lock());
  }
  EXPECT_TRUE(first.expired());  // its watch thread has ended with it
  auto second = LoggerNotifier::instance();
  EXPECT_TRUE(second);
}

TEST(LoggerNotifier, RegistryChangeReachesEveryLoggerWithoutRestart) {
  RecordingPair pair;
  Logger one(pair.log.get(), true);
  Logger two(pair.log.get(), true);
  EXPECT_FALSE(one.isEnabled(logSeverity::debug, logFacility::table));
  ASSERT_TRUE(eventually([] { setProductDword(L"", L"LogDebug", logFacility::table); },
                         [&] { return one.isEnabled(logSeverity::debug, logFacility::table); }));
  EXPECT_TRUE(two.isEnabled(logSeverity::debug, logFacility::table));
  EXPECT_FALSE(two.isEnabled(logSeverity::info, logFacility::table));

  ASSERT_TRUE(eventually([] { setProductDword(L"", L"LogDebug", 0); },
                         [&] { return !one.isEnabled(logSeverity::debug, logFacility::table); }));
  // Another thread sees the new masks at its next call.
  EXPECT_FALSE(
      std::async(std::launch::async, [&] { return two.isEnabled(logSeverity::debug, logFacility::table); }).get());
}

TEST(LoggerNotifier, SubkeyChangesAreNotNoticed) {
  RecordingPair pair;
  Logger logger(pair.log.get(), true);
  // Wait until the watch is armed: a change of the key's own values is seen.
  ASSERT_TRUE(eventually([] { setProductDword(L"", L"LogWarning", 0); }, [&] { return pair.settings->reloads > 0; }));
  const int reloads = pair.settings->reloads;
  setProductDword(L"Sub", L"LogDebug", 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pair.settings->reloads, reloads);
}

// Runs the watch body on a thread of its own; counts how often it asks whether it
// should end, which a loop that spins does without pause.
struct WatchRun {
  UniqueHandle termination{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<int> asked{0};
  std::atomic<int> changes{0};
  std::future<void> done;

  WatchRun(HANDLE changeEvent, HKEY key) {
    done = std::async(std::launch::async, [this, changeEvent, key] {
      loggerNotifierDetail::watchKey(
          termination.get(), changeEvent, key,
          [this] {
            ++asked;
            return WaitForSingleObject(termination.get(), 0) == WAIT_OBJECT_0;
          },
          [this] { ++changes; });
    });
  }
  bool stop() {
    SetEvent(termination.get());
    return done.wait_for(vesk::testing::kWaitBound) == std::future_status::ready;
  }
};

TEST(LoggerNotifier, WatchWithoutUsableEventWaitsForTerminationOnly) {
  const HANDLE unusable[] = {nullptr, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7ffff123))};
  for (HANDLE event : unusable) {
    WatchRun run(event, nullptr);
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(run.asked, 2);
    EXPECT_EQ(run.done.wait_for(0s), std::future_status::timeout);  // still waiting
    EXPECT_TRUE(run.stop());
    EXPECT_EQ(run.changes, 0);
  }
}

TEST(LoggerNotifier, WatchWithoutKeyOnlyWaits) {
  UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  WatchRun run(event.get(), nullptr);
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(run.asked, 2);
  EXPECT_TRUE(run.stop());
  EXPECT_EQ(run.changes, 0);
}

}  // namespace
