#pragma once
// One pooled use of a database file's attachment in one SQL role: bound to the thread
// that acquired it, preparing statements through its entry's statement cache, starting
// the engine transactions of DbTransaction, and giving its entry back to its list when
// the last holder lets it go (unless optimisation bit 1 is set).

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <string>

#include "common/Guid.h"
#include "common/ILogger.h"
#include "dbserver/db/DbCacheMainStorage.h"
#include "dbserver/db/DbConnectionList.h"
#include "dbserver/db/DbStatementCache.h"
#include "sqlclient/IStatement.h"
#include "sqlclient/ITransaction.h"

class DbConnection {
 public:
  using StatementCache = DbStatementCache;
  using CachedStatement = DbCachedStatement;

  static boost::shared_ptr<DbConnection> create(boost::weak_ptr<DbConnectionList> list, std::string role,
                                                DbConnectionList::Entry entry, const Guid& namespaceGuid,
                                                boost::shared_ptr<ILogger> logger,
                                                boost::shared_ptr<DbCache::MainStorage> mainStorage,
                                                boost::shared_ptr<DbCache::MainStorage> secondStorage);
  virtual ~DbConnection();
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  // The text's statement bound to the transaction. The cached one is answered (its
  // counter raised) when reuse is on, it is still prepared and no other live
  // transaction holds it; one that another live transaction holds is left to it and a
  // statement outside the cache is prepared. Otherwise a new statement replaces the
  // cached one with counter 1.
  SqlClient::IStatementPtr prepareStatement(const std::string& sql, const SqlClient::ITransactionPtr& transaction);
  // A new unprepared statement on the attachment and the transaction; not cached.
  SqlClient::IStatementPtr createStatement(const SqlClient::ITransactionPtr& transaction);
  // Write or Read, ReadCommittedNoRecordVersion or Concurrency, NoWait; started. Only the
  // owner thread (E_FAIL naming both threads).
  SqlClient::ITransactionPtr getStartedTransaction(bool readOnly, bool readCommitted);
  // Write, ReadCommittedRecordVersion, Wait; started; from any thread.
  SqlClient::ITransactionPtr getSharedTransaction();

  bool isClient() const noexcept { return role_ == "CLIENT"; }
  const std::string& getRole() const noexcept { return role_; }
  const Guid& getNamespaceGuid() const noexcept { return namespace_; }
  const boost::shared_ptr<DbCache::MainStorage>& getMainStorage() const noexcept { return mainStorage_; }
  const boost::shared_ptr<DbCache::MainStorage>& getSecondStorage() const noexcept { return secondStorage_; }
  const SqlClient::IDatabasePtr& getAttachment() const noexcept { return entry_.attachment; }
  const boost::shared_ptr<StatementCache>& getStatementCache() const noexcept { return entry_.statementCache; }
  DWORD getOwnerThread() const noexcept { return ownerThread_; }

 protected:
  DbConnection(boost::weak_ptr<DbConnectionList> list, std::string role, DbConnectionList::Entry entry,
               const Guid& namespaceGuid, boost::shared_ptr<ILogger> logger,
               boost::shared_ptr<DbCache::MainStorage> mainStorage,
               boost::shared_ptr<DbCache::MainStorage> secondStorage);

 private:
  void logStatement(const SqlClient::IStatementPtr& statement, const std::string& sql, bool cached) const;

  DbConnectionList::Entry entry_;
  const boost::weak_ptr<DbConnectionList> list_;
  const std::string role_;
  const DWORD ownerThread_;
  const Guid namespace_;
  const boost::shared_ptr<DbCache::MainStorage> mainStorage_;
  const boost::shared_ptr<DbCache::MainStorage> secondStorage_;
  const boost::shared_ptr<ILogger> logger_;
};
