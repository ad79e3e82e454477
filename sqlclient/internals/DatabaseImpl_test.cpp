/*
 * Runs database objects from the client layer's factories against a real engine, and feeds literal
 * input straight to the parsing helpers in sqlclient_internals. A database goes through Create,
 * which leaves it detached, then Connect, the information calls, and finally Drop or the release
 * of its pointer. Refused operations are run through failureOf and matched by failedWith on both
 * context and message, so changing either text breaks these tests. The last two tests check what
 * is left of linked transactions and blobs once their database has been inactivated or released.
 */
#include "sqlclient/internals/DatabaseImpl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "sqlclient/AttachedFiles.h"
#include "sqlclient/Exception.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IBlob.h"
#include "sqlclient/internals/CreateParameters.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

using namespace vesk::testing;

TEST(DatabaseTest, CreatesAttachesInformsAndDrops) {
  useEngineRoot();
  // A name with an apostrophe and blanks must reach the engine as one quoted file name.
  const std::string path = testDatabasePath("it's a db.fdb");
  auto database =
      SqlClient::DatabaseFactory("", path, kTestUser, "", "", "UTF8", "PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8");
  // The name must come back unquoted, exactly as given; quoting belongs to the statement sent to
  // the engine.
  EXPECT_STREQ(database->DatabaseName(), path.c_str());
  EXPECT_STREQ(database->CreateParams(), "PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8");
  database->Create(3);
  EXPECT_FALSE(database->Connected());
  ASSERT_TRUE(std::filesystem::exists(path));
  // Masking with perms::all (0777) leaves the nine access bits, which must be exactly 0600: the
  // group and others get no access to a new database file.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Create must not leave an attachment behind, so the file counts as free until Connect.
  EXPECT_FALSE(SqlClient::IsDatabaseFileAttached(path));

  database->Connect();
  // A second Connect on a connected database is accepted without effect, unlike Create, which is
  // refused in that state.
  database->Connect();
  EXPECT_TRUE(database->Connected());
  EXPECT_TRUE(SqlClient::IsDatabaseFileAttached(path));
  EXPECT_EQ(database->Dialect(), 3);

  // For the outputs checked below, each start value is one that would fail its check, so an output
  // that Info forgets to write shows up. For example, readOnly starts true and must end false, and
  // sweep starts at -1 and must become 20000.
  int ods = 0, minor = -1, pageSize = 0, pages = 0, buffers = 0, sweep = -1;
  bool forcedWrites = false, reserve = false, readOnly = true;
  database->Info(&ods, &minor, &pageSize, &pages, &buffers, &sweep, &forcedWrites, &reserve, &readOnly);
  EXPECT_EQ(ods, 12);
  EXPECT_EQ(pageSize, 8192);
  EXPECT_GT(pages, 0);
  EXPECT_GT(buffers, 0);
  EXPECT_EQ(sweep, 20000);
  EXPECT_TRUE(forcedWrites);
  EXPECT_TRUE(reserve);
  EXPECT_FALSE(readOnly);
  // Every output is optional: a call that asks for nothing must still succeed without writing
  // through a null pointer.
  database->Info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

  int oldest = 0, next = 0, fetches = 0, memory = 0, inserts = -1;
  // Skipping the two middle outputs must not shift the others: the last argument still receives
  // the next transaction number, which can't be below the oldest.
  database->TransactionInfo(&oldest, nullptr, nullptr, &next);
  EXPECT_GE(next, oldest);
  database->Statistics(&fetches, nullptr, nullptr, nullptr, &memory);
  EXPECT_GT(fetches, 0);
  EXPECT_GT(memory, 0);
  // A new database may have no inserts to report, so zero is accepted; the start value of -1
  // proves that the count was written.
  database->Counts(&inserts, nullptr, nullptr, nullptr, nullptr);
  EXPECT_GE(inserts, 0);
  std::map<int, SqlClient::TableChangeCounts> counts;
  // Only success is required here, since the tables that appear in the map depend on the engine's
  // activity.
  database->DetailedCounts(counts);

  // The entry put in beforehand must vanish: Users replaces the content of the vector and doesn't
  // append to it. One attachment gives one name.
  std::vector<std::string> users{"stale"};
  database->Users(users);
  EXPECT_EQ(users, std::vector<std::string>{kTestUser});

  // Drop works on the connected database and ends both the attachment and the file, so no
  // Disconnect is needed first.
  database->Drop();
  EXPECT_FALSE(database->Connected());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(SqlClient::IsDatabaseFileAttached(path));
}

