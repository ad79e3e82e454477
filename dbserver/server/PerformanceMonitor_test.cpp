#include "dbserver/server/PerformanceMonitor.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "platform/kernel/ManualClock.h"
#include "platform/perfcounters/PerfCountersStandIn.h"
#include "platform/testing/WaitBound.h"
#include "platform/testing/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using vesk::testing::DbRecordingLogger;

boost::shared_ptr<DbRecordingLogger> recordingLogger() {
  return boost::make_shared<DbRecordingLogger>(std::vector<int>{logSeverity::debug, logSeverity::warning});
}

// Compares both totals, so one expectation covers a whole push.
bool operator==(const PerformanceData& a, const PerformanceData& b) {
  return a.newMessageSaves == b.newMessageSaves && a.reportedValues == b.reportedValues;
}

TEST(PerformanceMonitor, WithoutTheSettingTheServerIsNeverMadeAndNothingCounts) {
  const vesk::testing::ComApartment apartment;
  PerfCountersStandIn server;
  // The order matters: the first pass runs with no value at all, the second writes 0. Both must
  // leave the monitor off, and silently, since a setting that is off is no failure.
  for (const std::optional<DWORD> setting : {std::optional<DWORD>(), std::optional<DWORD>(0)}) {
    if (setting) vesk::testing::setProductDword(L"EnablePerfCounters", *setting);
    PerformanceMonitor monitor;
    const auto logger = recordingLogger();
    monitor.start(logger);
    EXPECT_FALSE(monitor.incrementCounter());
    EXPECT_FALSE(monitor.addToCounter(5));
    EXPECT_FALSE(monitor.isMonitoring());
    EXPECT_TRUE(logger->lines().empty());
  }
  EXPECT_EQ(server.activations(), 0);
  EXPECT_TRUE(server.pushes().empty());
}

TEST(PerformanceMonitor, PushesBothTotalsEvery500MsCountingOnlyOnceMonitoring) {
  const vesk::testing::Watchdog watchdog("monitoring thread");
  const auto clock = std::make_shared<vesk::kernel::ManualClock>();
  // In force before the monitor starts its thread, so that the thread's first wait already runs on
  // the manual clock.
  const vesk::kernel::ClockOverride clockOverride(clock);
  const vesk::testing::ComApartment apartment;
  vesk::testing::setProductDword(L"EnablePerfCounters", 1);
  PerfCountersStandIn server;
  const auto logger = recordingLogger();
  {
    // The inner scope ends the monitor while server, logger and clock live on to be checked
    // afterwards.
    PerformanceMonitor monitor;
    EXPECT_FALSE(monitor.incrementCounter()) << "saves before the start are left out";
    EXPECT_FALSE(monitor.addToCounter(100));
    monitor.start(logger);
    ASSERT_TRUE(monitor.isMonitoring());
    ASSERT_EQ(server.pushes().size(), 1u) << "the start pushes once";
    // The 100 added before the start is not in the totals: a refused value is dropped, not kept
    // for later.
    EXPECT_TRUE(server.pushes()[0] == (PerformanceData{0, 0}));

    EXPECT_TRUE(monitor.incrementCounter());
    EXPECT_TRUE(monitor.incrementCounter());
    EXPECT_TRUE(monitor.addToCounter(7));
    EXPECT_TRUE(monitor.addToCounter(-3));
    // Waits, within a bound, until the monitoring thread has a deadline to advance to. Its first
    // wait began at 0, so the clock then stands at 500.
    ASSERT_TRUE(clock->advanceToNextDeadline(vesk::testing::kWaitBound));
    EXPECT_EQ(clock->now(), 500u);
    // The push happens on the other thread, so the test must wait for it before reading it.
    ASSERT_TRUE(server.awaitPushes(2, vesk::testing::kWaitBound));
    // Two saves, and 7 - 3 = 4: reported values may be negative.
    EXPECT_TRUE(server.pushes()[1] == (PerformanceData{2, 4}));

    EXPECT_TRUE(monitor.incrementCounter());
    ASSERT_TRUE(clock->advanceToNextDeadline(vesk::testing::kWaitBound));
    EXPECT_EQ(clock->now(), 1000u);
    ASSERT_TRUE(server.awaitPushes(3, vesk::testing::kWaitBound));
    // Totals run on from push to push: 2 + 1 = 3 saves, and the 4 is sent again though nothing was
    // added to it.
    EXPECT_TRUE(server.pushes()[2] == (PerformanceData{3, 4}));
  }
  // The monitor's end stopped its thread: nothing is pushed any more.
  clock->advance(5000);
  // The 5000 ms just passed would hold ten periods, yet the count stays at the trial push and the
  // two periodic ones.
  EXPECT_EQ(server.pushes().size(), 3u);
  EXPECT_EQ(server.activations(), 1);
  const auto lines = logger->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, logSeverity::debug);
  EXPECT_EQ(lines[0].facility, 1u);
  EXPECT_EQ(lines[0].text, L"Performance monitoring successfully started");
}

