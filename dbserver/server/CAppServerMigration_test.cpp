// Migration through IAppServer with the migration library's stand-in, over real profile
// folders in the test's data home and the file-backed registry.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "config/Registry/RegistryValues.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/server/MigrationThread.h"
#include "dbserver/server/testing/AppServerTesting.h"
#include "platform/hresults.h"
#include "platform/kernel/Clock.h"
#include "platform/kernel/ManualClock.h"
#include "platform/launcher/ProcessLauncher.h"
#include "platform/migrator/StoreMigratorStandIn.h"
#include "platform/testing/WaitBound.h"
#include "platform/winerror.h"

namespace {

namespace fs = std::filesystem;
using StoreMigrator::ScriptedRun;

// Drives migrations from the call to the end of the thread, with a scripted migrator and a
// recording process launcher in place of the real ones. A test lays out an old cache, scripts an
// outcome, calls migrate and waits in awaitThreadEnd, because the call returns before the work is
// done. It then looks at the files, the registry mark, the process-wide flag and the client
// launches. The scripts and records are process-wide, so they are reset around each test.
constexpr const wchar_t* kClient = L"/usr/bin/mailclient";

class MigrationTest : public vesk::testing::AppServerFixture {
 protected:
  void SetUp() override {
    AppServerFixture::SetUp();
    StoreMigrator::standIn::reset();
    ProcessLauncher::instance().reset();
    // The profile's registry key has to be there, as the tests look for the MigrationRunning mark
    // under the client profile's section.
    seed::createKey(HKEY_CURRENT_USER, VeskRegistryUtils::getProfileKeyPath(L"Outlook"));
  }
  void TearDown() override {
    EXPECT_TRUE(awaitThreadEnd());
    StoreMigrator::standIn::reset();
    ProcessLauncher::instance().reset();
    AppServerFixture::TearDown();
  }

  // The migration thread is gone, within a bound.
  static bool awaitThreadEnd() {
    const auto limit = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
    // The thread deletes itself, so there is no handle to join; the count of live instances is
    // what can be watched.
    while (CAppServer::MigrationThread::instances() != 0) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // An older cache in the folder: the legacy database, a store file and a partial one.
  static void makeOldCache(const fs::path& folder) {
    fs::create_directories(folder);
    // The contents are not real databases. Finding the old cache depends on the file's presence,
    // and the migrator is scripted.
    std::ofstream(folder / "store.fdb") << "old";
    std::ofstream(folder / "{0A}.fdb") << "store";
    std::ofstream(folder / "{0B}.mig") << "partial";
  }

  // The defaults give an https server on port 443; a test names the port or the texts only when
  // they matter to it.
  HRESULT migrate(const wchar_t* program, ULONG processId, const wchar_t* caption, LONG port = 443, LONG secure = 1,
                  const vesk::testing::ConfigurationTexts& texts = {}) {
    ServerConfigurationGuard configuration = vesk::testing::makeConfiguration(texts);
    configuration.record()->port = port;
    configuration.record()->secure = secure;
    return server->migrate(configuration.record(), program, processId, caption);
  }

  static std::wstring sectionKey(const wchar_t* clientProfile = L"Outlook") {
    std::wstring key;
    EXPECT_EQ(VeskRegistryUtils::getSectionKeyPath(clientProfile, 0, false, key), S_OK);
    return key;
  }
  // True only for a value of exactly 1; a missing value or key counts as not set.
  static bool markSet(const wchar_t* clientProfile = L"Outlook") {
    DWORD value = 0;
    return getRegistryDword(HKEY_CURRENT_USER, sectionKey(clientProfile), L"MigrationRunning", value) == S_OK &&
           value == 1;
  }
};

TEST_F(MigrationTest, OutcomesCleanUpAndRestartTheClient) {
  // One script and the traces it must leave. A migrator that raises is expected to end like
  // outcome 2, and outcome 3 is the one that keeps the mark and does not restart the client.
  struct Case {
    ScriptedRun run;
    bool keptAsBackup;  // the ".fdb" files became ".bck", the ".mig" ones went
    bool markStays;
    bool restarted;
  };
  const Case cases[] = {
      {{.outcome = 1}, false, false, true},
      {{.outcome = 2}, true, false, true},
      {{.raises = true}, true, false, true},
      {{.outcome = 3}, false, true, false},
  };
  const fs::path folder = profileFolder();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "outcome " << c.run.outcome << (c.run.raises ? ", raising" : ""));
    // Every case starts from a fresh cache and without the mark, since the case before may have
    // renamed the files.
    fs::remove_all(folder);
    makeOldCache(folder);
    deleteRegistryValue(HKEY_CURRENT_USER, sectionKey(), L"MigrationRunning");
    ProcessLauncher::instance().reset();
    StoreMigrator::standIn::script(c.run);

