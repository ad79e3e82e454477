// The crash tests' reading of the engine's validation: a record number that the
// validation names is found by its db key while its row is visible, and not once the
// row's delete is committed.

#include "dbserver/db/testing/StoreDatabase.h"
#include "dbserver/server/testing/BackendCrashTesting.h"

#include <gtest/gtest.h>

namespace {

using vesk::testing::connectStore;
using vesk::testing::startTransaction;
using vesk::testing::storeDatabase;
using vesk::testing::crash::hasVisibleRecord;

void run(const SqlClient::IDatabasePtr& database, const std::string& statement) {
  auto transaction = startTransaction(database);
  SqlClient::StatementFactory(database, transaction, statement)->Execute();
  transaction->Commit();
}

TEST(CrashValidation, ARecordNumberFindsItsRowUntilTheRowsDeleteIsCommitted) {
  const std::string path = storeDatabase("probe.fdb");
  auto database = connectStore(path);
  run(database, "create table CRASH_PROBE (A integer)");
  // The first rows of an empty table take the first lines of its first data page.
  run(database, "insert into CRASH_PROBE values (1)");
  run(database, "insert into CRASH_PROBE values (2)");
  std::int64_t relation = 0;
  {
    auto transaction = startTransaction(database);
    auto rows = SqlClient::StatementFactory(
        database, transaction, "select RDB$RELATION_ID from RDB$RELATIONS where RDB$RELATION_NAME = 'CRASH_PROBE'");
    rows->Execute();
    ASSERT_TRUE(rows->Fetch());
    rows->Get(1, relation);
    transaction->Commit();
  }
  const auto table = static_cast<unsigned>(relation);
  EXPECT_TRUE(hasVisibleRecord(path, table, "CRASH_PROBE", 0));
  EXPECT_TRUE(hasVisibleRecord(path, table, "CRASH_PROBE", 1));
  EXPECT_FALSE(hasVisibleRecord(path, table, "CRASH_PROBE", 2));
  EXPECT_FALSE(hasVisibleRecord(path, table + 1, "CRASH_PROBE", 0)) << "the key names its relation";
  run(database, "delete from CRASH_PROBE where A = 1");
  EXPECT_FALSE(hasVisibleRecord(path, table, "CRASH_PROBE", 0));
  EXPECT_TRUE(hasVisibleRecord(path, table, "CRASH_PROBE", 1));
  EXPECT_TRUE(hasVisibleRecord(path, table, "bad name", 0)) << "a name it cannot quote is taken for a visible row";
  database->Disconnect();
}

}  // namespace
