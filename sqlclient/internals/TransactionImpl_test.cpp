/*
 * Exercises transactions through the public interface against databases the fixture creates, and
 * checks the results through the engine. Two attachments to one database file let a test change
 * data through the first and look at it through the second. Other cases compare parameter blocks
 * byte by byte or match the context and text of exceptions. Casts to TransactionImpl and
 * DatabaseImpl give access to blocks, counts and handles that the interfaces don't offer.
 */
#include "sqlclient/internals/TransactionImpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sqlclient/Exception.h"
#include "sqlclient/Factories.h"
#include "sqlclient/internals/DatabaseImpl.h"
#include "sqlclient/internals/EngineStatus.h"
#include "sqlclient/internals/Exceptions.h"
#include "sqlclient/internals/GDS.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

using namespace vesk::testing;
using namespace sqlclient_internals;
using SqlClient::AccessMode;
using SqlClient::IsolationLevel;
using SqlClient::LockResolution;

// Runs one SQL text in the transaction on the database, straight through the engine.
void immediate(const SqlClient::IDatabasePtr& database, const SqlClient::ITransactionPtr& transaction,
               const std::string& sql) {
  auto db = boost::dynamic_pointer_cast<DatabaseImpl>(database);
  auto tr = boost::dynamic_pointer_cast<TransactionImpl>(transaction);
  EngineStatus status;
  {
    // Both handles stay locked just for the engine call. The inner block releases them before a
    // failure is thrown, so the caller can commit or roll back straight away.
    const LockedHandle trHandle = tr->GetLockedHandle();
    const LockedHandle dbHandle = db->GetLockedHandle();
    // The length 0 tells the engine that the text ends at its zero byte, 3 is the SQL dialect, and
    // the null pointer means the statement has no parameters.
    GDS::Call().isc_dsql_execute_immediate(status.Vector(), dbHandle.Address(), trHandle.Address(), 0, sql.c_str(), 3,
                                           nullptr);
  }
  if (status.Failed()) throw SQLExceptionImpl(status, "immediate( " + sql + " )");
}

// Returns a running write transaction. NoWait is the default because these tests use one thread: a
// wait for a lock held by another transaction of the same test would never end.
SqlClient::ITransactionPtr started(const SqlClient::IDatabasePtr& database,
                                   LockResolution lock = LockResolution::NoWait) {
  auto transaction = SqlClient::TransactionFactory(database, AccessMode::Write, IsolationLevel::Concurrency, lock, 0);
  transaction->Start();
  return transaction;
}

// Gives each test a database with an empty table T and two attachments to it. The primary key on
// ID is what visibleFromSecond relies on.
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = testDatabasePath("transactions.fdb");
    first = createDatabase(path);
    auto ddl = started(first);
    immediate(first, ddl, "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
    // The table has to be committed before other transactions can use it, including those of the
    // second attachment made next.
    ddl->Commit();
    second = attachDatabase(path);
  }
  // Whether the other attachment sees the key: inserting it there then fails.
  bool visibleFromSecond(int id) {
    // A new transaction for each probe matters: under concurrency isolation an older one would
    // keep the snapshot from its own start.
    auto probe = started(second);
    // Any failure counts as visible, a lock conflict included, so call this after the writing
    // transaction has committed or rolled back the row in question.
    const bool visible = failureOf([&] {
                           immediate(second, probe, "INSERT INTO T VALUES (" + std::to_string(id) + ", 0)");
                         }) != "no failure";
    // Removes the row that a successful probe inserted; otherwise the probe itself would occupy
    // the key.
    probe->Rollback();
    return visible;
  }
  std::string path;
  SqlClient::IDatabasePtr first;
  SqlClient::IDatabasePtr second;
};

