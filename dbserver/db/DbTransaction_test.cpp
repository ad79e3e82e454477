// DbTransaction on common and store databases restored from the carried images, in
// both roles: kinds, ids, publishing of the cache level, abandoned work, threads and
// the accessor's connections.

#include <gtest/gtest.h>

#include <future>

#include "common/HResultException.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/props/testing/CacheTesting.h"
#include "platform/hresults.h"

namespace {

using namespace vesk::testing;

struct TransactionCase {
  bool store;
  const char* role;
};

// Crosses the two databases with the two roles, so each test body runs four times; expectations
// that depend on the role work it out from GetParam or the connection.
const TransactionCase kCases[] = {
    {false, "CLIENT"}, {false, "SYNCHRONIZATOR"}, {true, "CLIENT"}, {true, "SYNCHRONIZATOR"}};

constexpr DbCache::ObjectVersion kVersion = 77;

class TransactionTest : public ::testing::TestWithParam<TransactionCase> {
 protected:
  boost::shared_ptr<DbConnectionPool> pool() { return profile.pool(GetParam().store); }
  boost::shared_ptr<DbConnection> acquire() { return pool()->getDbConnection(GetParam().role); }
  std::string count() const { return "select count(*) from " + infoTable(GetParam().store); }
  std::string insert(int protection) const { return infoInsert(GetParam().store, protection); }

  // Counts through a read-only transaction of its own, so another transaction's insert shows only
  // once it has been committed. Opening that transaction takes an id, which matters to a test that
  // compares ids around this call.
  std::int64_t rows(const boost::shared_ptr<DbConnection>& connection) {
    DbTransaction reader(connection, DbTransactionKind::readOnly);
    const auto statement = reader.prepare(count());
    statement->Execute();
    EXPECT_TRUE(statement->Fetch());
    std::int64_t value = 0;
    statement->Get(1, value);
    return value;
  }
  // What the shared level holds of the test value.
  std::int64_t shared() {
    // Reads through a separate storage object rather than a transaction's own, so a value still
    // waiting in an uncommitted transaction comes back as kMiss.
    DbCache::Storage reader(pool()->getMainStorage(), DbTransaction::peekNextId());
    return readLong(reader, kVersion);
  }

