#include "platform/migrator/StoreMigratorStandIn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/com/ComPtr.h"
#include "platform/hresults.h"
#include "platform/kernel/Clock.h"
#include "platform/kernel/ManualClock.h"
#include "platform/testing/WaitBound.h"

namespace {

using namespace StoreMigrator;

class StoreMigratorStandInTest : public ::testing::Test {
 protected:
  void SetUp() override { standIn::reset(); }
  void TearDown() override { standIn::reset(); }
};

TEST_F(StoreMigratorStandInTest, RecordsTheParametersAndAnswersTheScript) {
  EXPECT_EQ(createMigrator(nullptr), E_POINTER);
  {
    ComPtr<IMigrationObject> migrator;
    ASSERT_EQ(createMigrator(migrator.put()), S_OK);
    EXPECT_EQ(standIn::liveObjects(), 1);
    EXPECT_EQ(migrator->setParameters(nullptr), E_POINTER);
    const MigrationParameters parameters{"https://mail.example.com", L"Home", nullptr};
    ASSERT_EQ(migrator->setParameters(&parameters), S_OK);
    EXPECT_EQ(migrator->migrate(), 1) << "the default outcome";

    standIn::script({.outcome = 2});
    EXPECT_EQ(migrator->migrate(), 2);
    standIn::script({.raises = true});
    EXPECT_THROW(migrator->migrate(), std::runtime_error);
  }
  // The block above ended the life of the ComPtr, which held the only reference.
  EXPECT_EQ(standIn::liveObjects(), 0);
  EXPECT_EQ(standIn::runsStarted(), 3);
  EXPECT_EQ(standIn::runsFinished(), 3) << "a raising run counts as finished";
  const auto recorded = standIn::parameters();
  // One entry, not two: the null call was refused before anything was recorded.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].serverAddress, "https://mail.example.com");
  EXPECT_EQ(recorded[0].profileName, L"Home");
  EXPECT_FALSE(recorded[0].hasLogger);
}

TEST_F(StoreMigratorStandInTest, ARunLastsItsDurationOnTheInstalledClock) {
  const auto clock = std::make_shared<vesk::kernel::ManualClock>();
  const vesk::kernel::ClockOverride installed(clock);
  standIn::script({.outcome = 2, .durationMs = 3'600'000});
  ComPtr<IMigrationObject> migrator;
  ASSERT_EQ(createMigrator(migrator.put()), S_OK);
  int outcome = 0;
  std::thread running([&] { outcome = migrator->migrate(); });
  // The clock may only move once the run is waiting on it. A sleep begun after the advance would
  // still have its whole hour ahead, and join would not return.
  ASSERT_TRUE(clock->awaitTimedWaiters(1, vesk::testing::kWaitBound));
  EXPECT_EQ(standIn::runsStarted(), 1);
  EXPECT_EQ(standIn::runsFinished(), 0);
  clock->advance(3'600'000);
  running.join();
  EXPECT_EQ(outcome, 2);
  EXPECT_EQ(standIn::runsFinished(), 1);
}

}  // namespace
