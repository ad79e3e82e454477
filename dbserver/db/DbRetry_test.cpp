// The retry rule: which failures run again, the pause between attempts on the installed
// clock, the end after 30 s, and real conflicts between connections of the carried
// images' databases, retried as the operations' loops do.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "common/HResultException.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "platform/hresults.h"
#include "platform/kernel/ManualClock.h"
#include "platform/testing/WaitBound.h"
#include "platform/winerror.h"

namespace {

using namespace vesk::testing;
using namespace std::chrono_literals;

// runs counts every execution of the work, the one that ended the loop included.
struct Outcome {
  HRESULT hr;
  unsigned runs;
};

// The shape of every transactional operation: run, and on failure ask the rule.
Outcome runWithRetry(const boost::shared_ptr<ILogger>& logger, const std::function<void()>& work) {
  // Counts the failures so far, so the first failure is reported as attempt 0 and the number of
  // runs is attempt + 1.
  unsigned attempt = 0;
  for (;;) {
    try {
      work();
      return {S_OK, attempt + 1};
    } catch (const std::exception& error) {
      // shouldRetry sleeps out the pause before it answers true, which is why the loop has no wait
      // of its own.
      if (DbUtilities::shouldRetry(logger, nullptr, error, attempt, "Test", 1, "Test::operation")) {
        ++attempt;
        continue;
      }
      return {DbUtilities::handleException(logger, nullptr, error, "Test", 1, "Test::operation"), attempt + 1};
    }
  }
}

const HResultException kBusy(VESK_E_BUSY, "File", 1, "f", nullptr);
const HResultException kConcurrent(VESK_E_MAYBE_CONCURRENT, "File", 1, "f", nullptr);

TEST(RetryRule, WhichFailuresRunAgain) {
  const HResultException other(MAPI_E_NOT_FOUND, "File", 1, "f", nullptr);
  const std::runtime_error plain("plain");
  // A possible concurrent insert is retried after attempts 0 and 1 and refused at 2, which makes
  // three runs; errors of other kinds are refused at once.
  const struct {
    const std::exception* error;
    unsigned attempt;
    bool retried;
  } cases[] = {
      {&kConcurrent, 0, true}, {&kConcurrent, 1, true}, {&kConcurrent, 2, false}, {&kBusy, 0, true},
      {&kBusy, 1, true},       {&other, 0, false},      {&plain, 0, false},
  };
  for (const auto& c : cases) {
    // A new logger per case, so the line count belongs to this call alone.
    auto logger = boost::make_shared<DbRecordingLogger>();
    EXPECT_EQ(DbUtilities::shouldRetry(logger, nullptr, *c.error, c.attempt, "Test", 5, "Test::f"), c.retried)
        << c.error->what() << " " << c.attempt;
    const auto lines = logger->lines();
    ASSERT_EQ(lines.size(), c.retried ? 1u : 0u);
    if (!c.retried) continue;
    EXPECT_EQ(lines[0].severity, logSeverity::warning);
    EXPECT_EQ(lines[0].function, "Test::f");
    const std::wstring head = c.error == &kBusy ? L"Concurrency conflict in retry="
                                                : L"Uniqueness violation due to "
                                                  L"concurrent insert in retry=";
    EXPECT_EQ(lines[0].text, head + std::to_wstring(c.attempt) + L"\n" + toWString(c.error->what()));
  }
}

TEST(RetryRule, ThePauseDoublesFromOneToHundredMilliseconds) {
  // Powers of two up to 64 for attempt 6; attempt 7 would give 128 and is capped at 100.
  const DWORD expected[] = {1, 2, 4, 8, 16, 32, 64, 100, 100};
  for (unsigned attempt = 0; attempt < std::size(expected); ++attempt)
    EXPECT_EQ(DbUtilities::retryPause(attempt), expected[attempt]);
  // An attempt number far beyond the bit width of a DWORD still has to give the cap.
  EXPECT_EQ(DbUtilities::retryPause(5000), 100u);

  // The pause is a sleep on the installed clock.
  auto clock = std::make_shared<vesk::kernel::ManualClock>();
  vesk::kernel::ClockOverride override(clock);
  for (unsigned attempt : {0u, 7u}) {
    // Attempt 7 is preceded by a first failure on the same thread, whose pause the test lets pass
    // first; attempt 0 needs no such step and counts as started.
    std::atomic<bool> started{attempt == 0};
    auto retried = std::async(std::launch::async, [attempt, &started] {
      if (attempt > 0) {
        DbUtilities::shouldRetry({}, nullptr, kBusy, 0, "Test", 1, "f");
        started = true;
      }
      return DbUtilities::shouldRetry({}, nullptr, kBusy, attempt, "Test", 1, "f");
    });
    if (attempt > 0) {
      // The 1 ms pause must be waiting before the clock moves, or the advance would be over before
      // the sleep began and would not release it.
      ASSERT_TRUE(clock->awaitTimedWaiters(1, vesk::testing::kWaitBound));
      clock->advance(1);
      while (!started) std::this_thread::yield();
    }
    // started is set by now, so the waiter counted here is the pause under test and not the one
    // before it.
    ASSERT_TRUE(clock->awaitTimedWaiters(1, vesk::testing::kWaitBound));
    // Stops 1 ms short of the end: at 99 of 100 for attempt 7, at 0 of 1 for attempt 0.
    clock->advance(DbUtilities::retryPause(attempt) - 1);
    EXPECT_EQ(retried.wait_for(20ms), std::future_status::timeout);
    clock->advance(1);
    EXPECT_TRUE(retried.get());
  }
}

// The last check needs no clock movement: the pauses of attempts 0 to 6 sum to 127 ms and the
// other 393 of 400 take 100 ms each, 39427 ms in all.
TEST(RetryRule, LockConflictsEndThirtySecondsAfterTheFirstFailure) {
  auto clock = std::make_shared<vesk::kernel::ManualClock>();
  vesk::kernel::ClockOverride override(clock);
  // 0 while the first call runs, 1 once it has returned, 2 once the clock has moved by the limit;
  // the worker waits for 2 so that its second call cannot read the clock too early.
  std::atomic<int> stage{0};
  auto answers = std::async(std::launch::async, [&] {
    const bool first = DbUtilities::shouldRetry({}, nullptr, kBusy, 0, "Test", 1, "f");
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    const bool late = DbUtilities::shouldRetry({}, nullptr, kBusy, 1, "Test", 1, "f");
    return std::make_pair(first, late);
  });
  ASSERT_TRUE(clock->awaitTimedWaiters(1, vesk::testing::kWaitBound));
  clock->advance(1);
  while (stage != 1) std::this_thread::yield();
  clock->advance(DbUtilities::kRetryLimitMs);
  stage = 2;
  EXPECT_EQ(answers.get(), std::make_pair(true, false));
  // Attempts whose pauses alone make 30 s end whatever the clock says.
  EXPECT_FALSE(DbUtilities::shouldRetry({}, nullptr, kBusy, 400, "Test", 1, "f"));
}

// The parameter picks the database: true for Store, false for Common.
class RetryOnDatabase : public ::testing::TestWithParam<bool> {
 protected:
  RetryOnDatabase() {
    DbTransaction setup(profile.pool(GetParam())->getDbConnection("CLIENT"));
    // This row gives the updates something to conflict on and makes the same insert fail in the
    // uniqueness test.
    setup.executeImmediate(infoInsert(GetParam(), 0));
    setup.commit();
  }
  std::string update(int value) const {
    return "update " + infoTable(GetParam()) + " set SCHEDULED_STATS_UPDATE = " + std::to_string(value);
  }
  boost::shared_ptr<DbConnection> acquire(bool client) {
    return profile.pool(GetParam())->getDbConnectionForRole(client);
  }

