/*
 * Runs the service connection against a real engine: backup, restore, maintenance tasks, time-outs
 * and refused calls. The fixture makes a source database with a known page size and row count and
 * connects a service, so a test can start a task, await it with Wait or by reading its lines, and
 * then attach the resulting database to look at the effect. The bytes sent to the engine are
 * checked as well, by comparing the last action block with one built by hand. The poll pauses and
 * the parsing of user lists are tested through their free functions, on made-up input.
 */
#include "sqlclient/internals/ServiceImpl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sqlclient/SqlClient.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

using namespace vesk::testing;
namespace Flag = SqlClient::BackupRestoreFlag;

// The service refuses to connect with an empty password, as the misuse test shows, so the fixture
// needs some text here, although the database itself is created with an empty one.
constexpr const char* kPassword = "secret";

// SetUp runs before each test of the fixture, so a test may change, shut down or restore over the
// source database without regard to the others.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = testDatabasePath("source.fdb");
    // The page size of 16384 is what a restore with page size 0 must bring back; the tests that
    // ask for another size use 8192, so the two cases cannot be confused.
    auto database =
        SqlClient::DatabaseFactory("", source, kTestUser, "", "", "UTF8", "PAGE_SIZE 16384 DEFAULT CHARACTER SET UTF8");
    database->Create(3);
    database->Connect();
    auto transaction =
        SqlClient::TransactionFactory(database, SqlClient::AccessMode::Write, SqlClient::IsolationLevel::Concurrency,
                                      SqlClient::LockResolution::Wait, 0);
    transaction->Start();
    SqlClient::StatementFactory(database, transaction)->ExecuteImmediate("CREATE TABLE T (ID INTEGER, S VARCHAR(100))");
    // The table has to be committed before the block below can insert into it. CommitRetain does
    // that and keeps the transaction started, which ExecuteImmediate requires.
    transaction->CommitRetain();
    SqlClient::StatementFactory(database, transaction)
        ->ExecuteImmediate(
            "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 2000) DO BEGIN "
            "INSERT INTO T VALUES (:I, 'row'); I = I + 1; END END");
    transaction->Commit();
    service = SqlClient::ServiceFactory("", kTestUser, kPassword);
    service->Connect();
  }
  // LastActionBlock belongs to the implementation and not to the interface, hence the cast.
  std::string block() {
    return boost::dynamic_pointer_cast<sqlclient_internals::ServiceImpl>(service)->LastActionBlock();
  }
  // Builds a text item as the action block holds it: the item byte, the length in two bytes with
  // the low one first, then the text without a closing zero. "ANN" gives the item, 03 00 and three
  // letters; a text of 300 characters would have the length bytes 2C 01.
  static std::string text(char item, const std::string& value) {
    return std::string(1, item) + static_cast<char>(value.size() & 0xFF) + static_cast<char>(value.size() >> 8) + value;
  }
  // Reads up to the null pointer that marks the end of the task, so calling this also awaits the
  // task, and a failure of the task comes out of it as an exception.
  int lines() {
    int count = 0;
    while (service->WaitLine() != nullptr) ++count;
    return count;
  }
  std::string source;
  SqlClient::IServicePtr service;
};

