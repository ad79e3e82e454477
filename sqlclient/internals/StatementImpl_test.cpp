/*
 * Drives statements through the public factories against a real engine and checks their results,
 * their states after success or failure, and the context and message of their errors. The fixture
 * holds one database and one started transaction, and its helpers build statements on that pair;
 * tests that need a second transaction take it from begin() or the transaction factory. Under
 * Concurrency isolation a transaction sees what was committed before it started, so rows meant for
 * another transaction are committed first. Expected errors are caught by failureOf and compared by
 * failedWith.
 */
#include "sqlclient/internals/StatementImpl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sqlclient/SqlClient.h"
#include "sqlclient/internals/TransactionImpl.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

using namespace vesk::testing;
using SqlClient::AccessMode;
using SqlClient::DataType;
using SqlClient::IsolationLevel;
using SqlClient::LockResolution;
using SqlClient::StatementType;

class StatementTest : public ::testing::Test {
 protected:
  // The order matters: begin() needs the database, run() needs the started transaction, and the
  // commit makes the table and procedures available to the statements that the tests prepare.
  void SetUp() override {
    database = createDatabase(testDatabasePath("statements.fdb"));
    transaction = begin();
    // The quoted name keeps its lower case in the engine, while ID and NAME are stored in upper
    // case; the column lookup tests depend on this difference.
    run("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20), \"lower\" INTEGER)");
    // SUSPEND hands out one row per turn of the loop, so N = 3 selects as 3, 2, 1.
    run("CREATE PROCEDURE COUNTDOWN (N INTEGER) RETURNS (K INTEGER) AS BEGIN "
        "WHILE (N > 0) DO BEGIN K = N; N = N - 1; SUSPEND; END END");
    // Without SUSPEND this procedure gives a single set of outputs: N = 21 yields 42 and 'x21'.
    run("CREATE PROCEDURE TWICE (N INTEGER) RETURNS (DOUBLED INTEGER, LABEL VARCHAR(10)) AS BEGIN "
        "DOUBLED = 2 * N; LABEL = 'x' || N; END");
    commit();
  }
  // Returns a separate transaction, already started, and leaves the fixture's own alone. With
  // NoWait a lock conflict fails at once instead of hanging the test.
  SqlClient::ITransactionPtr begin() {
    auto started = SqlClient::TransactionFactory(database, AccessMode::Write, IsolationLevel::Concurrency,
                                                 LockResolution::NoWait, 0);
    started->Start();
    return started;
  }
  // Restarts the same transaction object, so the fixture's pointer stays valid while the work done
  // so far becomes visible to transactions started later.
  void commit() {
    transaction->Commit();
    transaction->Start();
  }
  // The statement is a temporary and is gone when the call returns, so nothing stays prepared on
  // the transaction.
  void run(const std::string& sql) { SqlClient::StatementFactory(database, transaction)->ExecuteImmediate(sql); }
  // The factory with a text prepares at once, so an SQL error is thrown here and not at Execute.
  SqlClient::IStatementPtr prepared(const std::string& sql) {
    return SqlClient::StatementFactory(database, transaction, sql);
  }
  // The condition is appended as it stands and must bring its own WHERE. The count runs in the
  // fixture's transaction, so it includes that transaction's uncommitted rows. The start value -1
  // can't be a count, so a read that stored nothing would show.
  std::int64_t count(const std::string& where = "") {
    auto statement = prepared("SELECT COUNT(*) FROM T " + where);
    statement->Execute();
    EXPECT_TRUE(statement->Fetch());
    std::int64_t n = -1;
    statement->Get(1, n);
    return n;
  }
  // Members are destroyed in reverse order, so the fixture lets go of the transaction before the
  // database.
  SqlClient::IDatabasePtr database;
  SqlClient::ITransactionPtr transaction;
};

