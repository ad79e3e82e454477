// The registry of connection groups of GlobalObject over real groups: profile folders in
// the test's data home, the common database from the carried image.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/testing/GroupTesting.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/db/testing/RecordingIndexingService.h"
#include "dbserver/server/GlobalObject.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "platform/hresults.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/Watchdog.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

using vesk::testing::ConfigurationTexts;
using vesk::testing::makeConfiguration;

// Gives each test a fresh GlobalObject whose group factory is installed in SetUp. The two connect
// overloads are the way in: one returns the HRESULT for tests that expect a warning or a failure,
// the other expects S_OK and returns the group.
class GlobalObjectGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::testing::useEngineRoot();
    global_.setConnectionGroupFactory(factory_);
  }

  // The group of the configuration, and the answer.
  HRESULT connect(const ConfigurationTexts& texts, boost::shared_ptr<ConnectionGroup>& group) {
    const ServerConfigurationGuard configuration = makeConfiguration(texts);
    return global_.getOrCreateConnectionGroup(texts.profileName, configuration.record(), group, logger_);
  }
  boost::shared_ptr<ConnectionGroup> connect(const ConfigurationTexts& texts = {}) {
    boost::shared_ptr<ConnectionGroup> group;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failure the caller receives the pointer as it is, so
    // tests that go on to use the group check it for null first.
    EXPECT_EQ(connect(texts, group), S_OK);
    return group;
  }

  vesk::testing::RecordingIndexingFactory indexing_;
  boost::shared_ptr<vesk::testing::RecordingGroupFactory> factory_ =
      boost::make_shared<vesk::testing::RecordingGroupFactory>();
  boost::shared_ptr<ILogger> logger_ = boost::make_shared<vesk::testing::DbRecordingLogger>();
  // Declared last, so it is destroyed first, while the factories and the logger above still exist.
  GlobalObject global_;
};

TEST_F(GlobalObjectGroupsTest, ConfigurationsOfOneProfileAndServiceShareOneGroup) {
  const boost::shared_ptr<ConnectionGroup> first = connect();
  ASSERT_NE(first, nullptr);
  // A working group: its common database made from the image, a client counted in.
  ASSERT_EQ(first->createCommonDatabase(DatabaseOperations::kUseTemplate), S_OK);
  first->countClient(0);
  first->activate();
  ASSERT_TRUE(first->isActivated());

  struct Case {
    const char* what;
    ConfigurationTexts texts;
    HRESULT expected;
  };
  // Each row changes the default texts in one respect and connects again while `first` is alive.
  // Host and user may differ in ASCII case and still match, while a password that differs only in
  // case counts as another configuration.
  const Case cases[] = {
      {"the same configuration", {}, S_OK},
      {"host and user in other ASCII case", {.serverHost = L"MAIL.Example.COM", .userName = L"USER"}, S_OK},
      {"another host", {.serverHost = L"other.example.com"}, VESK_W_DIFFERENT_CONFIG_RUNNING},
      {"another user", {.userName = L"someone"}, VESK_W_DIFFERENT_CONFIG_RUNNING},
      {"the password in other case", {.password = L"SECRET"}, VESK_W_DIFFERENT_CONFIG_RUNNING},
      {"another password", {.password = L"secret2"}, VESK_W_DIFFERENT_CONFIG_RUNNING},
  };
  for (const Case& c : cases) {
    boost::shared_ptr<ConnectionGroup> group;
    EXPECT_EQ(connect(c.texts, group), c.expected) << c.what;
    // The running group is handed out even with the warning code: getOrCreateConnectionGroup moves
    // it into the out parameter whatever the comparison said.
    EXPECT_EQ(group, first) << c.what;
  }
  EXPECT_EQ(global_.findConnectionGroup(L"Home", 1), first);
  EXPECT_EQ(global_.findConnectionGroup(L"home", 1), nullptr) << "profile names compare exactly";
  // Seven connects came before this, the first one and the six rows, and only the first had to
  // make a group and therefore a service.
  EXPECT_EQ(indexing_.creations(), 1);
  EXPECT_EQ(global_.reinitializeConnectionPools(), S_OK);
  EXPECT_NE(first->getCommonDbConnection(true), nullptr) << "the pools were made again";
  first->close(0);
}