// Checks the exact bytes built from each combination of settings, order included, since the
// comparison covers the whole block.
TEST_F(TransactionTest, ParameterBlocksFollowTheSettings) {
  struct Case {
    AccessMode access;
    IsolationLevel isolation;
    LockResolution lock;
    int flags;
    std::string expected;
  };
  // The bytes follow the order of the Insert calls in AddDatabase. Write,
  // ReadCommittedRecordVersion and Wait give 9 for the access, 15 and 17 for the isolation and 6
  // for the wait, after the leading 3. In the last case the flags value 7 adds 14, 16 and 20 at
  // the end.
  const Case cases[] = {
      {AccessMode::Write, IsolationLevel::Concurrency, LockResolution::NoWait, 0, "\x03\x09\x02\x07"},
      {AccessMode::Write, IsolationLevel::ReadCommittedNoRecordVersion, LockResolution::NoWait, 0,
       "\x03\x09\x0f\x12\x07"},
      {AccessMode::Read, IsolationLevel::Concurrency, LockResolution::NoWait, 0, "\x03\x08\x02\x07"},
      {AccessMode::Read, IsolationLevel::ReadCommittedNoRecordVersion, LockResolution::NoWait, 0,
       "\x03\x08\x0f\x12\x07"},
      {AccessMode::Write, IsolationLevel::ReadCommittedRecordVersion, LockResolution::Wait, 0, "\x03\x09\x0f\x11\x06"},
      {AccessMode::Read, IsolationLevel::ReadCommittedRecordVersion, LockResolution::NoWait, 0, "\x03\x08\x0f\x11\x07"},
      {AccessMode::Read, IsolationLevel::Concurrency, LockResolution::Wait, 0, "\x03\x08\x02\x06"},
      {AccessMode::Write, IsolationLevel::Consistency, LockResolution::Wait, 7, "\x03\x09\x01\x06\x0e\x10\x14"},
  };
  for (const Case& c : cases) {
    auto transaction = SqlClient::TransactionFactory(first, c.access, c.isolation, c.lock, c.flags);
    // Position 0 is the database handed to the factory, the sole one attached here.
    EXPECT_EQ(boost::dynamic_pointer_cast<TransactionImpl>(transaction)->ParameterBlock(0), c.expected);
  }
}

// Walks one transaction object through the five ways its work can end, with a separate key for
// each so that the probes don't affect one another.
TEST_F(TransactionTest, CommitAndRollbackAreSeenByAnotherAttachment) {
  auto transaction = started(first);
  immediate(first, transaction, "INSERT INTO T VALUES (1, 1)");
  transaction->CommitRetain();
  EXPECT_TRUE(transaction->Started());
  EXPECT_TRUE(visibleFromSecond(1));

  immediate(first, transaction, "INSERT INTO T VALUES (2, 1)");
  // Undoes row 2 alone; row 1 was made permanent by the retained commit before it.
  transaction->RollbackRetain();
  EXPECT_TRUE(transaction->Started());
  EXPECT_FALSE(visibleFromSecond(2));

  immediate(first, transaction, "INSERT INTO T VALUES (3, 1)");
  transaction->Commit();
  EXPECT_FALSE(transaction->Started());
  EXPECT_TRUE(visibleFromSecond(3));

  // The same object starts again after a commit, without attaching the database anew.
  transaction->Start();
  immediate(first, transaction, "INSERT INTO T VALUES (4, 1)");
  transaction->Rollback();
  EXPECT_FALSE(visibleFromSecond(4));

  transaction->Start();
  immediate(first, transaction, "INSERT INTO T VALUES (5, 1)");
  transaction.reset();  // the end of life rolls back
  EXPECT_FALSE(visibleFromSecond(5));
}

// Two transactions update the same row, and the second must fail at once with the engine's codes
// and message carried in the exception.
TEST_F(TransactionTest, LockConflictCarriesTheEngineCode) {
  auto setup = started(first);
  immediate(first, setup, "INSERT INTO T VALUES (1, 1)");
  // Committed first, so that both later transactions have the row in their snapshots.
  setup->Commit();
  // Stays open to the end of the test: its uncommitted update is what the second one collides
  // with.
  auto holder = started(first);
  immediate(first, holder, "UPDATE T SET V = 2 WHERE ID = 1");
  auto other = started(second);
  try {
    immediate(second, other, "UPDATE T SET V = 3 WHERE ID = 1");
    // Reached when the second update goes through; without it the test would pass although nothing
    // was thrown.
    FAIL() << "no conflict";
  } catch (const SqlClient::SQLException& error) {
    EXPECT_EQ(error.EngineCode(), isc_deadlock);
    EXPECT_NE(std::string(error.what()).find("update conflicts with concurrent update"), std::string::npos);
    EXPECT_EQ(error.SqlCode(), -913);
  }
}