TEST_F(StatementTest, PreparedOnceExecutedManyTimesAcrossTransactions) {
  auto insert = SqlClient::StatementFactory(database, transaction);
  EXPECT_EQ(insert->Type(), StatementType::NotPrepared);
  insert->Prepare("INSERT INTO T (ID, NAME) VALUES (?, ?)");
  EXPECT_EQ(insert->Type(), StatementType::Insert);
  EXPECT_EQ(insert->Parameters(), 2);
  insert->Set(1, std::int32_t{1});
  // Parameter 2 has received neither a value nor null, and that alone stops the execution. The
  // value already set for parameter 1 is kept, so setting the second is enough to go on.
  EXPECT_TRUE(
      failedWith(failureOf([&] { insert->Execute(); }), "Statement::Execute", "All parameters must be specified."));
  insert->Set(2, std::string("first"));
  insert->Execute();
  EXPECT_EQ(insert->AffectedRows(), 1);
  for (std::int32_t id = 2; id <= 4; ++id) {  // the name keeps its value
    insert->Set(1, id);
    insert->Execute();
  }
  EXPECT_EQ(count("WHERE NAME = 'first'"), 4);

  // A new transaction: the prepared statement is bound to it and runs without a prepare.
  transaction->Commit();
  auto next = begin();
  insert->SetTransaction(next);
  EXPECT_EQ(insert->TransactionPtr(), next);
  insert->Set(1, std::int32_t{5});
  insert->Execute();
  // At this point insert is the only statement bound to the new transaction; update and ddl are
  // created further down. The cast is needed because the count belongs to the implementation
  // class, not to the interface.
  EXPECT_EQ(boost::dynamic_pointer_cast<sqlclient_internals::TransactionImpl>(next)->StatementCount(), 1u);

  auto update = SqlClient::StatementFactory(database, next, "UPDATE T SET NAME = 'second' WHERE ID > 2");
  update->Execute();
  // IDs 3, 4 and 5 match; row 5 was inserted by this same transaction and is seen before its
  // commit.
  EXPECT_EQ(update->AffectedRows(), 3);
  auto ddl = SqlClient::StatementFactory(database, next, "CREATE TABLE U (A INTEGER)");
  ddl->Execute();
  EXPECT_EQ(ddl->AffectedRows(), 0);

  // The transaction object is gone: the statement must be given another one.
  next->Commit();
  // This was the last strong reference: the statements hold their transaction weakly, so the
  // object dies here and TransactionPtr returns null.
  next.reset();
  EXPECT_FALSE(insert->TransactionPtr());
  EXPECT_TRUE(
      failedWith(failureOf([&] { insert->Execute(); }), "Statement::Execute", "An ITransaction must be attached."));
  // Started only after the other transaction has committed, so its snapshot holds rows 1 to 5; the
  // insert below brings the count to 6.
  transaction->Start();
  insert->SetTransaction(transaction);
  insert->Set(1, std::int32_t{6});
  insert->Execute();
  EXPECT_EQ(count(), 6);
  // Null is refused, so SetTransaction can't be used to unbind a statement.
  EXPECT_TRUE(failedWith(failureOf([&] { insert->SetTransaction(nullptr); }), "Statement::AttachTransaction",
                         "Can't attach a 0 ITransaction object."));
}

TEST_F(StatementTest, QueriesAreFetchedToTheirEndAndReopened) {
  run("INSERT INTO T (ID, NAME) VALUES (1, 'a')");
  run("INSERT INTO T (ID, NAME) VALUES (2, 'b')");
  auto select = prepared("select * FROM T ORDER BY ID");  // more columns than commas: described again
  EXPECT_EQ(select->Type(), StatementType::Select);
  EXPECT_EQ(select->Columns(), 3);
  std::string plan;
  select->Plan(plan);
  EXPECT_TRUE(plan.starts_with("PLAN")) << plan;
  // The second round executes again without a prepare, which shows that reading to the end closes
  // the result set but keeps the statement.
  for (int round = 0; round < 2; ++round) {
    select->Execute();
    SqlClient::IRowPtr first;
    // This form hands out a copy of the row, while the form without an argument only moves the
    // statement's own row. That is why first still reads 'a' after the next fetch.
    ASSERT_TRUE(select->Fetch(first));
    ASSERT_TRUE(select->Fetch());
    std::string name;
    // The lower-case name finds the column NAME. False from Get comes with a value that was read,
    // so it must not be taken for a failure.
    EXPECT_FALSE(select->Get("name", name));
    EXPECT_EQ(name, "b");
    EXPECT_FALSE(first->Get("NAME", name));  // the copy keeps the first row
    EXPECT_EQ(name, "a");
    EXPECT_EQ(select->AffectedRows(), 2);
    // The first fetch past the end returns false and ends the result set; one more throws. A
    // reading loop therefore has to stop at the first false.
    EXPECT_FALSE(select->Fetch());
    EXPECT_TRUE(failedWith(failureOf([&] { select->Fetch(); }), "Statement::Fetch",
                           "No statement has been executed or no result set available."));
  }
  select->Close();
  // Closing twice must not throw.
  select->Close();
  EXPECT_EQ(select->Type(), StatementType::NotPrepared);
  // Close drops the type and the prepared state but keeps the text.
  EXPECT_EQ(select->Sql(), "select * FROM T ORDER BY ID");
}

