/*
 * Wraps one list entry for its holder: statements are prepared through the entry's cache, and
 * transactions are started on its attachment. The constructor makes sure a cache exists,
 * prepareStatement works under that cache's mutex, and the destructor hands the entry back to the
 * list. Because the cache travels with the entry, a text prepared through one connection can be
 * answered from the cache by a later one.
 */
#include "dbserver/db/DbConnection.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "dbserver/db/DbProcessState.h"
#include "platform/kernel/ThreadId.h"
#include "platform/winerror.h"
#include "sqlclient/Exception.h"
#include "sqlclient/Factories.h"

// A macro and not a function, so that __LINE__ gives the line of the raise.
#define POOL_HERE(function) (ErrorLocation{"DbConnectionPool", __LINE__, function})

namespace {

// make_shared needs a constructor it can reach, and DbConnection's is protected; this derived type
// opens it to this file alone.
struct DbConnectionCreator : DbConnection {
  template <class... Args>
  explicit DbConnectionCreator(Args&&... args) : DbConnection(std::forward<Args>(args)...) {}
};

// Whether a transaction other than `caller` that has not ended holds the statement.
bool heldByAnother(const SqlClient::IStatementPtr& statement, const SqlClient::ITransactionPtr& caller) {
  const SqlClient::ITransactionPtr bound = statement->TransactionPtr();
  return bound && bound != caller && bound->Started();
}

}  // namespace

boost::shared_ptr<DbConnection> DbConnection::create(boost::weak_ptr<DbConnectionList> list, std::string role,
                                                     DbConnectionList::Entry entry, const Guid& namespaceGuid,
                                                     boost::shared_ptr<ILogger> logger,
                                                     boost::shared_ptr<DbCache::MainStorage> mainStorage,
                                                     boost::shared_ptr<DbCache::MainStorage> secondStorage) {
  return boost::make_shared<DbConnectionCreator>(std::move(list), std::move(role), std::move(entry), namespaceGuid,
                                                 std::move(logger), std::move(mainStorage), std::move(secondStorage));
}

DbConnection::DbConnection(boost::weak_ptr<DbConnectionList> list, std::string role, DbConnectionList::Entry entry,
                           const Guid& namespaceGuid, boost::shared_ptr<ILogger> logger,
                           boost::shared_ptr<DbCache::MainStorage> mainStorage,
                           boost::shared_ptr<DbCache::MainStorage> secondStorage)
    : entry_(std::move(entry)),
      list_(std::move(list)),
      role_(std::move(role)),
      ownerThread_(GetCurrentThreadId()),
      namespace_(namespaceGuid),
      mainStorage_(std::move(mainStorage)),
      secondStorage_(std::move(secondStorage)),
      logger_(std::move(logger)) {
  // New entries, and idle ones whose cache maintain() took away, arrive without a cache, while
  // prepareStatement dereferences it unchecked.
  if (!entry_.statementCache) entry_.statementCache = boost::make_shared<StatementCache>();
}

DbConnection::~DbConnection() {
  try {
    if (!DbProcess::isDatabaseOptimizationEnabled(DbProcess::kReturnConnectionsToPool)) return;
    // The list is held weakly and may be gone by now; the entry then dies with this object.
    // release() can throw while it grows the idle list, and no exception may leave a destructor.
    if (const auto list = list_.lock()) list->release(entry_);
  } catch (const std::exception&) {
    // The entry is dropped with the connection.
  }
}

SqlClient::IStatementPtr DbConnection::prepareStatement(const std::string& sql,
                                                        const SqlClient::ITransactionPtr& transaction) {
  const bool reuse = DbProcess::isDatabaseOptimizationEnabled(DbProcess::kReuseCachedStatements);
  SqlClient::IStatementPtr statement;
  bool cached = false;
  bool outsideCache = false;
  {
    // Held until the new statement is stored, so the lookup and the insertion are one step for
    // other users of this cache.
    std::lock_guard guard(entry_.statementCache->mutex());
    auto& statements = entry_.statementCache->statements();
    const auto found = statements.find(sql);
    if (reuse && found != statements.end() &&
        found->second.statement->Type() != SqlClient::StatementType::NotPrepared) {
      // The caller's own transaction does not count as another, so asking twice for one text
      // within it gives the same statement object.
      if (heldByAnother(found->second.statement, transaction)) {
        outsideCache = true;
      } else {
        ++found->second.useCounter;
        statement = found->second.statement;
        // The cached statement may still be bound to an ended transaction, so it is rebound before
        // the caller can execute it.
        statement->SetTransaction(transaction);
        cached = true;
      }
    }
    // With reuse on, a first call stores the text with counter 1 and a second raises it to 2. A
    // third call, made while another live transaction holds the statement, gets its own statement
    // and leaves the stored counter at 2.
    if (!statement) {
      statement = createStatement(transaction);
      statement->Prepare(sql);
      // Stored only after Prepare has returned, so a text that fails to prepare leaves the map as
      // it was.
      if (!outsideCache) statements[sql] = CachedStatement{statement, 1};
    }
  }
  logStatement(statement, sql, cached);
  return statement;
}

void DbConnection::logStatement(const SqlClient::IStatementPtr& statement, const std::string& sql, bool cached) const {
  // Tested first because the plan is fetched for this message alone.
  if (!logger_ || !logger_->isEnabled(logSeverity::info, logFacility::sql)) return;
  std::string plan;
  try {
    statement->Plan(plan);
  } catch (const SqlClient::LogicException&) {
    plan = "Unknown";
  }
  logger_->log(logSeverity::info, logFacility::sql, "DbConnectionPool", __LINE__, "DbConnection::prepareStatement",
               safeFormat(L"Returning %s statement: %s\nPlan: %s", cached ? "cached" : "new", sql, plan), 0);
}

SqlClient::IStatementPtr DbConnection::createStatement(const SqlClient::ITransactionPtr& transaction) {
  return SqlClient::StatementFactory(entry_.attachment, transaction, "");
}

SqlClient::ITransactionPtr DbConnection::getStartedTransaction(bool readOnly, bool readCommitted) {
  const DWORD caller = GetCurrentThreadId();
  // Both ids are printed as eight hex digits: thread 420 appears as 000001a4.
  if (caller != ownerThread_) {
    POOL_HERE("DbConnection::getStartedTransaction")
        .raise(E_FAIL, safeFormat(L"Thread %08x accesses connection acquired by thread %08x", caller, ownerThread_));
  }
  // With NoWait a lock conflict is reported at once instead of blocking the owner thread. For
  // example, (false, true) gives a Write transaction at ReadCommittedNoRecordVersion, and (true,
  // false) a Read one at Concurrency.
  auto transaction = SqlClient::TransactionFactory(
      entry_.attachment, readOnly ? SqlClient::AccessMode::Read : SqlClient::AccessMode::Write,
      readCommitted ? SqlClient::IsolationLevel::ReadCommittedNoRecordVersion : SqlClient::IsolationLevel::Concurrency,
      SqlClient::LockResolution::NoWait, 0);
  transaction->Start();
  return transaction;
}

SqlClient::ITransactionPtr DbConnection::getSharedTransaction() {
  // Unlike getStartedTransaction this has no owner check, and a lock conflict waits for the other
  // transaction to finish.
  auto transaction = SqlClient::TransactionFactory(entry_.attachment, SqlClient::AccessMode::Write,
                                                   SqlClient::IsolationLevel::ReadCommittedRecordVersion,
                                                   SqlClient::LockResolution::Wait, 0);
  transaction->Start();
  return transaction;
}
