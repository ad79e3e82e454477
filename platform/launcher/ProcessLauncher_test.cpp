/*
 * Runs the launcher through a scripted failure, a scripted time-out and an unscripted start, then
 * reads back what it recorded. The launcher is one shared instance, so the test resets it first,
 * to drop starts and answers left from before, and again at the end.
 */
#include "platform/launcher/ProcessLauncher.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcessLauncher, RecordsStartsAndWaitsAndAnswersAsScripted) {
  ProcessLauncher& launcher = ProcessLauncher::instance();
  launcher.reset();
  // Answers are used up in order: the first start fails, the second runs past its wait.
  launcher.script({ERROR_FILE_NOT_FOUND, true});
  launcher.script({ERROR_SUCCESS, false});

  std::unique_ptr<ProcessLauncher::Process> process;
  EXPECT_EQ(launcher.start(L"missing", {L"a"}, process), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(process, nullptr);
  ASSERT_EQ(launcher.start(L"slow", {L"-x", L"two words"}, process), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(process->waitForEnd(20000), WAIT_TIMEOUT);
  // With the script used up, programs start and end at once.
  std::unique_ptr<ProcessLauncher::Process> quick;
  ASSERT_EQ(launcher.start(L"quick", {}, quick), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(quick->waitForEnd(5), WAIT_OBJECT_0);

  const auto launches = launcher.launches();
  ASSERT_EQ(launches.size(), 3u);
  EXPECT_EQ(launches[0].program, L"missing");
  EXPECT_EQ(launches[0].startError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A failed start gives no process, so there is nothing to wait on.
  EXPECT_TRUE(launches[0].waits.empty());
  EXPECT_EQ(launches[1].arguments, (std::vector<std::wstring>{L"-x", L"two words"}));
  EXPECT_EQ(launches[1].waits, std::vector<DWORD>{20000});
  EXPECT_EQ(launches[2].waits, std::vector<DWORD>{5});
  launcher.reset();
  EXPECT_TRUE(launcher.launches().empty());
}

}  // namespace