TEST_F(StatementTest, AFetchedCopyHeldOnlyByItsHandleTakesTheNextRowInPlace) {
  for (const char* insert : {"INSERT INTO T (ID, NAME) VALUES (1, 'a')", "INSERT INTO T (ID, NAME) VALUES (2, 'b')",
                             "INSERT INTO T (ID, NAME) VALUES (3, 'c')"})
    run(insert);
  auto select = prepared("SELECT ID, NAME FROM T ORDER BY ID");
  const auto nameOf = [](const SqlClient::IRowPtr& row) {
    std::string name;
    EXPECT_FALSE(row->Get("NAME", name));
    return name;
  };
  select->Execute();
  SqlClient::IRowPtr row;
  ASSERT_TRUE(select->Fetch(row));
  // A raw pointer records the identity of the copy without owning it. A second IRowPtr would count
  // as another holder and force the next fetch into a new copy.
  const SqlClient::IRow* const first = row.get();
  ASSERT_TRUE(select->Fetch(row));
  EXPECT_EQ(row.get(), first);
  EXPECT_EQ(nameOf(row), "b");
  SqlClient::IRowPtr kept = row;  // shared: the next row goes into a new copy
  ASSERT_TRUE(select->Fetch(row));
  EXPECT_NE(row.get(), first);
  EXPECT_EQ(nameOf(kept), "b");
  EXPECT_EQ(nameOf(row), "c");
  // At the end of the rows the caller's handle is cleared, so no stale row stays behind in it.
  EXPECT_FALSE(select->Fetch(row));
  EXPECT_FALSE(row);

  // A copy of another statement is replaced, and a reused copy follows the statement to
  // its next transaction.
  auto other = prepared("SELECT ID, NAME FROM T ORDER BY ID");
  other->Execute();
  SqlClient::IRowPtr foreign;
  ASSERT_TRUE(other->Fetch(foreign));
  // Watches the other statement's copy without keeping it alive.
  const boost::weak_ptr<SqlClient::IRow> foreignCopy = foreign;
  select->Execute();
  ASSERT_TRUE(select->Fetch(foreign));
  // Although foreign was its only holder, the copy was not filled in place, because it came from
  // another statement. The handle was pointed at a copy of select's own, and the old one, having
  // lost its last owner, was freed.
  EXPECT_TRUE(foreignCopy.expired());
  while (select->Fetch()) {
  }
  while (other->Fetch()) {
  }
  // The rows were inserted in the fixture's transaction; without this commit the snapshot of next
  // would not contain them.
  commit();
  auto next = begin();
  select->SetTransaction(next);
  select->Execute();
  ASSERT_TRUE(select->Fetch(foreign));
  // Taken after the first fetch in the new transaction, so the comparison below covers two fetches
  // of the same execution.
  const SqlClient::IRow* const reused = foreign.get();
  ASSERT_TRUE(select->Fetch(foreign));
  EXPECT_EQ(foreign.get(), reused);
  EXPECT_EQ(foreign->TransactionPtr(), next);
  EXPECT_EQ(nameOf(foreign), "b");
}