  // Members are destroyed in reverse order, so the pools go first, while the cache switch and the
  // process state held by the two guards are still in force.
  CacheEnabledGuard cacheOn;
  ProcessStateGuard processState;
  ProfilePools profile;
};

TEST_P(TransactionTest, AReadOnlyTransactionRefusesWrites) {
  DbTransaction transaction(acquire(), DbTransactionKind::readOnly);
  EXPECT_TRUE(transaction.isReadOnly());
  EXPECT_THROW(transaction.executeImmediate(insert(1)), SqlClient::SQLException);
  // The two-flag constructor takes the read-only choice first: true here makes the write fail,
  // while the accessor test passes false in that place and inserts.
  DbTransaction flags(acquire(), true, true);
  EXPECT_THROW(flags.prepare(insert(1))->Execute(), SqlClient::SQLException);
}

// Traced with made-up numbers: if first opens with id 10, second gets 11, commitRetaining moves
// first to 12 and the final commit moves it to 13.
TEST_P(TransactionTest, IdsAreConsecutiveAndEveryReadWriteCommitTakesOne) {
  auto connection = acquire();
  DbTransaction first(connection);
  DbTransaction second(connection, DbTransactionKind::readOnly);
  EXPECT_EQ(second.getId(), first.getId() + 1);
  // With true as the last argument the value waits in the transaction's storage until a commit.
  // With false, as in the invalidation test, it reaches the shared level at once.
  first.getStorage()->setPropertyValue(kVersion, kLongTag, longValue(kLongTag, 5), true);
  first.commitRetaining();
  EXPECT_EQ(first.getId(), second.getId() + 1);
  EXPECT_EQ(first.getStorage()->getCommitSequence(), first.getId());
  EXPECT_EQ(shared(), 5);
  // commitRetaining leaves the engine transaction running, so the insert below needs no new start;
  // the plain commit further down ends it.
  EXPECT_TRUE(first.getTransaction()->Started());
  first.executeImmediate(insert(1));
  first.getStorage()->setPropertyValue(kVersion, kLongTag, longValue(kLongTag, 6), true);
  const auto before = first.getId();
  first.commit();
  EXPECT_EQ(first.getId(), before + 1);
  EXPECT_EQ(shared(), 6);
  EXPECT_FALSE(first.getTransaction()->Started());
  EXPECT_EQ(rows(connection), 1);
  // The id is 64 bits wide all the way into the cache.
  static_assert(sizeof(DbTransaction::Id) == 8);
}

TEST_P(TransactionTest, AReadOnlyCommitPublishesWithoutTheEngine) {
  DbTransaction transaction(acquire(), DbTransactionKind::readOnly);
  const auto id = transaction.getId();
  transaction.getStorage()->setPropertyValue(kVersion, kLongTag, longValue(kLongTag, 9), true);
  EXPECT_EQ(shared(), kMiss);
  // Nothing was written to the database, so the commit only moves the waiting value to the shared
  // level: the id stays the same and the engine transaction stays open.
  transaction.commit();
  EXPECT_EQ(transaction.getId(), id);
  EXPECT_EQ(transaction.getStorage()->getCommitSequence(), id);
  EXPECT_TRUE(transaction.getTransaction()->Started());
  EXPECT_EQ(shared(), 9);
}

TEST_P(TransactionTest, AnUncommittedReleaseLeavesNothing) {
  auto connection = acquire();
  {
    // The block ends with neither commit nor rollback, so the destructor has to undo the inserted
    // row and drop the waiting value.
    DbTransaction transaction(connection);
    transaction.executeImmediate(insert(1));
    transaction.getStorage()->setPropertyValue(kVersion, kLongTag, longValue(kLongTag, 3), true);
    EXPECT_EQ(readLong(*transaction.getStorage(), kVersion), 3);
  }
  EXPECT_EQ(rows(connection), 0);
  EXPECT_EQ(shared(), kMiss);
  // A rollback drops the local changes as well.
  DbTransaction rolledBack(connection);
  rolledBack.executeImmediate(insert(1));
  rolledBack.getStorage()->setPropertyValue(kVersion, kLongTag, longValue(kLongTag, 4), true);
  // Undoes the row and clears the waiting value, but keeps the transaction usable, so the same
  // object can still be asked for its storage and then be rolled back for good.
  rolledBack.rollbackRetaining();
  EXPECT_EQ(readLong(*rolledBack.getStorage(), kVersion), kMiss);
  rolledBack.rollback();
  EXPECT_EQ(rows(connection), 0);
}

TEST_P(TransactionTest, AnInPlaceInvalidationHoldsAgainstReadersBeforeTheCommit) {
  auto connection = acquire();
  {
    DbTransaction loader(connection, DbTransactionKind::readOnly);
    loader.getStorage()->setPropertyValue(kVersion, kLongTag, longValue(kLongTag, 1), false);
  }
  ASSERT_EQ(shared(), 1);
  DbTransaction writer(connection);
  // Takes effect in the shared level right away, before the writer commits, unlike a value set
  // with true.
  writer.getStorage()->invalidateObject(kVersion);
  EXPECT_EQ(shared(), kMiss);
  // A reader that read the database before the writer committed caches the old value.
  DbTransaction reader(connection, DbTransactionKind::readOnly);
  // The writer is still uncommitted, so this store is accepted and shows again; the commit below
  // has to remove it a second time.
  reader.getStorage()->setPropertyValue(kVersion, kLongTag, longValue(kLongTag, 1), false);
  EXPECT_EQ(shared(), 1);
  writer.executeImmediate(insert(1));
  writer.commit();
  EXPECT_EQ(shared(), kMiss);
  // Nor can it put the old value back; a reader made after the commit can cache.
  reader.getStorage()->setPropertyValue(kVersion, kLongTag, longValue(kLongTag, 1), false);
  EXPECT_EQ(shared(), kMiss);
  // Opened after the writer's commit, so its id is above the one that commit took; the reader's id
  // is below it, and its late store stayed hidden.
  DbTransaction later(connection, DbTransactionKind::readOnly);
  later.getStorage()->setPropertyValue(kVersion, kLongTag, longValue(kLongTag, 2), false);
  EXPECT_EQ(shared(), 2);

  // The same for a version that was not cached at all when it was invalidated.
  DbTransaction second(connection);
  second.getStorage()->invalidateObject(kVersion + 5);
  // Must be opened before the commit, so that its id is the older one. The version has no cached
  // entry to drop, so the commit has to leave something behind that still turns this late store
  // away.
  DbTransaction early(connection, DbTransactionKind::readOnly);
  second.commit();
  early.getStorage()->setPropertyValue(kVersion + 5, kLongTag, longValue(kLongTag, 1), false);
  // shared() looks at kVersion alone, so the neighbouring version needs a storage object of its
  // own.
  DbCache::Storage check(pool()->getMainStorage(), DbTransaction::peekNextId());
  EXPECT_EQ(readLong(check, kVersion + 5), kMiss);
}

TEST_P(TransactionTest, KindTwoWorksFromAnotherThread) {
  auto connection = acquire();
  // The connection was acquired on the test's thread, and the shared kind may still use it from
  // this one. get() waits for the work, so rows() runs after the commit.
  std::async(std::launch::async, [&] {
    DbTransaction shared(connection, DbTransactionKind::shared);
    EXPECT_FALSE(shared.isReadOnly());
    shared.prepare(insert(1))->Execute();
    shared.commit();
  }).get();
  EXPECT_EQ(rows(connection), 1);
  // The read-only kind is refused outside the connection's own thread. The constructor throws on
  // the worker, and get() rethrows the exception here, where the macro can catch it.
  EXPECT_THROW(std::async(std::launch::async, [&] { DbTransaction(connection, DbTransactionKind::readOnly); }).get(),
               HResultException);
}

TEST_P(TransactionTest, KindTwoAndTheOwnerShareTheStatementCacheSafely) {
  auto connection = acquire();
  auto work = [&](DbTransactionKind kind) {
    // Both threads run the same texts over and over, so they keep meeting on the same entries of
    // the connection's statement cache.
    for (int i = 0; i < 40; ++i) {
      DbTransaction transaction(connection, kind);
      const auto statement = transaction.prepare(count());
      statement->Execute();
      EXPECT_TRUE(statement->Fetch());
      transaction.prepare("select " + std::to_string(i % 5) + " from rdb$database");
    }
  };
  auto other = std::async(std::launch::async, work, DbTransactionKind::shared);
  work(DbTransactionKind::readOnly);
  other.get();
  // The count query and the five texts for i % 5 (0 to 4) make six distinct statements, so 80
  // rounds over two threads may not leave more than six entries.
  EXPECT_LE(connection->getStatementCache()->size(), 6u);
}

class CountingSource : public DbConnectionSource {
 public:
  CountingSource(boost::shared_ptr<DbConnectionPool> pool, std::string role)
      : pool_(std::move(pool)), role_(std::move(role)) {}
  void getDbConnection(boost::shared_ptr<DbConnection>& out) override {
    ++calls;
    out = pool_->getDbConnection(role_);
  }
  int calls = 0;

