/*
 * Exercises how the engine's client library is searched for, loaded, bound and shut down. Several
 * tests load into a GDS object of their own, so a failed or racing load leaves the process-wide
 * library as it was; the others go through GDS::Init() and GDS::Call(). Two tests depend on the
 * state of a whole process, one before any load and one at exit, and therefore run their bodies in
 * a child process as death tests. The smoke test then drives a few bound entry points directly
 * against a database file.
 */
#include "sqlclient/internals/GDS.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/testing/WaitBound.h"
#include "sqlclient/ClientLibrary.h"
#include "sqlclient/SqlClient.h"
#include "sqlclient/internals/EngineStatus.h"
#include "sqlclient/internals/Exceptions.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

// Holders destroyed at process exit, after everything registered once main has run.
SqlClient::IDatabasePtr lateDatabase;
// Objects of one file at namespace scope are destroyed in reverse order of declaration: the
// service goes first, then the blob, the statement, the transaction and at last the database.
SqlClient::ITransactionPtr lateTransaction;
SqlClient::IStatementPtr lateStatement;
SqlClient::IBlobPtr lateBlob;
SqlClient::IServicePtr lateService;

using sqlclient_internals::EngineStatus;
using sqlclient_internals::GDS;

TEST(ClientLibraryTest, SearchOrderKeepsAbsoluteFoldersAndEndsWithTheSystemPath) {
  struct Case {
    std::string paths;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", {"libfbclient.so.2"}},
      {"/a;;/b/",
       {"/a/lib/libfbclient.so.2", "/a/libfbclient.so.2", "/b/lib/libfbclient.so.2", "/b/libfbclient.so.2",
        "libfbclient.so.2"}},
      // A relative entry would be looked up from the current directory: never tried.
      {"firebird;./x;/c", {"/c/lib/libfbclient.so.2", "/c/libfbclient.so.2", "libfbclient.so.2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(GDS::Candidates(c.paths), c.expected) << c.paths;
}

TEST(ClientLibraryTest, NoLoadableCandidateFailsAndLeavesTheLibraryUnloaded) {
  GDS library;
  try {
    library.Load({"/nonexistent/lib/libfbclient.so.2", "/nonexistent/libfbclient.so.2"});
    // FAIL records the failure and returns from the test; the handler below sees just what Load()
    // throws.
    FAIL() << "loaded";
  } catch (const SqlClient::LogicException& error) {
    EXPECT_STREQ(error.Origin(), "GDS::Init()");
    EXPECT_STREQ(error.what(),
                 "*** SqlClient::LogicException ***\nContext: GDS::Init()\n"
                 "Message: Can't find or load FBCLIENT.DLL or GDS32.DLL\n\n");
  }
  EXPECT_FALSE(library.Initialized());
}

// The stub opens but lacks the last name of the required table. Binding follows the table's order,
// so an error naming isc_service_query also shows that the names before it were found.
TEST(ClientLibraryTest, LibraryWithoutAnEntryPointFailsEveryAttempt) {
  const std::string stub = std::string(VESK_STUB_CLIENT_DIR) + "/libfbclient.so.2";
  // Without the stub file the load would go on to the system's own client library, and the test
  // would be measuring something else.
  ASSERT_TRUE(std::filesystem::exists(stub));
  GDS library;
  // The second round shows that a failed bind is not remembered as done: Load() tries again and
  // fails in the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      library.Load(GDS::Candidates(VESK_STUB_CLIENT_DIR));
      FAIL() << "bound a library without isc_service_query";
    } catch (const SqlClient::LogicException& error) {
      EXPECT_STREQ(error.what(),
                   "*** SqlClient::LogicException ***\nContext: GDS::Init()\n"
                   "Message: Entry-point isc_service_query not found\n\n");
    }
    EXPECT_FALSE(library.Initialized());
    // The path is set although binding failed, so LoadedFrom() alone is no sign of a usable
    // library; Initialized() is.
    EXPECT_EQ(library.LoadedFrom(), stub);
  }
}

// Eight threads race for the first load of one object. Each must come back with the table
// complete, whether it did the loading or waited for the thread that did.
TEST(ClientLibraryTest, ConcurrentFirstLoadsBindOnce) {
  const std::string root = vesk::testing::useEngineRoot();
  GDS library;
  std::vector<std::future<bool>> loads;
  // The async policy forces a thread per load; the default policy could defer the calls and run
  // them one after another in get().
  for (int i = 0; i < 8; ++i)
    loads.push_back(std::async(std::launch::async, [&] {
      library.Load(GDS::Candidates(root));
      // These are the last names of the required and of the extra table, so a thread let through
      // in the middle of binding would be likely to see a null here.
      return library.isc_service_query != nullptr && library.fb_shutdown != nullptr;
    }));
  for (auto& load : loads) {
    ASSERT_EQ(load.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
    EXPECT_TRUE(load.get());
  }
  EXPECT_EQ(library.LoadedFrom(), root + "/lib/libfbclient.so.2");
}

TEST(ClientLibraryTest, CallBeforeTheFirstLoadFails) {
  // A fresh process, where nothing has loaded the library yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code tells the outcomes apart: 0 for the expected message, 2 for another
  // message, 1 when Call() did not throw. The empty pattern accepts whatever is on stderr.
  EXPECT_EXIT(
      {
        try {
          GDS::Call();
        } catch (const SqlClient::LogicException& error) {
          std::exit(std::string(error.what()) ==
                            "*** SqlClient::LogicException ***\nContext: GDS::Call()\nMessage: GDS not initialized.\n\n"
                        ? 0
                        : 2);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The lowest byte is ignored, so 0x020600FF still matches 0x02060000, while a change in the third
// byte (0x02060100) or in the top one (0x03060000) does not.
TEST(ClientLibraryTest, VersionCheckComparesTheUpperThreeBytes) {
  EXPECT_TRUE(SqlClient::CheckVersion(0x02060000));
  EXPECT_TRUE(SqlClient::CheckVersion(0x020600FF));
  EXPECT_FALSE(SqlClient::CheckVersion(0x02060100));
  EXPECT_FALSE(SqlClient::CheckVersion(0x03060000));
}

// The engine root works: a database file is created, attached and dropped embedded.
TEST(ClientLibraryTest, EngineRootServesAnEmbeddedDatabase) {
  vesk::testing::useEngineRoot();
  GDS::Init();
  const GDS& gds = GDS::Call();
  const std::string file = (vesk::testing::testDir() / "smoke.fdb").string();

  EngineStatus status;
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  const std::string create = "CREATE DATABASE '" + file + "' USER 'QXVJ' DEFAULT CHARACTER SET UTF8";
  // CREATE DATABASE runs without an attachment or a transaction, so both handles go in as 0 and db
  // comes back attached. Length 0 means the statement is null-terminated; 3 is the SQL dialect.
  gds.isc_dsql_execute_immediate(status.Vector(), &db, &tr, 0, create.c_str(), 3, nullptr);
  ASSERT_FALSE(status.Failed()) << status.Text();
  // Detaching sets db back to 0, which the attach below needs: the engine refuses to attach into a
  // handle that is in use.
  gds.isc_detach_database(status.Vector(), &db);
  ASSERT_TRUE(std::filesystem::exists(file));

  // Version byte, item, length 4 and the four characters without a terminator: 7 bytes, which
  // sizeof passes on as the block's length.
  const char dpb[] = {isc_dpb_version1, isc_dpb_user_name, 4, 'Q', 'X', 'V', 'J'};
  status.Reset();
  gds.isc_attach_database(status.Vector(), 0, file.c_str(), &db, sizeof dpb, dpb);
  ASSERT_FALSE(status.Failed()) << status.Text();
  gds.isc_drop_database(status.Vector(), &db);
  ASSERT_FALSE(status.Failed()) << status.Text();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Engine objects released after the engine's shutdown at exit (held at namespace scope)
// make no engine call, and the process ends normally.
TEST(ClientLibraryTest, ObjectsReleasedAfterTheExitHandlersEndCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child has to exit with 0 and also print the notice about a late release. The notice proves
  // that the objects really outlived the engine's shutdown; a clean exit alone would not show
  // that.
  EXPECT_EXIT(
      {
        lateDatabase = vesk::testing::createDatabase(vesk::testing::testDatabasePath("late.fdb"));
        lateTransaction =
            SqlClient::TransactionFactory(lateDatabase, SqlClient::AccessMode::Write,
                                          SqlClient::IsolationLevel::Concurrency, SqlClient::LockResolution::Wait, 0);
        lateTransaction->Start();
        lateStatement = SqlClient::StatementFactory(lateDatabase, lateTransaction, "SELECT 1 FROM RDB$DATABASE");
        lateStatement->Execute();
        lateBlob = SqlClient::BlobFactory(lateDatabase, lateTransaction);
        lateBlob->Create(0);
        lateBlob->Write("late", 4);
        lateService = SqlClient::ServiceFactory("", vesk::testing::kTestUser, vesk::testing::kTestUser);
        lateService->Connect();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "released after the engine shut down at exit");
}

}  // namespace