  ProcessStateGuard processState;
  ProfilePools profile;
};

TEST_P(RetryOnDatabase, ALockConflictIsRetriedUntilTheHolderCommits) {
  auto holderConnection = acquire(true);
  DbTransaction holder(holderConnection);
  holder.executeImmediate(update(1));
  std::atomic<int> failures{0};
  auto retrying = std::async(std::launch::async, [&] {
    auto connection = acquire(false);
    return runWithRetry(profile.logger, [&] {
      try {
        // Built inside the work, so every run starts a new transaction and a failed one is
        // destroyed before the retry rule pauses.
        DbTransaction transaction(connection);
        transaction.executeImmediate(update(2));
        transaction.commit();
      } catch (...) {
        ++failures;
        throw;
      }
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (failures < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GE(failures.load(), 3);
  holder.commit();
  const Outcome outcome = retrying.get();
  EXPECT_EQ(outcome.hr, S_OK);
  // At least three failed runs and the one that succeeded after the holder's commit; a uniqueness
  // violation would have ended at three.
  EXPECT_GE(outcome.runs, 4u);
}

// Holder and contender share a thread, so the holder cannot commit while the loop runs and only
// the time limit ends it.
TEST_P(RetryOnDatabase, AConflictWithTheSameThreadEndsAfterThirtySecondsAsBusy) {
  auto clock = std::make_shared<vesk::kernel::ManualClock>();
  vesk::kernel::ClockOverride override(clock);
  auto loop = std::async(std::launch::async, [&] {
    auto holderConnection = acquire(true);
    DbTransaction holder(holderConnection);
    holder.executeImmediate(update(1));
    auto connection = acquire(true);
    return runWithRetry({}, [&] {
      DbTransaction transaction(connection);
      transaction.executeImmediate(update(2));
      transaction.commit();
    });
  });
  // The clock follows the loop's pauses one at a time: a thread just woken may still
  // count as waiting, so moving the clock whenever some thread waits would run it ahead
  // of the loop. The bound on the test is one of real time.
  const std::uint64_t start = clock->now();
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (loop.wait_for(0ms) != std::future_status::ready) {
    clock->advanceToNextDeadline(50ms);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  const std::uint64_t passed = clock->now() - start;
  const Outcome outcome = loop.get();
  EXPECT_EQ(outcome.hr, VESK_E_BUSY);
  EXPECT_GE(passed, DbUtilities::kRetryLimitMs);
  // A loose lower bound: with pauses capped at 100 ms, the limit leaves room for about 300 runs.
  EXPECT_GT(outcome.runs, 10u);
}

// The row from the fixture's constructor makes each insert fail; attempts 0 and 1 are retried,
// attempt 2 ends the loop.
TEST_P(RetryOnDatabase, AUniquenessViolationRunsThreeTimes) {
  auto connection = acquire(false);
  const Outcome outcome = runWithRetry(profile.logger, [&] {
    DbTransaction transaction(connection);
    transaction.executeImmediate(infoInsert(GetParam(), 0));
    transaction.commit();
  });
  EXPECT_EQ(outcome.hr, VESK_E_MAYBE_CONCURRENT);
  EXPECT_EQ(outcome.runs, 3u);
  EXPECT_EQ(profile.logger->lines(logFacility::database).size(),
            1u + 2u + 1u);  // the engine folder, 2 retries, the end
}

INSTANTIATE_TEST_SUITE_P(Databases, RetryOnDatabase, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Store" : "Common"); });

}  // namespace