TEST_F(StatementTest, ProceduresAreSelectedRowByRowOrExecutedForTheirOutputs) {
  auto selectable = prepared("SELECT K FROM COUNTDOWN(?)");
  // A 16-bit value is accepted for an INTEGER parameter; further down, 64-bit values are set and
  // read against INTEGER in the same way.
  selectable->Set(1, std::int16_t{3});
  selectable->Execute();
  std::vector<std::int32_t> values;
  for (std::int32_t k = 0; selectable->Fetch();) {
    selectable->Get("K", &k);
    values.push_back(k);
  }
  EXPECT_EQ(values, (std::vector<std::int32_t>{3, 2, 1}));

  auto executable = prepared("EXECUTE PROCEDURE TWICE ?");
  EXPECT_EQ(executable->Type(), StatementType::ExecProcedure);
  executable->Set(1, std::int64_t{21});
  executable->Execute();
  std::int64_t doubled = 0;
  std::string label;
  EXPECT_FALSE(executable->Get("DOUBLED", doubled));
  EXPECT_FALSE(executable->Get(2, label));
  EXPECT_EQ(doubled, 42);
  EXPECT_EQ(label, "x21");
  // EXECUTE PROCEDURE delivers its outputs with Execute itself, so they can be read at once and
  // there is no result set to fetch from.
  EXPECT_TRUE(failedWith(failureOf([&] { executable->Fetch(); }), "Statement::Fetch",
                         "No statement has been executed or no result set available."));
}

TEST_F(StatementTest, FailuresLeaveTheStatesThePartsGive) {
  run("INSERT INTO T (ID) VALUES (1)");
  run("INSERT INTO T (ID) VALUES (2)");
  // The second row divides by zero while it is fetched: the statement is closed.
  auto failing = prepared("SELECT 1 / (ID - 2) FROM T ORDER BY ID");
  failing->Execute();
  // ID 1 gives 1 / (1 - 2) = -1, so the first row arrives; ID 2 divides by 0 on the next fetch.
  EXPECT_TRUE(failing->Fetch());
  EXPECT_TRUE(failedWith(failureOf([&] { failing->Fetch(); }), "Statement::Fetch", "isc_dsql_fetch failed."));
  // After a failed fetch the statement has to be prepared again; executing it alone is refused.
  EXPECT_EQ(failing->Type(), StatementType::NotPrepared);
  EXPECT_TRUE(
      failedWith(failureOf([&] { failing->Execute(); }), "Statement::Execute", "No statement has been prepared."));

  auto statement = SqlClient::StatementFactory(database, transaction);
  const std::string bad = "SELECT NOPE FROM T";
  EXPECT_TRUE(failedWith(failureOf([&] { statement->Prepare(bad); }), "Statement::Prepare( " + bad + " )",
                         "isc_dsql_prepare failed"));
  // The text is recorded even when its prepare fails, so a caller can still report it.
  EXPECT_EQ(statement->Sql(), bad);
  EXPECT_TRUE(
      failedWith(failureOf([&] { statement->Prepare(""); }), "Statement::Prepare", "SQL statement can't be 0."));
  EXPECT_THROW(SqlClient::StatementFactory(database, transaction, bad), SqlClient::SQLException);

  statement->Prepare("SELECT ID FROM T");
  // Running another text at once on the same object gives up the select prepared just before.
  statement->ExecuteImmediate("UPDATE T SET NAME = 'x'");
  EXPECT_EQ(statement->Type(), StatementType::NotPrepared);

  // The factory accepts a missing transaction, unlike SetTransaction; the lack is reported only
  // when Prepare needs one.
  auto unbound = SqlClient::StatementFactory(database, nullptr);
  EXPECT_TRUE(failedWith(failureOf([&] { unbound->Prepare("SELECT ID FROM T"); }), "Statement::Prepare",
                         "An ITransaction must be attached."));
  auto idle =
      SqlClient::TransactionFactory(database, AccessMode::Read, IsolationLevel::Concurrency, LockResolution::Wait, 0);
  // Binding a transaction that was never started is allowed; Prepare is the step that insists on a
  // started one.
  unbound->SetTransaction(idle);
  EXPECT_TRUE(failedWith(failureOf([&] { unbound->Prepare("SELECT ID FROM T"); }), "Statement::Prepare",
                         "ITransaction must be started."));
  // The name is checked first: this statement was never prepared either, yet the error is about
  // the name.
  EXPECT_TRUE(failedWith(failureOf([&] { unbound->CursorExecute(""); }), "Statement::CursorExecute",
                         "Cursor name can't be 0."));
}

