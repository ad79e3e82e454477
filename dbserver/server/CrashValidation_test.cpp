// The crash tests' reading of the engine's validation: a record number that the
// validation names is found by its db key while its row is visible, and not once the
// row's delete is committed; a left sibling pointer passes only as the second half of an
// interrupted split.

#include "dbserver/db/testing/StoreDatabase.h"
#include "dbserver/server/testing/BackendCrashTesting.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vesk::testing::connectStore;
using vesk::testing::startTransaction;
using vesk::testing::storeDatabase;
using vesk::testing::crash::hasVisibleRecord;
using vesk::testing::crash::leftPointersFollowMissedNodes;
using vesk::testing::crash::SplitReport;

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

TEST(CrashValidation, ALeftSiblingPointerPassesOnlyAfterANodeItsParentMisses) {
  // relation 130, index 1, parent page 400 at level 1: the miss at offset 60
  const SplitReport miss{130, 1, 400, 1, 60};
  struct Case {
    const char* name;
    std::vector<SplitReport> missed;
    std::vector<SplitReport> pointers;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"a miss alone", {miss}, {}, true},
      {"a pointer after the miss", {miss}, {{130, 1, 400, 1, 84}}, true},
      {"a pointer alone", {}, {{130, 1, 400, 1, 84}}, false},
      {"a pointer before the miss", {miss}, {{130, 1, 400, 1, 40}}, false},
      {"a pointer on another page", {miss}, {{130, 1, 401, 1, 84}}, false},
      {"a pointer on another level", {miss}, {{130, 1, 400, 2, 84}}, false},
      {"a pointer of another index", {miss}, {{130, 2, 400, 1, 84}}, false},
      {"a pointer of another relation", {miss}, {{131, 1, 400, 1, 84}}, false},
      {"two pointers after one miss", {miss}, {{130, 1, 400, 1, 84}, {130, 1, 400, 1, 120}}, false},
      {"two splits on one page", {miss, {130, 1, 400, 1, 100}}, {{130, 1, 400, 1, 84}, {130, 1, 400, 1, 120}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(leftPointersFollowMissedNodes(c.missed, c.pointers), c.passes) << c.name;
}

}  // namespace
