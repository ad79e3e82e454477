// GoogleTest main shared by every test binary: gives each test its own folders.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/system/EngineLeakCheckDefaults.h"
#include "platform/testing/TestDirs.h"

namespace {

class TestDirListener : public ::testing::EmptyTestEventListener {
  // A sharded run has chosen its tests by now; the shard variables are taken out of
  // the environment so that a test binary started again as a helper process runs the
  // test its filter names rather than its share of it.
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    vesk::testing::enterTestDir(info.test_suite_name(), info.name());
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const bool keep = std::getenv("VESK_KEEP_TEST_DIRS") != nullptr || info.result()->Failed();
    vesk::testing::leaveTestDir(keep);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestDirListener);
  const int result = RUN_ALL_TESTS();
  vesk::testing::finishRun();
  return result;
}