TEST_F(GlobalObjectGroupsTest, GroupsLiveWhileHeldAndShareTheIndexingServiceWhileItLives) {
  boost::shared_ptr<ConnectionGroup> first = connect();
  const boost::shared_ptr<ConnectionGroup> otherService = connect({.serviceNumber = 2});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(otherService, nullptr);
  EXPECT_NE(first, otherService);
  EXPECT_EQ(global_.findConnectionGroup(L"Home", 2), otherService);
  // The second group has its own key, ("Home", 2), but it finds the first group's service through
  // the weak reference and makes none.
  EXPECT_EQ(indexing_.creations(), 1);
  ASSERT_EQ(indexing_.live().size(), 1u);
  EXPECT_EQ(first->getIndexingService(), otherService->getIndexingService());

  // Once every holder has let go, the next call makes a new group, over the service that
  // the other group still holds.
  const boost::weak_ptr<ConnectionGroup> gone = first;
  first.reset();
  // Expiring at once shows that the registry holds no strong reference. The map entry for ("Home",
  // 1) is still there, yet the lookup below answers with none.
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(global_.findConnectionGroup(L"Home", 1), nullptr);
  const boost::shared_ptr<ConnectionGroup> again = connect();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->getIndexingService(), otherService->getIndexingService());
  EXPECT_EQ(indexing_.creations(), 1);
}

TEST_F(GlobalObjectGroupsTest, ConcurrentFirstConnectionsMakeOneGroup) {
  const vesk::testing::Watchdog watchdog("concurrent connections");
  // Sized before the threads start, so the elements never move and each thread writes only its own
  // one through the reference it captured.
  std::vector<boost::shared_ptr<ConnectionGroup>> groups(8);
  std::vector<std::thread> connecting;
  for (auto& group : groups) connecting.emplace_back([&] { group = connect(); });
  // The elements may be read only after all the threads have been joined.
  for (auto& thread : connecting) thread.join();
  for (const auto& group : groups) {
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group, groups.front());
  }
  // A second creation would mean that two threads had both found the registry empty, which holding
  // the global lock over lookup and creation rules out.
  EXPECT_EQ(indexing_.creations(), 1);
}

TEST_F(GlobalObjectGroupsTest, ANewIndexingServiceOnlyWhenNoneLives) {
  boost::shared_ptr<ConnectionGroup> group = connect();
  const boost::weak_ptr<FTSIndexingService> service = group->getIndexingService();
  group.reset();
  // The group was the only owner: GlobalObject keeps the service weakly, and the local reference
  // used while connecting ended with that call.
  EXPECT_TRUE(service.expired()) << "the groups own the service";
  group = connect();
  EXPECT_EQ(indexing_.creations(), 2);
  EXPECT_NE(group->getIndexingService(), nullptr);

  // shutdown stops the live service; with none alive it does nothing.
  global_.shutdown();
  EXPECT_EQ(indexing_.live().front()->stops, 1);
  group.reset();
  // With the last group gone the weak reference has expired, so this call has no service to stop
  // and must simply return.
  global_.shutdown();
}

