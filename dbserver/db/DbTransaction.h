#pragma once
// The unit of database work: one pooled connection, one started engine transaction on
// it and the transaction-local levels over the connection's two shared cache levels.
// Statements come from the connection's statement cache; a commit publishes the local
// cache changes under a new transaction id. Work that is not committed is abandoned by
// releasing the object: the engine rolls it back and the local changes are dropped.
//
// Ids come from one process-wide 64-bit counter (the first id is 1): every construction
// and every commit of a read-write transaction takes the next one, so that a commit's id
// is newer than every id handed out before it.

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "dbserver/db/DbConnection.h"
#include "dbserver/db/DbConnectionSource.h"
#include "dbserver/props/DbCacheStorage.h"
#include "sqlclient/IStatement.h"
#include "sqlclient/ITransaction.h"

class DbTransaction : private boost::noncopyable {
 public:
  using Id = DbCache::SequenceNumber;

  // Kind 0 (and any kind but 1 and 2): read-write, concurrency, no wait. Kind 1:
  // read-only, concurrency, no wait. Both only on the connection's own thread. Kind 2:
  // read-write, read committed, waiting for locks, from any thread.
  explicit DbTransaction(boost::shared_ptr<DbConnection> connection, int kind = 0);
  DbTransaction(boost::shared_ptr<DbConnection> connection, bool readOnly, bool readCommitted);
  // On a connection of the accessor; two more connections of it give the two shared
  // levels and are released at once.
  DbTransaction(DbConnectionSource& accessor, bool readOnly, bool readCommitted);
  // Releases the engine transaction, the second level, the level and the connection, in
  // this order.
  ~DbTransaction();

  // The connection's cached statement of the text, bound to this transaction.
  SqlClient::IStatementPtr prepare(const std::string& sql);
  // A new unprepared statement on this transaction; not cached.
  SqlClient::IStatementPtr createStatement();
  void executeImmediate(const std::string& sql);

  // Read-write: commits the engine transaction and takes a new id; every kind then
  // publishes the level under the id. The retaining form keeps the engine transaction.
  void commit();
  void commitRetaining();
  void rollback();
  void rollbackRetaining();

  // PR_LOCAL_COMMIT_TIME_MAX on the parent, PR_LOCAL_COMMIT_TIME on the object and, for
  // a modification on a client connection, PR_LAST_MODIFICATION_TIME on the object;
  // row flags 1 on a client connection, else 0.
  void cacheCommitTimes(DbCache::ObjectVersion objectVersion, DbCache::ObjectVersion parentVersion,
                        std::int64_t commitTime, bool modification);

  Id getId() const noexcept { return id_; }
  const boost::shared_ptr<DbCache::Storage>& getStorage() const noexcept { return storage_; }
  const boost::shared_ptr<DbCache::Storage>& getSecondStorage() const noexcept { return secondStorage_; }
  const boost::shared_ptr<DbConnection>& getConnection() const noexcept { return connection_; }
  const SqlClient::ITransactionPtr& getTransaction() const noexcept { return transaction_; }
  bool isClientConnection() const noexcept { return connection_->isClient(); }
  bool isReadOnly() const noexcept { return readOnly_; }

  // The id the next construction or commit would take, for tests that count.
  static Id peekNextId() noexcept;

 private:
  void makeStorages(const boost::shared_ptr<DbCache::MainStorage>& main,
                    const boost::shared_ptr<DbCache::MainStorage>& second);
  void finishCommit(bool retaining);

  Id id_;
  boost::shared_ptr<DbConnection> connection_;
  bool readOnly_;
  SqlClient::ITransactionPtr transaction_;
  boost::shared_ptr<DbCache::Storage> storage_;
  boost::shared_ptr<DbCache::Storage> secondStorage_;
};
