// Connection pools by role on common and store databases restored from the carried
// images, in both roles: attachments and entries, the role check, the pools' errors,
// namespaces, the statement cache and the maintenance tick.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/HResultException.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "platform/hresults.h"

namespace {

using namespace vesk::testing;

// One run of the suite. `store` picks the pool and the table queried, and `role` goes to the pool
// as text, so tests that need the role as a bool compare it with "CLIENT".
struct PoolCase {
  bool store;
  const char* role;
};

// Joins the two fields into a test name: {true, "CLIENT"} becomes StoreCLIENT. The parts must stay
// alphanumeric and the results distinct, since gtest refuses other names.
std::string caseName(const ::testing::TestParamInfo<PoolCase>& info) {
  return std::string(info.param.store ? "Store" : "Common") + info.param.role;
}

const PoolCase kCases[] = {{false, "CLIENT"}, {false, "SYNCHRONIZATOR"}, {true, "CLIENT"}, {true, "SYNCHRONIZATOR"}};

// Turns a thrown HResultException into its code so that tests can compare it. S_OK means the
// action threw nothing, and `message` then keeps its former text. Exceptions of other types, such
// as the client layer's, pass through to the test.
HRESULT failureCode(const std::function<void()>& action, std::wstring* message = nullptr) {
  try {
    action();
  } catch (const HResultException& error) {
    if (message != nullptr) *message = error.message();
    return error.getHResult();
  }
  return S_OK;
}

// gtest builds a new fixture for each test, so counts of entries and log lines start afresh.
// `processState` is declared before `profile` and so is destroyed after it, which keeps the guard
// in place while the pools are torn down.
class PoolTest : public ::testing::TestWithParam<PoolCase> {
 protected:
  // The entry goes back to the pool when the last copy of the pointer goes. A result used as a
  // temporary is therefore returned at the end of its statement.
  boost::shared_ptr<DbConnection> acquire() { return profile.pool(GetParam().store)->getDbConnection(GetParam().role); }
  boost::shared_ptr<DbConnectionList> list() { return profile.pool(GetParam().store)->findList(GetParam().role); }
  std::string select() const { return "select count(*) from " + infoTable(GetParam().store); }

