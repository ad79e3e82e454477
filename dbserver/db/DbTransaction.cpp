/*
 * Ties one engine transaction to a connection and to two cache storages labelled with the
 * transaction's id. Statements run in the engine transaction, which a read-only transaction may
 * start only on first use. Values cached meanwhile gather in the storage; a commit passes them to
 * the main cache, in a writing transaction only after the engine commit has succeeded, and a
 * rollback drops them. Ids come from one process-wide counter, and a writing transaction takes a
 * fresh one at each commit.
 */
#include "dbserver/db/DbTransaction.h"

#include <atomic>
#include <boost/make_shared.hpp>
#include <mutex>

#include "dbserver/db/PropTransferFormat.h"

namespace {

std::atomic<DbTransaction::Id> lastId{0};

// fetch_add returns the value before the addition, so the first id is 1 and concurrent callers get
// different ones.
DbTransaction::Id nextId() noexcept { return lastId.fetch_add(1) + 1; }

constexpr ULONG kLocalCommitTimeMax = 0x670A0040;
constexpr ULONG kLocalCommitTime = 0x67090040;
constexpr ULONG kLastModificationTime = 0x30080040;

}  // namespace

// Only a snapshot: another thread may take this id before the caller does.
DbTransaction::Id DbTransaction::peekNextId() noexcept { return lastId.load() + 1; }

DbTransaction::DbTransaction(boost::shared_ptr<DbConnection> connection, DbTransactionKind kind)
    : id_(nextId()), connection_(std::move(connection)), readOnly_(kind == DbTransactionKind::readOnly) {
  transaction_ = kind == DbTransactionKind::shared ? connection_->getSharedTransaction()
                                                   : connection_->getStartedTransaction(readOnly_, false);
  makeStorages(connection_->getMainStorage(), connection_->getSecondStorage());
}

DbTransaction::DbTransaction(boost::shared_ptr<DbConnection> connection, bool readOnly, bool readCommitted)
    : id_(nextId()), connection_(std::move(connection)), readOnly_(readOnly) {
  transaction_ = connection_->getStartedTransaction(readOnly, readCommitted);
  makeStorages(connection_->getMainStorage(), connection_->getSecondStorage());
}

DbTransaction::DbTransaction(DbConnectionSource& accessor, bool readOnly, bool readCommitted, EngineStart start)
    : id_(nextId()), readOnly_(readOnly), readCommitted_(readCommitted) {
  accessor.getDbConnection(connection_);
  // A writer starts at once whatever start says, because finishCommit and rollback use
  // transaction_ unchecked unless readOnly_ is set.
  if (!readOnly || start == EngineStart::atOnce) startedTransaction();
  boost::shared_ptr<DbConnection> forMain;
  accessor.getDbConnection(forMain);
  const boost::shared_ptr<DbCache::MainStorage> main = forMain->getMainStorage();
  forMain.reset();
  boost::shared_ptr<DbConnection> forSecond;
  accessor.getDbConnection(forSecond);
  const boost::shared_ptr<DbCache::MainStorage> second = forSecond->getSecondStorage();
  forSecond.reset();
  makeStorages(main, second);
}

DbTransaction::~DbTransaction() {
  // Ending the engine transaction releases the cursors of the connection's cached
  // statements that it still holds; a shared transaction on another thread may take one
  // of those statements as soon as this transaction no longer names it, so the end runs
  // under the cache's lock, which that taking also holds.
  if (connection_) {
    std::lock_guard guard(connection_->getStatementCache()->mutex());
    transaction_.reset();
  }
  // Already empty if there was a connection. The connection goes last, after the transaction and
  // the storages obtained through it.
  transaction_.reset();
  secondStorage_.reset();
  storage_.reset();
  connection_.reset();
}

void DbTransaction::makeStorages(const boost::shared_ptr<DbCache::MainStorage>& main,
                                 const boost::shared_ptr<DbCache::MainStorage>& second) {
  storage_ = boost::make_shared<DbCache::Storage>(main, id_);
  secondStorage_ = boost::make_shared<DbCache::Storage>(second, id_);
}

const SqlClient::ITransactionPtr& DbTransaction::startedTransaction() {
  // Reached with no transaction when a read-only start was deferred; later calls return the same
  // one.
  if (!transaction_) transaction_ = connection_->getStartedTransaction(readOnly_, readCommitted_);
  return transaction_;
}

const SqlClient::ITransactionPtr& DbTransaction::getTransaction() { return startedTransaction(); }

SqlClient::IStatementPtr DbTransaction::prepare(const std::string& sql) {
  return connection_->prepareStatement(sql, startedTransaction());
}

SqlClient::IStatementPtr DbTransaction::createStatement() { return connection_->createStatement(startedTransaction()); }

void DbTransaction::executeImmediate(const std::string& sql) { createStatement()->ExecuteImmediate(sql); }

void DbTransaction::commit() { finishCommit(false); }

void DbTransaction::commitRetaining() { finishCommit(true); }

void DbTransaction::finishCommit(bool retaining) {
  // A read-only commit leaves the engine transaction open and keeps the id; only the cached values
  // are passed on.
  if (!readOnly_) {
    if (retaining) {
      transaction_->CommitRetain();
    } else {
      transaction_->Commit();
    }
    // A commit that throws skips this, so neither the id nor the main cache changes; after a
    // successful one the values are published under the new id.
    id_ = nextId();
  }
  storage_->commitToMainCache(id_);
}

// The id stays as it is, unlike after a writer's commit.
void DbTransaction::rollback() {
  if (!readOnly_) transaction_->Rollback();
  storage_->rollbackLocalChanges();
}

void DbTransaction::rollbackRetaining() {
  if (!readOnly_) transaction_->RollbackRetain();
  storage_->rollbackLocalChanges();
}

void DbTransaction::cacheCommitTimes(DbCache::ObjectVersion objectVersion, DbCache::ObjectVersion parentVersion,
                                     std::int64_t commitTime, bool modification) {
  const bool client = connection_->isClient();
  const USHORT rowFlags = client ? 1 : 0;
  const auto record = [&](DbCache::ObjectVersion version, ULONG tag) {
    PropTransferFormat value;
    value.setNumeric(nullptr, tag, commitTime, false, rowFlags);
    storage_->setPropertyValue(version, tag, value, true);
  };
  // Parent and object get the same time under different tags; a modification over a client
  // connection adds a third record, on the object.
  record(parentVersion, kLocalCommitTimeMax);
  record(objectVersion, kLocalCommitTime);
  if (modification && client) record(objectVersion, kLastModificationTime);
}