TEST_F(StatementTest, TextsLongerThanSixteenBitsRunWhole) {
  // Cut to its length modulo 65536 the text would be the first clause alone, counting
  // one row; whole it counts none.
  const std::string head = "SELECT COUNT(*) FROM RDB$DATABASE";
  const std::string tail = " WHERE 1 = 0";
  // The head has 33 characters and the tail 12, so 65524 blanks go between them. The total is
  // 65569, which leaves 33, the length of the head, modulo 65536.
  const std::string sql = head + std::string(65536 - tail.size(), ' ') + tail;
  ASSERT_EQ(sql.size() % 65536, head.size());
  auto statement = prepared(sql);
  statement->Execute();
  ASSERT_TRUE(statement->Fetch());
  std::int32_t n = -1;
  statement->Get(1, n);
  EXPECT_EQ(n, 0);
}

TEST_F(StatementTest, PositionedUpdatesThroughANamedCursor) {
  run("INSERT INTO T (ID, NAME) VALUES (1, 'a')");
  auto cursor = prepared("SELECT ID, NAME FROM T FOR UPDATE");
  EXPECT_EQ(cursor->Type(), StatementType::SelectForUpdate);
  cursor->CursorExecute("C1");
  // WHERE CURRENT OF needs the cursor to stand on a row, so one is fetched before the update is
  // prepared. The update then changes just that row.
  ASSERT_TRUE(cursor->Fetch());
  prepared("UPDATE T SET NAME = 'z' WHERE CURRENT OF C1")->Execute();
  EXPECT_EQ(count("WHERE NAME = 'z'"), 1);
  EXPECT_TRUE(failedWith(failureOf([&] { prepared("SELECT ID FROM T")->CursorExecute("C2"); }),
                         "Statement::CursorExecute", "Statement must be a SELECT FOR UPDATE."));
}

TEST_F(StatementTest, ParametersAndColumnsAreCheckedBeforeTheRow) {
  auto unprepared = SqlClient::StatementFactory(database, transaction);
  std::int32_t value = 0;
  struct Case {
    std::function<void()> action;
    const char* context;
    const char* message;
  };
  auto insert = prepared("INSERT INTO T (ID) VALUES (1)");
  // The question mark stands inside a literal. Prepare counts it when sizing the descriptors, but
  // the engine describes no parameter, and the engine's answer has to win.
  auto literal = prepared("SELECT '?' FROM RDB$DATABASE");
  // The expected texts differ on purpose: on the same insert, ColumnType says that no results are
  // returned, while ColumnSize and Columns report an uninitialized row. The null pointer case uses
  // an unprepared statement, so it also shows that the pointer is checked before the row.
  const Case cases[] = {
      {[&] { unprepared->Set(1, value); }, "Statement::Set[int32_t]", "No statement has been prepared."},
      {[&] { unprepared->Get(1, value); }, "Statement::Get", "The row is not initialized."},
      {[&] { unprepared->IsNull("ID"); }, "Statement::IsNull", "The row is not initialized."},
      {[&] { unprepared->ColumnType(1); }, "Statement::ColumnType", "No statement has been prepared."},
      {[&] { unprepared->Get("ID", static_cast<std::int32_t*>(nullptr)); }, "Statement::Get", "Null pointer detected"},
      {[&] { insert->ColumnType(1); }, "Statement::ColumnType", "The statement does not return results."},
      {[&] { insert->ColumnSize(1); }, "Statement::ColumnSize", "The row is not initialized."},
      {[&] { insert->Columns(); }, "Statement::Columns", "The row is not initialized."},
      {[&] { insert->SetNull(1); }, "Statement::SetNull", "The statement does not take parameters."},
      {[&] { insert->GetParams(); }, "Statement::GetParams", "The statement does not take parameters."},
      {[&] { literal->Parameters(); }, "Statement::Parameters", "The statement uses no parameters."},
      {[&] { literal->Set(1, std::string("x")); }, "Statement::Set[string]", "The statement does not take parameters."},
  };
  for (const Case& c : cases) EXPECT_TRUE(failedWith(failureOf(c.action), c.context, c.message)) << failureOf(c.action);

  auto two = prepared("INSERT INTO T (ID, NAME) VALUES (?, ?)");
  two->Set(1, std::int64_t{9});
  two->SetNull(2);  // every parameter takes null
  // The statement leaves the range check to its parameter row, so the error carries the row's
  // context and not Statement::Set.
  EXPECT_TRUE(failedWith(failureOf([&] { two->Set(3, value); }), "RowImpl::SetValue", "Variable index out of range."));
  two->Execute();
  two->Set(2, std::string("named"));
  // GetParams shares the statement's parameter row, so it shows the value set after the last
  // execution.
  auto params = two->GetParams();
  std::string name;
  EXPECT_FALSE(params->Get(2, name));
  EXPECT_EQ(name, "named");
  EXPECT_EQ(two->ParameterType(2), DataType::String);
  EXPECT_EQ(two->ParameterSize(2), 80);  // 20 characters of up to 4 bytes

  auto select = prepared("SELECT ID, NAME AS ALIASED, \"lower\" FROM T");
  select->Execute();
  ASSERT_TRUE(select->Fetch());
  EXPECT_EQ(select->ColumnNum("id"), 1);
  EXPECT_EQ(select->ColumnNum("Aliased"), 2);
  EXPECT_EQ(select->ColumnName(2), "NAME");
  EXPECT_EQ(select->ColumnAlias(2), "ALIASED");
  EXPECT_EQ(select->ColumnTable(1), "T");
  // The stored row has a null name: 'named' was set only after Execute and never reached the
  // table.
  EXPECT_TRUE(select->IsNull("ALIASED"));
  // Names are looked up in upper case, which makes "id" and "Aliased" match above. A column stored
  // as lower can't be matched by either spelling and is left to access by index.
  for (const char* quoted : {"lower", "LOWER"})
    EXPECT_TRUE(
        failedWith(failureOf([&] { select->ColumnNum(quoted); }), "Row::ColumnNum", "Could not find matching column."));
  EXPECT_TRUE(
      failedWith(failureOf([&] { select->ColumnNum(""); }), "Row::ColumnNum", "Column name <empty> not found."));
}