// Goes through calls that don't fit the current state, in order: not started, bad reservations,
// started, committed, emptied, and finally a database that was never connected.
TEST_F(TransactionTest, StatesAndMisuse) {
  auto transaction =
      SqlClient::TransactionFactory(first, AccessMode::Write, IsolationLevel::Concurrency, LockResolution::Wait, 0);
  // Must pass quietly, since a rollback without a start is allowed, while the three calls in the
  // loop below must throw.
  transaction->Rollback();
  // The first entry spells out the pair type; the other two are plain braces that convert to it.
  for (auto [action, context] :
       {std::pair<std::function<void()>, const char*>{[&] { transaction->Commit(); }, "Transaction::Commit"},
        {[&] { transaction->CommitRetain(); }, "Transaction::CommitRetain"},
        {[&] { transaction->RollbackRetain(); }, "Transaction::RollbackRetain"}})
    EXPECT_TRUE(failedWith(failureOf(action), context, "Transaction is not started."));

  auto impl = boost::dynamic_pointer_cast<TransactionImpl>(transaction);
  // Kept for comparison after the three refused reservations, which must not leave a partial entry
  // behind.
  const std::string block = impl->ParameterBlock(0);
  // The value 4 matches none of the cases in AddReservation and takes the default branch.
  EXPECT_TRUE(failedWith(failureOf([&] { transaction->AddReservation(first, "T", static_cast<SqlClient::TTR>(4)); }),
                         "Transaction::AddReservation", "Illegal TTR value detected."));
  EXPECT_TRUE(failedWith(failureOf([&] { transaction->AddReservation(second, "T", SqlClient::TTR::SharedRead); }),
                         "Transaction::AddReservation",
                         "The database connection you specified is not attached to this transaction."));
  // At 256 bytes the name is one over the limit of 255.
  EXPECT_TRUE(failedWith(
      failureOf([&] { transaction->AddReservation(first, std::string(256, 'T'), SqlClient::TTR::SharedRead); }),
      "Transaction::AddReservation", "Table name longer than 255 bytes."));
  EXPECT_EQ(impl->ParameterBlock(0), block);
  transaction->AddReservation(first, "T", SqlClient::TTR::ProtectedWrite);
  // The four added bytes are 11 for the write lock, 1 for the name length, the letter T and 4 for
  // protected. The explicit count of 4 fixes how many bytes are compared.
  EXPECT_EQ(impl->ParameterBlock(0), block + std::string("\x0b\x01T\x04", 4));

  transaction->DetachDatabase(second);  // not attached: nothing changes
  EXPECT_EQ(impl->DatabaseCount(), 1u);
  transaction->Start();
  // The repeated start returns early and leaves the running transaction in place.
  transaction->Start();
  EXPECT_TRUE(transaction->Started());
  EXPECT_TRUE(failedWith(failureOf([&] { transaction->DetachDatabase(first); }), "Transaction::DetachDatabase",
                         "Can't detach a Database if Transaction started."));
  EXPECT_TRUE(failedWith(failureOf([&] {
                           transaction->AttachDatabase(second, AccessMode::Read, IsolationLevel::Concurrency,
                                                       LockResolution::Wait, 0);
                         }),
                         "Transaction::AttachDatabase", "Can't attach a Database if Transaction started."));
  transaction->Commit();
  // Allowed again once the commit has cleared the handle. The two counts that follow show that the
  // link is gone on both sides.
  transaction->DetachDatabase(first);
  EXPECT_EQ(impl->DatabaseCount(), 0u);
  EXPECT_EQ(boost::dynamic_pointer_cast<DatabaseImpl>(first)->TransactionCount(), 0u);
  EXPECT_TRUE(failedWith(failureOf([&] { transaction->Start(); }), "Transaction::Start", "No Database is attached."));
  EXPECT_TRUE(failedWith(failureOf([&] {
                           transaction->AttachDatabase(nullptr, AccessMode::Read, IsolationLevel::Concurrency,
                                                       LockResolution::Wait, 0);
                         }),
                         "Transaction::AttachDatabase", "Can't attach an unbound Database."));

  // Nothing connects this database, so it has no handle and Start must refuse before it reaches
  // the engine.
  auto idle = SqlClient::DatabaseFactory("", path, kTestUser, "", "", "", "");
  auto unconnected =
      SqlClient::TransactionFactory(idle, AccessMode::Write, IsolationLevel::Concurrency, LockResolution::Wait, 0);
  EXPECT_TRUE(failedWith(failureOf([&] { unconnected->Start(); }), "Transaction::Start",
                         "All attached Database should have been connected."));
  EXPECT_FALSE(unconnected->Started());
}

// One commit has to make rows permanent in two separate database files.
TEST_F(TransactionTest, OneTransactionSpansTwoDatabases) {
  const std::string otherPath = testDatabasePath("other.fdb");
  auto other = createDatabase(otherPath);
  auto ddl = started(other);
  immediate(other, ddl, "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
  ddl->Commit();

  auto both =
      SqlClient::TransactionFactory(first, AccessMode::Write, IsolationLevel::Concurrency, LockResolution::NoWait, 0);
  // Has to come before Start, as attaching to a running transaction throws. It adds a second
  // parameter block at position 1.
  both->AttachDatabase(other, AccessMode::Write, IsolationLevel::Concurrency, LockResolution::NoWait, 0);
  both->Start();
  // The key 7 can be used twice because each database has its own table T.
  immediate(first, both, "INSERT INTO T VALUES (7, 1)");
  immediate(other, both, "INSERT INTO T VALUES (7, 1)");
  both->Commit();
  EXPECT_TRUE(visibleFromSecond(7));
  auto check = started(other);
  // The second attachment reaches the first file alone, so the other file is checked with a new
  // transaction of its own: the duplicate key must be refused.
  EXPECT_NE(failureOf([&] { immediate(other, check, "INSERT INTO T VALUES (7, 2)"); }), "no failure");
}

}  // namespace