TEST_F(ServiceTest, BackupAndRestoreKeepTheDatabaseAndItsProperties) {
  // Three settings are changed before the backup, so that finding them in the copy shows they were
  // carried over by the backup and not set by the restore.
  service->SetSweepInterval(source, 1234);
  service->SetSyncWrite(source, false);
  service->SetPageBuffers(source, 300);
  const std::string backup = testDatabasePath("source.fbk");
  const std::string copy = testDatabasePath("copy.fdb");

  service->Backup(source, backup, Flag::Verbose | Flag::NonTransportable);
  // The block ends with the verbose item 6B, the options item 6C and the options as four bytes,
  // low byte first: 20 00 00 00 is 0x20. The length 6 must be given, since a string built from the
  // bare literal would stop at the first zero byte.
  EXPECT_EQ(block(), "\x01" + text(isc_spb_dbname, source) + text(isc_spb_bkp_file, backup) +
                         std::string("\x6b\x6c\x20\x00\x00\x00", 6));
  EXPECT_GT(lines(), 10);
  ASSERT_TRUE(std::filesystem::exists(backup));

  service->Restore(backup, copy, 0, Flag::Verbose | Flag::Replace);
  // A page size of 0 puts no page size item into the block. The options 00 10 00 00 read 0x1000,
  // the replace option.
  EXPECT_EQ(block(), "\x02" + text(isc_spb_bkp_file, backup) + text(isc_spb_dbname, copy) +
                         std::string("\x6b\x6c\x00\x10\x00\x00", 6));
  EXPECT_GT(lines(), 10);

  // The carried-image path: no output, replace, wait for the end.
  service->Restore(backup, copy, 0, Flag::Replace);
  // Restore returns once the task has started, so the copy must not be attached before this wait
  // has ended.
  service->Wait();

  auto restored = attachDatabase(copy);
  int pageSize = 0, sweep = 0, buffers = 0;
  // Starts as true, the opposite of the expected value, so the check below fails if Info leaves it
  // untouched.
  bool forcedWrites = true;
  restored->Info(nullptr, nullptr, &pageSize, nullptr, &buffers, &sweep, &forcedWrites, nullptr, nullptr);
  EXPECT_EQ(pageSize, 16384);
  EXPECT_EQ(sweep, 1234);
  EXPECT_EQ(buffers, 300);
  EXPECT_FALSE(forcedWrites);
  auto transaction =
      SqlClient::TransactionFactory(restored, SqlClient::AccessMode::Read, SqlClient::IsolationLevel::Concurrency,
                                    SqlClient::LockResolution::Wait, 0);
  transaction->Start();
  auto count = SqlClient::StatementFactory(restored, transaction, "SELECT COUNT(*) FROM T");
  count->Execute();
  ASSERT_TRUE(count->Fetch());
  std::int32_t rows = 0;
  count->Get(1, rows);
  EXPECT_EQ(rows, 2000);
}