TEST_F(GlobalObjectGroupsTest, FailuresComeBackAsTheirCodesAndRegisterNothing) {
  boost::shared_ptr<ConnectionGroup> group;
  // An invalid configuration: no user for a configuration that does not keep its password.
  EXPECT_EQ(connect({.userName = nullptr}, group), E_INVALIDARG);
  EXPECT_EQ(group, nullptr);
  EXPECT_EQ(global_.getOrCreateConnectionGroup(L"Home", nullptr, group, logger_), E_INVALIDARG);

  indexing_.failWith(E_ACCESSDENIED);
  // This time the service cannot be made, so the failure comes before the creation of a group is
  // even tried.
  EXPECT_EQ(connect({}, group), E_ACCESSDENIED);
  EXPECT_EQ(group, nullptr);
  EXPECT_EQ(global_.findConnectionGroup(L"Home", 1), nullptr);

  indexing_.failWith(S_OK);
  global_.setConnectionGroupFactory({});
  EXPECT_EQ(connect({}, group), E_INVALIDARG) << "no group without a factory";
  global_.setConnectionGroupFactory(factory_);
  // The same configuration now succeeds, which shows that the failed attempts left nothing behind
  // that blocks a later connect.
  EXPECT_EQ(connect({}, group), S_OK);
  EXPECT_NE(group, nullptr);
  // The profile has no common database: its pools cannot be made again, and the failure
  // comes back rather than an S_OK.
  EXPECT_EQ(global_.reinitializeConnectionPools(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(GlobalObjectGroupsTest, WithoutAnIndexingCreatorGroupsRunWithIndexingOff) {
  // The creator is shared by the whole process, so the previous one is kept here to be put back
  // after the checks.
  FTSIndexingService::Creator installed = FTSIndexingService::installCreator({});
  const boost::shared_ptr<ConnectionGroup> group = connect();
  ASSERT_NE(group, nullptr);
  // Having no service is not a failure: createConnectionGroup passes the null pointer on to the
  // group. The weak reference stays empty too, so the shutdown below finds nothing to stop.
  EXPECT_EQ(group->getIndexingService(), nullptr);
  global_.shutdown();
  FTSIndexingService::installCreator(std::move(installed));
}

}  // namespace

namespace {

// Every log file of the test's folders, read whole.
std::string logFiles() {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(vesk::testing::testDir())) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    // Read as binary so that the bytes stay as written, which the search for two-byte characters
    // relies on.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    all += bytes.str();
  }
  return all;
}

TEST_F(GlobalObjectGroupsTest, NoLogLineCarriesAPassword) {
  // Every facility logs at every severity.
  for (const wchar_t* mask : {L"LogWarning", L"LogDebug", L"LogInfo"}) vesk::testing::setProductDword(mask, ~0u);
  const auto logger = boost::make_shared<vesk::testing::DbRecordingLogger>(
      std::vector<int>{logSeverity::debug, logSeverity::warning, logSeverity::info});
  // connect passes `logger_` along, so it is replaced before the first connect. The local pointer
  // keeps the concrete type, whose lines() is needed at the end.
  logger_ = logger;
  boost::shared_ptr<ConnectionGroup> group;
  ASSERT_EQ(connect({.password = L"Pa55-first-word"}, group), S_OK);
  // The group writes its own log while it makes its database and runs.
  ASSERT_EQ(group->createCommonDatabase(DatabaseOperations::kUseTemplate), S_OK);
  group->countClient(0);
  group->activate();
  boost::shared_ptr<ConnectionGroup> same;
  // Here the stored and the offered password are compared and found different, a path where either
  // of them could slip into a message.
  EXPECT_EQ(connect({.password = L"Pa55-other-word"}, same), VESK_W_DIFFERENT_CONFIG_RUNNING);
  const ServerConfigurationGuard remembered = makeConfiguration({.password = L"Pa55-kept-word"});
  EXPECT_EQ(global_.rememberPassword(remembered.record()), S_OK);
  const ServerConfigurationGuard restored = makeConfiguration({.password = nullptr});
  EXPECT_EQ(global_.restorePassword(restored.record()), S_OK);
  EXPECT_EQ(utf::utf16ToWide(restored.record()->password), L"Pa55-kept-word");
  boost::shared_ptr<ConnectionGroup> failed;
  EXPECT_EQ(connect({.userName = nullptr, .password = L"Pa55-refused-word", .serviceNumber = 3}, failed), E_INVALIDARG);
  EXPECT_EQ(global_.reinitializeConnectionPools(), S_OK);
  // The group is closed and its holders let go before the files are read, so that lines logged
  // while it ends are searched as well.
  group->close(0);
  group.reset();
  same.reset();

  const std::string files = logFiles();
  // Without this check the searches below would pass trivially if no log had been written.
  EXPECT_FALSE(files.empty()) << "the logs were written";
  // All four passwords used above begin with the same four characters, so one search covers each
  // of them.
  for (const auto& line : logger->lines()) EXPECT_EQ(line.text.find(L"Pa55"), std::wstring::npos) << line.text;
  EXPECT_EQ(files.find("Pa55"), std::string::npos);
  // Looks for the same start in UTF-16LE, where each ASCII character is followed by a zero byte.
  // The length 4 is given because the string would otherwise end at the first zero.
  EXPECT_EQ(files.find(std::string("P\0a\0", 4)), std::string::npos);
}

}  // namespace
