/*
 * Drives the broker registration against the scripted process launcher, so no PowerShell runs. A
 * table pairs the launcher's answer with the expected log line and the expected waits.
 */
#include "dbserver/server/BrokerPluginRegistration.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "dbserver/db/testing/PoolTesting.h"
#include "platform/launcher/ProcessLauncher.h"

namespace {

using vesk::testing::DbRecordingLogger;

TEST(BrokerPluginRegistration, RunsTheFixedCommandAndLogsAFailedStartOrATimeOut) {
  ProcessLauncher& launcher = ProcessLauncher::instance();
  // The launcher is one object for the whole process: its scripted answers and recorded launches
  // would carry over between cases and into later tests without the resets here, in the loop and
  // at the end.
  launcher.reset();
  struct Case {
    ProcessLauncher::Answer answer;
    const wchar_t* logged;  // null: nothing
    std::vector<DWORD> waits;
  };
  // The first value is the start's result, the second whether the process ends in time.
  // ERROR_FILE_NOT_FOUND is 2, hence "error = 2", and its empty wait list shows that a failed
  // start is never waited for.
  const Case cases[] = {
      {{ERROR_SUCCESS, true}, nullptr, {20000}},
      {{ERROR_FILE_NOT_FOUND, true}, L"Failed to start Microsoft.AAD.BrokerPlugin registration, error = 2", {}},
      {{ERROR_SUCCESS, false}, L"Microsoft.AAD.BrokerPlugin registration timed out, closing process", {20000}},
  };
  for (const Case& c : cases) {
    launcher.reset();
    launcher.script(c.answer);
    const auto logger = boost::make_shared<DbRecordingLogger>();
    registerAdBrokenPlugin(logger);
    const auto launches = launcher.launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].program, L"powershell");
    EXPECT_EQ(launches[0].arguments,
              (std::vector<std::wstring>{
                  L"-command",
                  L"if (-not (Get-AppxPackage Microsoft.AAD.BrokerPlugin)) { Add-AppxPackage -Register "
                  L"\"$env:windir\\SystemApps\\Microsoft.AAD.BrokerPlugin_cw5n1h2txyewy\\Appxmanifest.xml\" "
                  L"-DisableDevelopmentMode -ForceApplicationShutdown } Get-AppxPackage Microsoft.AAD.BrokerPlugin"}));
    EXPECT_EQ(launches[0].waits, c.waits);
    const auto lines = logger->lines();
    if (c.logged == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].severity, logSeverity::error);
      EXPECT_EQ(lines[0].facility, 0x10000u);
      EXPECT_EQ(lines[0].text, c.logged);
    }
  }
  launcher.reset();
}

}  // namespace