TEST_F(ServiceTest, ARestoredDatabaseIsPrivateWhileTheRestoreRuns) {
  const std::string backup = testDatabasePath("private.fbk");
  service->Backup(source, backup, 0);
  service->Wait();
  // The two flag values cover both ways of awaiting a restore: a silent one is polled by Wait, a
  // verbose one is read line by line.
  for (const int flags : {0, static_cast<int>(Flag::Verbose)}) {
    const std::string copy = testDatabasePath(("private" + std::to_string(flags) + ".fdb").c_str());
    // Watches the file's mode until the restore has been awaited.
    std::atomic<bool> done{false};
    // A plain bool is enough here: the watcher thread alone writes it, and it is read after the
    // join. The flag done is used by both threads at once and has to be atomic.
    bool privateBeforeTheEnd = false;
    std::thread watcher([&] {
      while (!done) {
        struct stat info {};
        // The mask 0777 drops the file type bits of st_mode, leaving the permissions. Until the
        // engine has created the file, stat fails and the round is skipped.
        if (::stat(copy.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600) privateBeforeTheEnd = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    service->Restore(backup, copy, 0, flags | Flag::Replace);
    if (flags == 0)
      service->Wait();
    else
      lines();
    done = true;
    watcher.join();
    EXPECT_TRUE(privateBeforeTheEnd) << flags;
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(ServiceTest, RestoreOverAnExistingFileNeedsReplace) {
  const std::string backup = testDatabasePath("source.fbk");
  service->Backup(source, backup, 0);
  EXPECT_EQ(block(), "\x01" + text(isc_spb_dbname, source) + text(isc_spb_bkp_file, backup));
  service->Wait();
  // The refusal may come from starting the task or from awaiting it, so both calls stand in the
  // checked block.
  EXPECT_THROW(
      {
        service->Restore(backup, source, 0, 0);
        service->Wait();
      },
      SqlClient::SQLException);
  // Without Replace the options are 00 20 00 00, that is 0x2000: create a new database, which must
  // not exist yet.
  EXPECT_TRUE(block().ends_with(std::string("\x6c\x00\x20\x00\x00", 5)));
  EXPECT_TRUE(service->Connected());
  service->Restore(backup, testDatabasePath("other.fdb"), 8192, 0);
  // The page size item 0A comes before the options: 00 20 00 00 is 0x2000, the 8192 asked for. The
  // options after 6C happen to have the same value.
  EXPECT_TRUE(block().ends_with(std::string("\x0a\x00\x20\x00\x00\x6c\x00\x20\x00\x00", 10)));
  service->Wait();
  int pageSize = 0;
  attachDatabase(testDatabasePath("other.fdb"))
      ->Info(nullptr, nullptr, &pageSize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(pageSize, 8192);
}

// The engine ends the restore of a backup file cut short with a clean status: a verbose
// restore tells it by its missing closing line, whether awaited or read line by line.
TEST_F(ServiceTest, AVerboseRestoreOfABackupCutShortFails) {
  const std::string backup = testDatabasePath("whole.fbk");
  service->Backup(source, backup, 0);
  service->Wait();
  // Half of the file still begins as a proper backup, so the restore starts and runs out of input
  // on its way.
  std::filesystem::resize_file(backup, std::filesystem::file_size(backup) / 2);
  for (const bool byLine : {false, true}) {
    const std::string copy = testDatabasePath(byLine ? "cut-lines.fdb" : "cut.fdb");
    service->Restore(backup, copy, 0, Flag::Verbose);
    // Both branches of a conditional expression must agree in type, so the count from lines() is
    // cast to void to match Wait.
    EXPECT_TRUE(failedWith(failureOf([&] { byLine ? static_cast<void>(lines()) : service->Wait(); }),
                           byLine ? "ServiceImpl::WaitLine" : "ServiceImpl::Wait",
                           "The restore ended before the end of its backup: the backup file is incomplete."))
        << byLine;
  }
  // A whole backup restores, and the next task of the connection starts clean.
  service->Backup(source, backup, 0);
  service->Wait();
  service->Restore(backup, testDatabasePath("whole.fdb"), 0, Flag::Verbose);
  EXPECT_NO_THROW(service->Wait());
}

TEST_F(ServiceTest, WaitsGiveUpAtTheirTimeOut) {
  service->Backup(source, testDatabasePath("slow.fbk"), Flag::Verbose);
  // A time-out of 0 ms expires while the backup just started is still running. It ends the waiting
  // and not the task, which is why a second Wait can follow.
  EXPECT_TRUE(failedWith(failureOf([&] { service->Wait(std::chrono::milliseconds(0)); }), "ServiceImpl::Wait",
                         "The service task did not end within 0 ms."));
  service->Wait();  // the task itself goes on and ends
  EXPECT_TRUE(std::filesystem::exists(testDatabasePath("slow.fbk")));
}

// A task's end is noticed within 5 ms: the pauses between the questions stop growing there.
TEST(ServicePollTest, PausesGrowFromOneToFiveMilliseconds) {
  std::vector<long> pauses;
  // Six values are collected, starting at 1 ms: 1, 2 and 4 double, the next would be 8 and is held
  // at 5, and 5 then stays 5.
  for (auto pause = std::chrono::milliseconds(1); pauses.size() < 6; pause = sqlclient_internals::NextPollPause(pause))
    pauses.push_back(static_cast<long>(pause.count()));
  EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 5, 5, 5}));
}

TEST_F(ServiceTest, MaintenanceTasksRunToTheirEnd) {
  std::string version;
  service->GetVersion(version);
  EXPECT_FALSE(version.empty());
  service->Sweep(source);
  service->Repair(source, SqlClient::RepairFlag::rpValidateFull | SqlClient::RepairFlag::rpMendRecords);
  EXPECT_EQ(block(), "\x03" + text(isc_spb_dbname, source) + std::string("\x6c\x81\x00\x00\x00", 5));
  service->SetReadOnly(source, true);
  bool readOnly = false;
  // The attachment is held by a temporary pointer alone, because the engine needs the database for
  // itself when the access mode is changed back below.
  attachDatabase(source)->Info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &readOnly);
  EXPECT_TRUE(readOnly);
  service->SetReadOnly(source, false);
  service->Shutdown(source, SqlClient::ShutdownMode::Force, 0);
  // The shutdown item 07 is followed by the seconds as four bytes, here 0. Restart sends the
  // options item instead, with 00 02 00 00, that is 0x200, for online.
  EXPECT_EQ(block(), "\x08" + text(isc_spb_dbname, source) + std::string("\x07\x00\x00\x00\x00", 5));
  service->Restart(source);
  EXPECT_EQ(block(), "\x08" + text(isc_spb_dbname, source) + std::string("\x6c\x00\x02\x00\x00", 5));
  EXPECT_TRUE(attachDatabase(source)->Connected());
  // Another mode sends the database alone, which the engine refuses.
  EXPECT_TRUE(failedWith(failureOf([&] { service->Shutdown(source, static_cast<SqlClient::ShutdownMode>(3), 0); }),
                         "Service::Shutdown", "isc_service_start failed"));
  // The block is recorded even though the engine refused the task; it ends after the database
  // name, with no shutdown item.
  EXPECT_EQ(block(), "\x08" + text(isc_spb_dbname, source));
}

TEST_F(ServiceTest, MisuseIsRefusedBeforeTheEngine) {
  // Stays unconnected, so its calls with otherwise valid arguments can fail on the connection
  // check alone.
  auto idle = SqlClient::ServiceFactory("", kTestUser, kPassword);
  SqlClient::User user;
  std::string version;
  struct Case {
    std::function<void()> action;
    const char* context;
    const char* message;
  };
  const Case cases[] = {
      {[&] { SqlClient::ServiceFactory("", "", kPassword)->Connect(); }, "Service::Connect", "Unspecified user name."},
      {[&] { SqlClient::ServiceFactory("", kTestUser, "")->Connect(); }, "Service::Connect",
       "Unspecified user password."},
      {[&] { idle->GetVersion(version); }, "Service::GetVersion", "Service is not connected."},
      {[&] { idle->Backup(source, "x.fbk", 0); }, "Service::Backup", "Service is not connected."},
      {[&] { service->Backup("", "x.fbk", 0); }, "Service::Backup", "Main database file must be specified."},
      {[&] { service->Backup(source, "", 0); }, "Service::Backup", "Backup file must be specified."},
      {[&] { service->Restore("", source, 0, 0); }, "Service::Restore", "Backup file must be specified."},
      {[&] { service->Restore("x.fbk", "", 0, 0); }, "Service::Restore", "Main database file must be specified."},
      {[&] { service->Repair(source, SqlClient::RepairFlag::rpCheckDb); }, "Service::Repair",
       "One of rpMendRecords, rpValidatePages, rpValidateFull is required."},
      {[&] { service->Sweep(""); }, "Service::Sweep", "Main database file must be specified."},
      {[&] { service->AddUser(user); }, "Service::AddUser", "Username required."},
      {[&] {
         // The cases run in order and share one user: the case before needs the name still empty,
         // this one fills it in to get as far as the password check.
         user.username = "someone";
         service->AddUser(user);
       },
       "Service::AddUser", "Password required."},
      {[&] { service->RemoveUser(""); }, "Service::RemoveUser", "Username required."},
  };
  for (const Case& c : cases) EXPECT_TRUE(failedWith(failureOf(c.action), c.context, c.message)) << failureOf(c.action);
  // Disconnecting a service that was never connected must not throw.
  idle->Disconnect();
  service->Connect();
  service->Disconnect();
  EXPECT_FALSE(service->Connected());
}

TEST_F(ServiceTest, UserListsAreReadWithinTheirBuffer) {
  using sqlclient_internals::ParseUsers;
  // The first three bytes are a header that the parser skips. A user name item opens a record, so
  // this answer holds ANN, a record with an empty name, which is dropped, and BOB. The numbers
  // have no length: item 05 with 07 00 00 00 is user id 7. The closing 01 is the end item.
  const std::string answer = std::string("\x44\x00\x00", 3) + text(isc_spb_sec_username, "ANN") +
                             text(isc_spb_sec_firstname, "Ann") + std::string("\x05\x07\x00\x00\x00", 5) +
                             text(isc_spb_sec_lastname, "nameless") + text(isc_spb_sec_username, "") +
                             text(isc_spb_sec_username, "BOB") + std::string("\x06\x02\x00\x00\x00\x01", 6);
  const auto users = ParseUsers(answer.data(), static_cast<int>(answer.size()));
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].username, "ANN");
  EXPECT_EQ(users[0].firstname, "Ann");
  EXPECT_EQ(users[0].userid, 7u);
  EXPECT_EQ(users[1].username, "BOB");
  EXPECT_EQ(users[1].groupid, 2u);
  // A text running past the end of the buffer ends the walk.
  const std::string cut = std::string("\x44\x00\x00", 3) + text(isc_spb_sec_username, "CY") + "\x0a\xff\x00ab";
  // The last item claims more bytes than the buffer holds. The record begun before it is kept,
  // with its first name left empty.
  const auto partial = ParseUsers(cut.data(), static_cast<int>(cut.size()));
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].username, "CY");
  EXPECT_TRUE(partial[0].firstname.empty());
}

}  // namespace