 private:
  boost::shared_ptr<DbConnectionPool> pool_;
  std::string role_;
};

TEST_P(TransactionTest, TheAccessorGivesTheConnectionAndTheTwoLevels) {
  CountingSource source(pool(), GetParam().role);
  DbTransaction transaction(source, false, true);
  EXPECT_EQ(source.calls, 3);
  // The constructor asks the source more than once, so a connection it does not keep has to return
  // to the role's list.
  EXPECT_EQ(pool()->findList(GetParam().role)->getIdleCount(), 1u);
  EXPECT_EQ(transaction.getStorage()->getMainStorage(), pool()->getMainStorage());
  EXPECT_EQ(transaction.getSecondStorage()->getMainStorage(), pool()->getSecondStorage());
  // Wrapping the role in std::string compares the text; comparing two const char* would compare
  // addresses.
  EXPECT_EQ(transaction.isClientConnection(), std::string(GetParam().role) == "CLIENT");
  transaction.executeImmediate(insert(1));
  transaction.commit();
  EXPECT_EQ(rows(transaction.getConnection()), 1);
}

TEST_P(TransactionTest, CommitTimesGoToTheLevel) {
  DbTransaction transaction(acquire());
  const bool client = transaction.isClientConnection();
  constexpr std::int64_t kTime = 0x01D9000012345678;
  transaction.cacheCommitTimes(kVersion, kVersion + 1, kTime, true);
  auto read = [&](DbCache::ObjectVersion version, ULONG tag) {
    PropTransferFormat target;
    transaction.getStorage()->getPropertyValue(nullptr, version, tag, 0, false, target, false);
    // A miss is reported as -1 with flags 0, a pair that cannot be mistaken for kTime.
    if (target.state != PropTransferFormat::STATE_VALUE) return std::make_pair(std::int64_t{-1}, USHORT{0});
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // 0x01D90000 and 0x12345678 join to 0x01D9000012345678, which is kTime.
    const std::int64_t value = static_cast<std::int64_t>((std::uint64_t{target.value.ft.dwHighDateTime} << 32) |
                                                         target.value.ft.dwLowDateTime);
    return std::make_pair(value, target.flags);
  };
  const USHORT flags = client ? 1 : 0;
  EXPECT_EQ(read(kVersion + 1, 0x670A0040), std::make_pair(kTime, flags));
  EXPECT_EQ(read(kVersion, 0x67090040), std::make_pair(kTime, flags));
  // This tag gets the time for a client connection only; for the other role it has to stay a miss.
  EXPECT_EQ(read(kVersion, 0x30080040).first, client ? kTime : -1);
}

// Builds names such as StoreCLIENT and CommonSYNCHRONIZATOR. They must be unique within the suite
// and hold only characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Databases, TransactionTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  return std::string(info.param.store ? "Store" : "Common") + info.param.role;
});

}  // namespace