TEST_F(StatementTest, DatabaseKeysFindTheirRow) {
  run("INSERT INTO T (ID, NAME) VALUES (1, 'a')");
  run("INSERT INTO T (ID, NAME) VALUES (2, 'b')");
  auto keys = prepared("SELECT RDB$DB_KEY, ID FROM T WHERE ID = 2");
  keys->Execute();
  ASSERT_TRUE(keys->Fetch());
  SqlClient::DBKey key;
  EXPECT_FALSE(keys->Get(1, key));
  EXPECT_EQ(key.Size(), 8);
  auto byKey = prepared("SELECT NAME FROM T WHERE RDB$DB_KEY = ?");
  // The key is used in the transaction that read it, since the engine guarantees it by default
  // only for that long.
  byKey->Set(1, key);
  byKey->Execute();
  ASSERT_TRUE(byKey->Fetch());
  std::string name;
  byKey->Get("NAME", name);
  EXPECT_EQ(name, "b");
}

// A select read in part whose transaction then ends leaves the engine's cursor closed
// under the statement: every later step on the statement still works.
TEST_F(StatementTest, APartlyReadSelectOutlivesTheEndOfItsTransaction) {
  run("INSERT INTO T (ID, NAME) VALUES (1, 'a')");
  run("INSERT INTO T (ID, NAME) VALUES (2, 'b')");
  // Each round opens its own transaction, which sees the two rows only once they are committed.
  commit();
  enum class End { Commit, Rollback, Release };
  enum class Next { Prepare, Close, ExecuteImmediate, Execute };
  for (const End end : {End::Commit, End::Rollback, End::Release}) {
    for (const Next next : {Next::Prepare, Next::Close, Next::ExecuteImmediate, Next::Execute}) {
      // The tens digit is the way the transaction ended and the units digit the next step: 21
      // means Release followed by Close.
      SCOPED_TRACE(static_cast<int>(end) * 10 + static_cast<int>(next));
      auto unit = begin();
      auto select = SqlClient::StatementFactory(database, unit, "SELECT ID, NAME FROM T ORDER BY ID");
      select->Execute();
      ASSERT_TRUE(select->Fetch());
      switch (end) {
        case End::Commit: unit->Commit(); break;
        case End::Rollback: unit->Rollback(); break;
        // The new transaction is started first; the assignment then drops the last strong
        // reference to the old one, which is destroyed without an explicit commit or rollback.
        case End::Release: unit = begin(); break;
      }
      // Commit and Rollback leave the same object to be started again; the one from Release is
      // already running.
      if (end != End::Release) unit->Start();
      select->SetTransaction(unit);
      switch (next) {
        case Next::Prepare:
          select->Prepare("SELECT NAME FROM T WHERE ID = 2");
          EXPECT_EQ(select->Type(), StatementType::Select);
          // The old select had been read in part, and nothing of its result set may carry over to
          // the newly prepared text.
          EXPECT_TRUE(failedWith(failureOf([&] { select->Fetch(); }), "Statement::Fetch",
                                 "No statement has been executed or no result set available."));
          select->Execute();
          ASSERT_TRUE(select->Fetch());
          {
            std::string name;
            select->Get(1, name);
            EXPECT_EQ(name, "b");
          }
          break;
        case Next::Close:
        case Next::ExecuteImmediate:
          if (next == Next::Close) {
            select->Close();
          } else {
            // Writes the names back unchanged, so the data is the same for the rounds that follow.
            select->ExecuteImmediate("UPDATE T SET NAME = NAME");
          }
          EXPECT_EQ(select->Type(), StatementType::NotPrepared);
          EXPECT_TRUE(failedWith(failureOf([&] { select->Fetch(); }), "Statement::Fetch",
                                 "No statement has been executed or no result set available."));
          EXPECT_TRUE(failedWith(failureOf([&] { select->Execute(); }), "Statement::Execute",
                                 "No statement has been prepared."));
          break;
        case Next::Execute: {
          select->Execute();
          std::int64_t rows = 0;
          while (select->Fetch()) ++rows;
          // Two rows, not the one left unread: execution starts again from the first row.
          EXPECT_EQ(rows, 2);
          break;
        }
      }
      unit->Commit();
    }
  }
}