    ASSERT_EQ(migrate(kClient, 4242, L"Migrating"), S_OK);
    ASSERT_TRUE(awaitThreadEnd());
    EXPECT_EQ(StoreMigrator::standIn::runsFinished(), 1);
    StoreMigrator::standIn::reset();
    EXPECT_EQ(StoreMigrator::standIn::liveObjects(), 0) << "the migration object is released";

    EXPECT_EQ(fs::exists(folder / "store.bck"), c.keptAsBackup);
    EXPECT_EQ(fs::exists(folder / "{0A}.bck"), c.keptAsBackup);
    // The old name is gone exactly when the backup exists: the file was renamed, not copied.
    EXPECT_EQ(fs::exists(folder / "store.fdb"), !c.keptAsBackup);
    EXPECT_EQ(fs::exists(folder / "{0B}.mig"), !c.keptAsBackup);
    EXPECT_EQ(markSet(), c.markStays);
    // Passing false reads the flag through its former value and leaves it cleared, so the check
    // itself can't block the next case.
    EXPECT_FALSE(global_->testAndSetMigrationRunning(false)) << "the flag is cleared";

    const auto launches = ProcessLauncher::instance().launches();
    ASSERT_EQ(launches.size(), c.restarted ? 1u : 0u);
    if (c.restarted) {
      EXPECT_EQ(launches[0].program, kClient);
      EXPECT_EQ(launches[0].arguments, (std::vector<std::wstring>{L"/profile", L"Outlook"}));
    }
  }
  const std::string log = logFiles();
  EXPECT_NE(log.find("Starting migration of profile Home"), std::string::npos);
  // 4242, the process id passed above, is 0x1092 in hexadecimal.
  EXPECT_NE(log.find("Just called for process 0x1092"), std::string::npos);
}

TEST_F(MigrationTest, TheMigratorGetsTheAddressProfileAndLogger) {
  makeOldCache(profileFolder());
  // Without a client program there is nothing to restart, and the migration still has to run.
  ASSERT_EQ(migrate(nullptr, 0, nullptr, 8443, 1), S_OK);
  ASSERT_TRUE(awaitThreadEnd());
  const auto recorded = StoreMigrator::standIn::parameters();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].serverAddress, "https://mail.example.com:8443");
  EXPECT_EQ(recorded[0].profileName, L"Home");
  EXPECT_TRUE(recorded[0].hasLogger);
  EXPECT_TRUE(ProcessLauncher::instance().launches().empty()) << "no client program, no restart";
}

TEST_F(MigrationTest, TheServerAddressLeavesOutTheSchemesDefaultPort) {
  struct Case {
    ULONG port;
    bool secure;
    const wchar_t* address;
  };
  // The port is left out only when it fits the scheme: 443 is dropped for https but kept for http,
  // and 80 the other way round.
  for (const Case& c :
       {Case{443, true, L"https://mail.example.com"}, Case{8443, true, L"https://mail.example.com:8443"},
        Case{80, false, L"http://mail.example.com"}, Case{443, false, L"http://mail.example.com:443"},
        Case{80, true, L"https://mail.example.com:80"}}) {
    EXPECT_EQ(CAppServer::MigrationThread::serverAddress(L"mail.example.com", c.port, c.secure), c.address);
  }
}

TEST_F(MigrationTest, TheClientGetsItsProfileAsOneArgumentOnlyWithEveryRestartDetail) {
  // Quotes, blanks and a word that looks like a switch: passed on without care, this name would
  // break into several arguments or add an option of its own.
  const vesk::testing::ConfigurationTexts odd{.clientProfileName = L"Work \"A\" /safe"};
  seed::createKey(HKEY_CURRENT_USER, VeskRegistryUtils::getProfileKeyPath(odd.clientProfileName));
  struct Case {
    const wchar_t* program;
    ULONG processId;
    const wchar_t* caption;
    std::vector<std::wstring> arguments;
  };
  // An empty caption still counts as given, a null one does not. When the caption or the process
  // id is missing the client is started all the same, but without arguments.
  const Case cases[] = {
      {kClient, 7, L"", {L"/profile", L"Work \"A\" /safe"}},
      {kClient, 7, nullptr, {}},
      {kClient, 0, L"Migrating", {}},
  };
  for (const Case& c : cases) {
    makeOldCache(profileFolder());
    ProcessLauncher::instance().reset();
    ASSERT_EQ(migrate(c.program, c.processId, c.caption, 443, 1, odd), S_OK);
    ASSERT_TRUE(awaitThreadEnd());
    const auto launches = ProcessLauncher::instance().launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].arguments, c.arguments);
  }

  // A failed start is logged.
  makeOldCache(profileFolder());
  // The launcher is told to fail. The migration call has long returned by then, so the log is the
  // place where the failure shows.
  ProcessLauncher::instance().script({.startError = ERROR_FILE_NOT_FOUND});
  ASSERT_EQ(migrate(kClient, 7, L"Migrating", 443, 1, odd), S_OK);
  ASSERT_TRUE(awaitThreadEnd());
  EXPECT_NE(logFiles().find("Cannot re-start client /usr/bin/mailclient"), std::string::npos);
}