  ProcessStateGuard processState;
  ProfilePools profile;
};

TEST_P(PoolTest, OneAttachmentPerRoleAndTheEntryReturnedLastComesFirst) {
  auto first = acquire();
  auto second = acquire();
  EXPECT_EQ(first->getAttachment(), second->getAttachment());
  // The attachment is shared by the role's entries, but each of the two entries has a statement
  // cache of its own. The tests below use that cache to tell which entry they were given.
  EXPECT_NE(first->getStatementCache(), second->getStatementCache());
  // The count takes in entries that are handed out, not just idle ones.
  EXPECT_EQ(list()->getCount(), 2);
  EXPECT_EQ(profile.pool(GetParam().store)->getCount(), 2);
  EXPECT_EQ(first->isClient(), std::string(GetParam().role) == "CLIENT");
  EXPECT_EQ(first->getMainStorage(), profile.pool(GetParam().store)->getMainStorage());

  // The caches are noted before the connections are released, because they are what identifies the
  // entries afterwards.
  const auto firstCache = first->getStatementCache();
  const auto secondCache = second->getStatementCache();
  // The order matters: `first` is released last, so it has to be the next one handed out.
  second.reset();
  first.reset();
  EXPECT_EQ(list()->getIdleCount(), 2u);
  // This connection is a temporary and is back in the pool before the next line, which is why
  // `again` receives the same entry.
  EXPECT_EQ(acquire()->getStatementCache(), firstCache);
  auto again = acquire();
  auto third = acquire();
  EXPECT_EQ(again->getStatementCache(), firstCache);
  EXPECT_EQ(third->getStatementCache(), secondCache);
  // Four acquisitions needed two entries, so the later ones reused what was idle.
  EXPECT_EQ(list()->getCount(), 2);

  // The other role has its own attachment.
  auto other = profile.pool(GetParam().store)->getDbConnectionForRole(std::string(GetParam().role) != "CLIENT");
  EXPECT_NE(other->getAttachment(), again->getAttachment());
}

TEST_P(PoolTest, WithBitOneSetConnectionsAreNotReturned) {
  // The flag is set before the first acquire, so no entry of this test is returned under the
  // normal rule.
  processState.state->disabled = DbProcess::kReturnConnectionsToPool;
  // The connection is released at the end of this statement. With the flag clear, its entry would
  // be idle and `next` would reuse it.
  const auto attachment = acquire()->getAttachment();
  const auto next = acquire();
  EXPECT_EQ(list()->getIdleCount(), 0u);
  // The entry whose connection is gone still counts although it is not idle, so a second entry was
  // made for `next`. The attachment is the same one.
  EXPECT_EQ(list()->getCount(), 2);
  EXPECT_EQ(next->getAttachment(), attachment);
}

TEST_P(PoolTest, StatementsAreCachedPerTextAndRebound) {
  auto connection = acquire();
  // Held beyond the first transaction so that the pointer can be compared with what the second one
  // gets.
  SqlClient::IStatementPtr first;
  {
    DbTransaction transaction(connection);
    first = transaction.prepare(select());
    // The same transaction gets the same statement.
    EXPECT_EQ(transaction.prepare(select()), first);
  }
  {
    DbTransaction transaction(connection, DbTransactionKind::readOnly);
    const auto again = transaction.prepare(select());
    EXPECT_EQ(again, first);
    // The statement outlived the transaction it was prepared in, so the cache has to bind it to
    // the new one before it can be executed here.
    EXPECT_EQ(again->TransactionPtr(), transaction.getTransaction());
    again->Execute();
    EXPECT_TRUE(again->Fetch());
  }
  // Two preparations in the first transaction and one in the second make 3. The counter goes with
  // the connection's cache and not with a transaction.
  EXPECT_EQ(connection->getStatementCache()->useCounter(select()), 3u);
  const auto lines = profile.logger->texts(logFacility::sql);
  // One line for each preparation: the first reports a new statement with its plan, the other two
  // a cached one. The size is asserted because the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(L"Returning new statement: " + utf::utf8ToWide(select()) + L"\nPlan: "));
  EXPECT_NE(lines[0].find(L"PLAN ("), std::wstring::npos);
  EXPECT_TRUE(lines[1].starts_with(L"Returning cached statement: "));
}

TEST_P(PoolTest, WithBitTwoSetEveryPreparationIsNew) {
  // Set before the first preparation, so that even the first statement is made under the flag.
  processState.state->disabled = DbProcess::kReuseCachedStatements;
  auto connection = acquire();
  DbTransaction transaction(connection);
  const auto first = transaction.prepare(select());
  const auto second = transaction.prepare(select());
  EXPECT_NE(first, second);
  // The newer statement takes the older one's place under the same text, and its counter starts
  // again at 1 instead of reaching 2.
  EXPECT_EQ(connection->getStatementCache()->find(select()), second);
  EXPECT_EQ(connection->getStatementCache()->useCounter(select()), 1u);
  for (const auto& line : profile.logger->texts(logFacility::sql))
    EXPECT_TRUE(line.starts_with(L"Returning new statement: "));
}

TEST_P(PoolTest, AnUnpreparedStatementIsReplaced) {
  auto connection = acquire();
  DbTransaction transaction(connection);
  const auto statement = transaction.prepare("select * from rdb$database");
  // A failed fetch closes the statement in the client layer.
  statement->Close();
  // `statement` is the same object the cache holds, so closing it here leaves an unprepared
  // statement in the cache. Without that state the rest of the test would prove nothing.
  ASSERT_EQ(statement->Type(), SqlClient::StatementType::NotPrepared);
  const auto replaced = transaction.prepare("select * from rdb$database");
  EXPECT_NE(replaced, statement);
  EXPECT_EQ(replaced->Type(), SqlClient::StatementType::Select);
  // The replacement counts as a new entry with one use; the use of the closed statement is not
  // carried over.
  EXPECT_EQ(connection->getStatementCache()->useCounter("select * from rdb$database"), 1u);
}

TEST_P(PoolTest, TwoLiveTransactionsOnOneConnectionKeepTheirOwnCursors) {
  auto connection = acquire();
  // The rows are 1 and 2, filtered by the parameter. The outer cursor starts from 1 and reads both
  // rows, the inner one starts from 2 and reads one, so a shared cursor would show in the values.
  const std::string sql =
      "select r from (select 1 r from rdb$database union all select 2 from rdb$database) "
      "where r >= ? order by r";
  DbTransaction outer(connection);
  DbTransaction inner(connection, DbTransactionKind::readOnly);
  const auto outerRows = outer.prepare(sql);
  outerRows->Set(1, std::int32_t{1});
  outerRows->Execute();
  ASSERT_TRUE(outerRows->Fetch());
  // A nested user of the same text while the outer cursor is open.
  const auto innerRows = inner.prepare(sql);
  // Handing out the cached statement here would rebind it to the inner transaction and lose the
  // outer cursor's place, so a statement in use by a live transaction must not be shared.
  EXPECT_NE(innerRows, outerRows);
  EXPECT_EQ(outerRows->TransactionPtr(), outer.getTransaction());
  innerRows->Set(1, std::int32_t{2});
  innerRows->Execute();
  ASSERT_TRUE(innerRows->Fetch());
  std::int32_t value = 0;
  innerRows->Get(1, value);
  EXPECT_EQ(value, 2);
  EXPECT_FALSE(innerRows->Fetch());
  // The outer cursor still stands after its first row, although the inner one has been read to its
  // end in between.
  ASSERT_TRUE(outerRows->Fetch());
  outerRows->Get(1, value);
  EXPECT_EQ(value, 2);
  // The cache still holds the outer transaction's statement.
  EXPECT_EQ(connection->getStatementCache()->find(sql), outerRows);
}

// Follows one idle entry through four ticks: the counter falls from 1 to 0, the statement is
// erased, the empty cache is dropped, and the entry is closed. Each tick takes one step only.
TEST_P(PoolTest, MaintenanceTicksAgeDropAndClose) {
  {
    auto connection = acquire();
    DbTransaction transaction(connection, DbTransactionKind::readOnly);
    transaction.prepare(select());
  }
  // Holding the list lets the test read the counts without acquiring a connection, which would
  // take the entry out of the idle ones.
  const auto entries = list();
  ASSERT_EQ(entries->getIdleCount(), 1u);
  // Borrows the idle entry and gives it back when the lambda returns. It prepares nothing, so the
  // counter is read without being raised. The size is checked first so that the counter is not
  // asked for a text the cache no longer has.
  auto peek = [&] {
    auto connection = acquire();
    const auto cache = connection->getStatementCache();
    return std::make_pair(cache, cache->size() == 0 ? 0u : cache->useCounter(select()));
  };
  profile.wrapper->maintain();  // counter 1 -> 0
  // A statement whose counter has reached 0 stays cached for one more tick, so a use before then
  // would still find it.
  EXPECT_EQ(peek().second, 0u);
  EXPECT_EQ(peek().first->size(), 1u);
  profile.wrapper->maintain();  // erased
  EXPECT_EQ(peek().first->size(), 0u);
  profile.wrapper->maintain();  // the empty cache dropped
  // Only the list is read from here to the last tick, so no acquire comes between the third and
  // fourth ticks to put the entry back in use.
  EXPECT_EQ(entries->getCount(), 1);
  EXPECT_TRUE(entries->hasAttachment());
  profile.wrapper->maintain();  // the entry closed, and with it the attachment
  EXPECT_EQ(entries->getCount(), 0);
  EXPECT_EQ(entries->getIdleCount(), 0u);
  EXPECT_FALSE(entries->hasAttachment());
  // The next acquire opens a new attachment.
  EXPECT_TRUE(acquire()->getAttachment()->Connected());
  // The list survives losing its last entry and serves the role again, starting from one.
  EXPECT_EQ(entries->getCount(), 1);
}

TEST_P(PoolTest, ACounterOfHundredLastsFourTicks) {
  auto connection = acquire();
  {
    DbTransaction transaction(connection, DbTransactionKind::readOnly);
    // Each preparation adds one, so the counter stands at 100 when the connection is released.
    for (int i = 0; i < 100; ++i) transaction.prepare(select());
  }
  const auto cache = connection->getStatementCache();
  // Ticks pass over entries in use, so the connection must go back first. `cache` still reads the
  // same cache afterwards.
  connection.reset();
  // Each tick divides the counter by four and drops the remainder: 100, 25, 6, 1, 0. The fifth
  // tick finds 0 and erases the statement, so heavy use delays the erasing by a few ticks only.
  const std::uint32_t expected[] = {25, 6, 1, 0};
  for (std::uint32_t counter : expected) {
    profile.wrapper->maintain();
    EXPECT_EQ(cache->useCounter(select()), counter);
    EXPECT_EQ(cache->size(), 1u);
  }
  profile.wrapper->maintain();
  EXPECT_EQ(cache->size(), 0u);
}

TEST_P(PoolTest, EntriesInUseAreNotTouchedByTicks) {
  auto connection = acquire();
  DbTransaction transaction(connection, DbTransactionKind::readOnly);
  transaction.prepare(select());
  // Four ticks are enough to close an idle entry with this counter, as the test above shows. Here
  // the connection is held, so neither counter nor attachment changes.
  for (int i = 0; i < 4; ++i) profile.wrapper->maintain();
  EXPECT_EQ(connection->getStatementCache()->useCounter(select()), 1u);
  EXPECT_TRUE(list()->hasAttachment());
}

TEST_P(PoolTest, TheOwnerThreadAloneStartsTransactions) {
  auto connection = acquire();
  std::wstring message;
  // The async policy forces a second thread, and get() waits for it, so capturing locals by
  // reference holds. The exception is turned into a code on that thread.
  const HRESULT hr = std::async(std::launch::async, [&] {
                       // Both arguments are needed: with the connection alone in the parentheses,
                       // the statement would declare a new variable of that name instead of
                       // starting a transaction.
                       return failureCode([&] { DbTransaction(connection, DbTransactionKind::readWrite); }, &message);
                     }).get();
  EXPECT_EQ(hr, E_FAIL);
  // The message names the owning thread as eight hex digits, taken from the connection itself.
  EXPECT_NE(message.find(safeFormat(L"accesses connection acquired by thread %08x", connection->getOwnerThread())),
            std::wstring::npos);
  EXPECT_NE(message.find(L"Thread "), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(Databases, PoolTest, ::testing::ValuesIn(kCases), caseName);

// The bool picks the store or the common pool in the first test and the client or the other role
// in the second, whose pool is made from a path.
class PoolErrors : public ::testing::TestWithParam<bool> {
 protected:
  ProcessStateGuard processState;
  ProfilePools profile;
};

TEST_P(PoolErrors, ARoleNotGrantedFailsTheAcquireAndKeepsNoAttachment) {
  const auto pool = profile.pool(GetParam());
  // The second attempt shows that a failed acquire leaves nothing behind that would let the next
  // one pass or fail in another way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::wstring message;
    EXPECT_EQ(failureCode([&] { pool->getDbConnection("AUDITOR"); }, &message), VESK_E_UNKNOWN_ROLE);
    EXPECT_NE(message.find(L"Desired role \"AUDITOR\" does not match current_role \"NONE\" in database!"),
              std::wstring::npos)
        << message;
    // The list for the role exists even after the failure, but it has neither an entry nor an
    // attachment.
    const auto list = pool->findList("AUDITOR");
    EXPECT_EQ(list->getCount(), 0);
    EXPECT_FALSE(list->hasAttachment());
  }
  // A refused role does not spoil the pool for the others.
  EXPECT_TRUE(pool->getDbConnection("CLIENT")->getAttachment()->Connected());
}

TEST_P(PoolErrors, AMissingFileFailsTheAcquireAndKeepsNoAttachment) {
  DbConnectionPool pool(testDatabasePath("missing.fdb"), profile.logger);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The client layer's exception reaches the caller as it is, not turned into an
    // HResultException, so failureCode would not catch it.
    EXPECT_THROW(pool.getDbConnectionForRole(GetParam()), SqlClient::SQLException);
    EXPECT_FALSE(pool.findList(GetParam() ? "CLIENT" : "SYNCHRONIZATOR")->hasAttachment());
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, PoolErrors, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Store" : "Common"); });

TEST(PoolsWrapper, ErrorsAndTextsOfMissingPools) {
  ProcessStateGuard processState;
  auto logger = boost::make_shared<DbRecordingLogger>();
  DbConnectionPoolsWrapper wrapper(logger);
  std::wstring message;
  // The null GUID stands for the common database, whose absence raises whichever value the flag
  // has.
  for (bool raise : {true, false}) {
    EXPECT_EQ(failureCode([&] { wrapper.getExistingConnectionPool(Guid(), raise); }, &message), HRESULT(0x80070015));
    EXPECT_NE(message.find(L"Trying to access not prepared common database"), std::wstring::npos);
  }
  const Guid store("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  // For a store the flag decides: true raises, while false below gives an empty pointer and a
  // single warning. The raised text has the GUID plain and in lower case, the logged one in braces
  // and upper case.
  EXPECT_EQ(failureCode([&] { wrapper.getDbConnection(store, true, true); }, &message), MAPI_E_NOT_FOUND);
  EXPECT_NE(message.find(L"Trying to access non-existing store 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"),
            std::wstring::npos);
  // Drops whatever was logged so far, so that the size check below counts just the one call.
  logger->clear();
  EXPECT_FALSE(wrapper.getDbConnection(store, true, false));
  const auto lines = logger->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, logSeverity::warning);
  EXPECT_EQ(lines[0].facility, logFacility::database);
  EXPECT_EQ(lines[0].text, L"Connection pool for store {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9} doesn't exists");

  // A pool without a path.
  wrapper.addPool(store, L"");
  // The empty path was accepted by addPool; it is the acquire that fails, since a pool opens its
  // database only when asked for a connection.
  EXPECT_EQ(failureCode([&] { wrapper.getDbConnection(store, "CLIENT"); }, &message), HRESULT(0x80070015));
  EXPECT_NE(message.find(L"Database connection not opened"), std::wstring::npos);
  EXPECT_EQ(failureCode([&] { wrapper.getExistingConnectionPool(store, true)->getCount(); }, &message),
            HRESULT(0x80070015));
  EXPECT_NE(message.find(L"Database connection not opened!"), std::wstring::npos);
  // A second pool under the same GUID is refused even with another path, so the first one stays
  // until it is removed.
  EXPECT_FALSE(wrapper.addPool(store, L"other"));
  EXPECT_TRUE(wrapper.removePool(store));
  EXPECT_FALSE(wrapper.removePool(store));
}

TEST(PoolsWrapper, AStorePoolIsFoundByTheNamespaceOfItsFile) {
  ProcessStateGuard processState;
  ProfilePools profile;
  EXPECT_EQ(profile.pool(true)->getNamespaceGuid(), profile.namespaceGuid);
  EXPECT_FALSE(profile.pool(false)->getNamespaceGuid());
  std::vector<Guid> namespaces;
  profile.wrapper->getNamespaceGuids(namespaces);
  // The common pool has no namespace and is left out, so only the store's is listed.
  EXPECT_EQ(namespaces, std::vector<Guid>{profile.namespaceGuid});
  EXPECT_EQ(profile.wrapper->findStoreByNamespace(profile.namespaceGuid), profile.storeGuid);
  EXPECT_FALSE(profile.wrapper->findStoreByNamespace(Guid::create()));
  const auto connection = profile.wrapper->getDbConnectionByNamespace(profile.namespaceGuid, false);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->getNamespaceGuid(), profile.namespaceGuid);
  // False for the client flag means the SYNCHRONIZATOR role.
  EXPECT_EQ(connection->getRole(), "SYNCHRONIZATOR");
  EXPECT_FALSE(profile.wrapper->getDbConnectionByNamespace(Guid::create(), true));
  // The common database answers only the null namespace.
  EXPECT_EQ(profile.wrapper->getDbConnectionByNamespace(Guid(), true)->getMainStorage(),
            profile.pool(false)->getMainStorage());

  boost::shared_ptr<DbConnection> common;
  std::vector<boost::shared_ptr<DbConnection>> stores;
  profile.wrapper->getAllPools(true, common, stores);
  ASSERT_TRUE(common);
  EXPECT_FALSE(common->getNamespaceGuid());
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]->getNamespaceGuid(), profile.namespaceGuid);
  EXPECT_TRUE(stores[0]->isClient());

  // Thirty-six characters in braces have the length of a GUID but do not parse as one, and below
  // the extension is not exactly .fdb. Both give the null GUID.
  EXPECT_EQ(namespaceOfPath("/data/{" + std::string(36, 'x') + "}.fdb"), Guid());
  EXPECT_EQ(namespaceOfPath("/data/" + profile.namespaceGuid.toString() + ".fdbx"), Guid());
}

}  // namespace