TEST(PerformanceMonitor, AFailedStartLogsOneErrorAndIsNeverTriedAgain) {
  const vesk::testing::ComApartment apartment;
  vesk::testing::setProductDword(L"EnablePerfCounters", 1);
  struct Case {
    const char* name;
    std::optional<PerfCountersStandIn::Script> server;  // none: not registered
    HRESULT hr;
    const wchar_t* text;
  };
  // The cases follow doStart's steps: making the server (not registered, then refusing), asking
  // for its interface, and the trial push. The last one answers S_FALSE, a success code that still
  // fails the start because S_OK is demanded.
  const Case cases[] = {
      {"no server", std::nullopt, REGDB_E_CLASSNOTREG, L"Cannot connect to VeskPerfCounters server"},
      {"activation refused", PerfCountersStandIn::Script{E_ACCESSDENIED, true, S_OK}, E_ACCESSDENIED,
       L"Cannot connect to VeskPerfCounters server"},
      {"no counters interface", PerfCountersStandIn::Script{S_OK, false, S_OK}, E_NOINTERFACE,
       L"Interface to VeskPerfCounters server not known"},
      {"push refused", PerfCountersStandIn::Script{S_OK, true, S_FALSE}, S_FALSE,
       L"Cannot push performance data to VeskPerfCounters server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made only for cases with a script; without it the class is not registered and
    // CoCreateInstance itself fails.
    std::optional<PerfCountersStandIn> server;
    if (c.server) server.emplace(*c.server);
    PerformanceMonitor monitor;
    const auto logger = recordingLogger();
    monitor.start(logger);
    // The second call must add neither a log line nor an activation, which the counts of 1 below
    // prove.
    monitor.start(logger);
    EXPECT_FALSE(monitor.isMonitoring());
    EXPECT_FALSE(monitor.incrementCounter());
    const auto lines = logger->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, logSeverity::error);
    EXPECT_EQ(lines[0].facility, 1u);
    EXPECT_EQ(lines[0].hr, c.hr);
    // Searched for, not compared, so the message may hold more than this text.
    EXPECT_NE(lines[0].text.find(c.text), std::wstring::npos) << lines[0].text;
    if (server) {
      EXPECT_EQ(server->activations(), 1);
    }
  }
}

TEST(PerformanceMonitor, StartFromSeveralThreadsStartsOnce) {
  const vesk::testing::Watchdog watchdog("concurrent starts");
  const vesk::testing::ComApartment apartment;
  vesk::testing::setProductDword(L"EnablePerfCounters", 1);
  PerfCountersStandIn server;
  const auto logger = recordingLogger();
  {
    PerformanceMonitor monitor;
    std::vector<std::thread> starters;
    for (int i = 0; i < 8; ++i) {
      starters.emplace_back([&] {
        // Each of the eight threads may be the one that runs doStart, and that one needs a COM
        // apartment.
        const vesk::testing::ComApartment threadApartment;
        monitor.start(logger);
      });
    }
    // All must be joined before the check: a caller that loses the race returns at once, perhaps
    // while the winner is still starting.
    for (auto& starter : starters) starter.join();
    EXPECT_TRUE(monitor.isMonitoring());
  }
  // One activation and one success line for eight calls show that seven of them did nothing.
  EXPECT_EQ(server.activations(), 1);
  EXPECT_EQ(logger->lines().size(), 1u);
}

}  // namespace