TEST_F(MigrationTest, ARunningMigrationKeepsOutMigrationsAndConnections) {
  makeOldCache(profileFolder());
  // The run lasts an hour on this clock and ends only when the test advances it, so the checks in
  // between can't lose a race.
  const auto clock = std::make_shared<vesk::kernel::ManualClock>();
  {
    const vesk::kernel::ClockOverride installed(clock);
    StoreMigrator::standIn::script({.outcome = 1, .durationMs = 3'600'000});
    ASSERT_EQ(migrate(kClient, 0, nullptr), S_OK);
    const auto limit = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
    // migrate returns once the thread is started, which may be before the migrator runs; the
    // checks need it to be running.
    while (StoreMigrator::standIn::runsStarted() == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(StoreMigrator::standIn::runsStarted(), 1);
    EXPECT_TRUE(markSet()) << "marked while it runs";

    EXPECT_EQ(migrate(kClient, 0, nullptr), VESK_E_RUNNING_MIGRATION);
    ComPtr<IAppConnection> connection;
    EXPECT_EQ(connect({}, connection), VESK_E_RUNNING_MIGRATION);
    EXPECT_FALSE(connection);
    // Moves the clock by the full scripted duration, which lets the run finish at once.
    clock->advance(3'600'000);
    ASSERT_TRUE(awaitThreadEnd());
  }
  // The first migration is the only one counted; the refused call stopped at the flag.
  EXPECT_EQ(StoreMigrator::standIn::runsStarted(), 1) << "the refused one ran nothing";
  EXPECT_FALSE(global_->testAndSetMigrationRunning(false));
}

TEST_F(MigrationTest, AProfileWithoutOldDatabasesIsNotFound) {
  // The profile has no legacy database and no default common database here, so the search for the
  // folder comes back empty.
  EXPECT_EQ(migrate(kClient, 0, nullptr), MAPI_E_NOT_FOUND);
  EXPECT_FALSE(global_->testAndSetMigrationRunning(false)) << "a failed start clears the flag";
  EXPECT_EQ(server->migrate(nullptr, kClient, 0, nullptr), E_INVALIDARG);
  EXPECT_FALSE(global_->testAndSetMigrationRunning(false));
  // From here an old cache exists, so the next failure is due to the missing host and not to the
  // search.
  makeOldCache(profileFolder());
  EXPECT_EQ(migrate(kClient, 0, nullptr, 443, 1, {.serverHost = nullptr}), E_INVALIDARG);
  EXPECT_FALSE(global_->testAndSetMigrationRunning(false));
  EXPECT_EQ(StoreMigrator::standIn::runsStarted(), 0);
}

TEST_F(MigrationTest, OutcomeTwoCleansOnlyTheFolderWhereTheOldDatabaseWas) {
  // Service 1 holds the old database; the profile's folder without service number holds
  // a cache of its own.
  makeOldCache(profileFolder(L"Home", 1));
  const fs::path other = profileFolder(L"Home", 0);
  fs::create_directories(other);
  // Files of the same kinds as those the cleanup renames or deletes, to show that it stays out of
  // this folder.
  std::ofstream(other / "{0C}.fdb") << "other";
  std::ofstream(other / "{0D}.mig") << "other";
  // Stays in force for the second migration below, which expects the same cleanup.
  StoreMigrator::standIn::script({.outcome = 2});
  ASSERT_EQ(migrate(kClient, 0, nullptr), S_OK);
  ASSERT_TRUE(awaitThreadEnd());
  EXPECT_TRUE(fs::exists(profileFolder(L"Home", 1) / "store.bck"));
  EXPECT_TRUE(fs::exists(other / "{0C}.fdb"));
  EXPECT_TRUE(fs::exists(other / "{0D}.mig"));

  // Found as the default common database of the folder without service number, it is
  // cleaned up there.
  fs::remove_all(profileFolder(L"Home", 1));
  // With the folder of service 1 gone, this file is what the search falls back to, although the
  // configuration still names service 1.
  std::ofstream(other / "base.fdb") << "common";
  ASSERT_EQ(migrate(kClient, 0, nullptr), S_OK);
  ASSERT_TRUE(awaitThreadEnd());
  EXPECT_TRUE(fs::exists(other / "base.bck"));
  // The store and the partial file that the first migration had to spare are now in the folder
  // being cleaned up, so one is renamed and the other deleted.
  EXPECT_TRUE(fs::exists(other / "{0C}.bck"));
  EXPECT_FALSE(fs::exists(other / "{0D}.mig"));
}

}  // namespace