TEST(DatabaseTest, MisuseIsRefusedWithTheOperationsTexts) {
  const std::string path = testDatabasePath("misuse.fdb");
  auto connected = createDatabase(path);
  // This file is never created, which lets the same object serve the "not connected" cases and the
  // failing attach at the end of the table.
  auto idle = SqlClient::DatabaseFactory("", testDatabasePath("idle.fdb"), kTestUser, "", "", "", "");
  auto unnamed = SqlClient::DatabaseFactory("", "", kTestUser, "", "", "", "");
  std::vector<std::string> names;
  struct Case {
    std::function<void()> action;
    const char* context;
    const char* message;
  };
  // The cases run in order on shared objects, so a refused action must leave its object unchanged.
  // If Create(2) made the file, for instance, the last case would attach to it and no longer fail.
  const Case cases[] = {
      {[&] { connected->Create(3); }, "Database::Create", "Database is already connected."},
      {[&] { idle->Create(2); }, "Database::Create", "Only dialects 1 and 3 are supported."},
      {[&] { unnamed->Create(3); }, "Database::Create", "Unspecified database name."},
      {[&] { unnamed->Connect(); }, "Database::Connect", "Unspecified database name."},
      {[&] { idle->Drop(); }, "Database::Drop", "Database must be connected."},
      {[&] { idle->Info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
       "Database::Info", "Database is not connected."},
      {[&] { idle->Users(names); }, "Database::Users", "Database is not connected."},
      {[&] { idle->Connect(); }, "Database::Connect", "isc_attach_database failed"},
  };
  // The streamed failureOf runs the action a second time, but only when the check has failed, to
  // print the text that was really produced.
  for (const Case& c : cases) EXPECT_TRUE(failedWith(failureOf(c.action), c.context, c.message)) << failureOf(c.action);
  // Disconnect on a database that isn't connected is quietly accepted, whereas Drop in the same
  // state is refused.
  idle->Disconnect();
  EXPECT_FALSE(idle->Connected());
  EXPECT_FALSE(std::filesystem::exists(testDatabasePath("idle.fdb")));
}

TEST(DatabaseTest, CreateParametersAreLimitedToTheCreateClauses) {
  // Keywords match in either case, the equals sign is optional, a character set name may be
  // quoted, and an empty string is valid.
  for (const char* allowed : {"PAGE_SIZE 8192", "page_size = 16384 DEFAULT CHARACTER SET UTF8 COLLATION UNICODE",
                              "LENGTH 100 PAGES", "SET NAMES 'UTF8' DEFAULT CHARACTER SET NONE", ""})
    EXPECT_TRUE(sqlclient_internals::AreCreateParametersAllowed(allowed)) << allowed;
  // Refused are clauses that name files or users, a second statement after a semicolon, both
  // comment styles, a doubled apostrophe inside a quoted name, and a clause without its value.
  for (const char* refused :
       {"FILE '/tmp/secondary.fdb'", "DIFFERENCE FILE 'x'", "PAGE_SIZE 8192; DROP DATABASE", "USER 'SYSDBA'",
        "PAGE_SIZE 4096 -- note", "SET NAMES 'UT'' F8'", "PAGE_SIZE", "DEFAULT CHARACTER SET /* x */ UTF8"})
    EXPECT_FALSE(sqlclient_internals::AreCreateParametersAllowed(refused)) << refused;

  const std::string path = testDatabasePath("secondary.fdb");
  auto database = SqlClient::DatabaseFactory("", path, kTestUser, "", "", "", "FILE '/tmp/elsewhere.fdb'");
  // Create must apply the same check before it reaches the engine, hence no file may exist
  // afterwards.
  EXPECT_TRUE(
      failedWith(failureOf([&] { database->Create(3); }), "Database::Create", "Unsupported create parameters."));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Each apostrophe inside is doubled and the whole is quoted: the four characters of the input
  // become seven.
  EXPECT_EQ(sqlclient_internals::SqlStringLiteral("it's"), "'it''s'");
}

TEST(DatabaseTest, UserNamesAreReadWithinTheBuffer) {
  using sqlclient_internals::ParseUserNames;
  // The explicit size keeps the zero bytes, at the first of which the pointer-only constructor
  // would stop. The literals are split because a hex escape takes in all hex digits that follow:
  // "\x03ABC" would be read as one escape.
  const std::string two(
      "\x35\x04\x00\x03"
      "ABC"
      "\x35\x02\x00\x01"
      "D"
      "\x35\x01\x00\x00"
      "\x01",
      18);
  EXPECT_EQ(ParseUserNames(two.data(), static_cast<int>(two.size())), (std::vector<std::string>{"ABC", "D"}));
  // Two bytes leave no room for a record, so the result is empty and nothing past the buffer may
  // be read.
  EXPECT_TRUE(ParseUserNames("\x01\x35", 2).empty());
  // A name length that runs past the end of the buffer ends the walk.
  const std::string cut(
      "\x35\x04\x00\x03"
      "ABC"
      "\x35\xff\x00\xff"
      "EF",
      13);
  // Names read before the damaged record are kept.
  EXPECT_EQ(ParseUserNames(cut.data(), static_cast<int>(cut.size())), std::vector<std::string>{"ABC"});
}

TEST(DatabaseTest, InactivateCutsLinksAndKeepsTheAttachment) {
  auto database = createDatabase(testDatabasePath("inactivate.fdb"));
  auto transaction =
      SqlClient::TransactionFactory(database, SqlClient::AccessMode::Write, SqlClient::IsolationLevel::Concurrency,
                                    SqlClient::LockResolution::Wait, 0);
  auto blob = SqlClient::BlobFactory(database, transaction);
  transaction->Start();
  // The link counts aren't reached through the public pointer, so the test casts to the
  // implementation.
  auto impl = boost::dynamic_pointer_cast<sqlclient_internals::DatabaseImpl>(database);
  EXPECT_EQ(impl->TransactionCount(), 1u);
  EXPECT_EQ(impl->BlobCount(), 1u);

  // Inactivate ends the started transaction and empties both link lists, but the database stays
  // connected.
  database->Inactivate();
  EXPECT_TRUE(database->Connected());
  EXPECT_EQ(impl->TransactionCount(), 0u);
  EXPECT_EQ(impl->BlobCount(), 0u);
  EXPECT_FALSE(transaction->Started());
  // The caller still owns the blob and the transaction; using them now gives a described failure,
  // not access to a database they no longer have.
  EXPECT_TRUE(failedWith(failureOf([&] { blob->DatabasePtr(); }), "Blob::DatabasePtr", "No Database is attached."));
  EXPECT_TRUE(failedWith(failureOf([&] { transaction->Start(); }), "Transaction::Start", "No Database is attached."));
}

TEST(DatabaseTest, ReleasingTheDatabaseDisconnectsAndLeavesLinkedObjectsFailingCleanly) {
  const std::string path = testDatabasePath("released.fdb");
  auto database = createDatabase(path);
  auto transaction =
      SqlClient::TransactionFactory(database, SqlClient::AccessMode::Write, SqlClient::IsolationLevel::Concurrency,
                                    SqlClient::LockResolution::Wait, 0);
  transaction->Start();
  // The transaction must not keep the database alive: dropping this pointer is enough to detach
  // the file, even though a transaction is still started.
  database.reset();
  EXPECT_FALSE(SqlClient::IsDatabaseFileAttached(path));
  EXPECT_FALSE(transaction->Started());
  EXPECT_TRUE(failedWith(failureOf([&] { transaction->Start(); }), "Transaction::Start", "No Database is attached."));
}

}  // namespace