// The statement cache's use of one prepared select: each unit of work is read-only,
// reads the first row and is released.
TEST_F(StatementTest, OnePreparedSelectServesManyReleasedUnits) {
  run("INSERT INTO T (ID, NAME) VALUES (1, 'a')");
  run("INSERT INTO T (ID, NAME) VALUES (2, 'b')");
  commit();
  auto select = prepared("SELECT NAME FROM T ORDER BY ID");
  // Each turn reads one of the two rows and then drops its reader, so the following turn starts
  // with a result set that was never read to its end. The many turns would expose state left over
  // from one unit to the next.
  for (int unit = 0; unit < 100; ++unit) {
    auto reader = SqlClient::TransactionFactory(database, AccessMode::Read, IsolationLevel::ReadCommittedRecordVersion,
                                                LockResolution::Wait, 0);
    reader->Start();
    select->SetTransaction(reader);
    ASSERT_NO_THROW(select->Execute()) << "unit " << unit;
    ASSERT_TRUE(select->Fetch());
    std::string name;
    select->Get(1, name);
    ASSERT_EQ(name, "a");
  }
}

TEST_F(StatementTest, AStatementOutlivingItsDatabaseFailsCleanly) {
  auto statement = prepared("SELECT ID FROM T");
  transaction.reset();
  // The statement doesn't keep its database alive. Losing it closes the statement, hence
  // NotPrepared below.
  database.reset();
  EXPECT_FALSE(statement->DatabasePtr());
  EXPECT_EQ(statement->Type(), StatementType::NotPrepared);
  // Both the database and the transaction are gone, and the missing database is reported first.
  EXPECT_TRUE(failedWith(failureOf([&] { statement->Prepare("SELECT ID FROM T"); }), "Statement::Prepare",
                         "An IDatabase must be attached."));
  EXPECT_TRUE(failedWith(failureOf([&] { statement->AffectedRows(); }), "Statement::AffectedRows",
                         "No statement has been prepared."));
}

}  // namespace
