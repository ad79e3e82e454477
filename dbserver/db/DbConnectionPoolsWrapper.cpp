/*
 * Finds the connection pool for a store or a namespace and hands out connections from it. The
 * requests by store go through getExistingConnectionPool, which decides whether a missing pool
 * raises or is logged; those by namespace search the map and answer empty. Pools are shared
 * pointers, so one found under the lock stays alive for its caller even if removePool drops it
 * meanwhile.
 */
#include "dbserver/db/DbConnectionPoolsWrapper.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "config/Log/Logger.h"
#include "dbserver/db/DbUtilities.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

// A macro, so that __LINE__ is the line of the place that raises.
#define WRAPPER_HERE(function) (ErrorLocation{"DbConnectionPoolsWrapper", __LINE__, function})

namespace {

// A failure code and an exception both end as a null logger, so the wrapper can be built without a
// log. Users of logger_ must therefore check it.
boost::shared_ptr<ILogger> makeLogger(ILog* log) {
  boost::shared_ptr<ILogger> logger;
  try {
    if (FAILED(createLogger(logger, ComPtr<ILog>(log)))) logger.reset();
  } catch (const std::exception&) {
    logger.reset();
  }
  return logger;
}

}  // namespace

DbConnectionPoolsWrapper::DbConnectionPoolsWrapper(ILog* log) : DbConnectionPoolsWrapper(makeLogger(log)) {}

DbConnectionPoolsWrapper::DbConnectionPoolsWrapper(boost::shared_ptr<ILogger> logger) : logger_(std::move(logger)) {
  // Reads the member, because the parameter has been moved from by now.
  DbUtilities::registerFirebirdPath(logger_);
}

DbConnectionPoolsWrapper::~DbConnectionPoolsWrapper() = default;

bool DbConnectionPoolsWrapper::addPool(const Guid& store, const std::wstring& path) {
  CLockGuard guard(*this);
  // Checked under the same lock as the insertion, so two callers cannot both add a pool for one
  // GUID.
  if (pools_.count(store) != 0) return false;
  pools_.emplace(store, boost::make_shared<DbConnectionPool>(utf::wideToUtf8(path), logger_));
  return true;
}

boost::shared_ptr<DbConnectionPool> DbConnectionPoolsWrapper::getExistingConnectionPool(const Guid& store, bool raise) {
  CLockGuard guard(*this);
  const auto found = pools_.find(store);
  if (found != pools_.end()) return found->second;
  // Comes before the flag is looked at, so the null GUID never gets an empty answer.
  if (!store) {
    WRAPPER_HERE("DbConnectionPoolsWrapper::getExistingConnectionPool")
        .raise(HRESULT(0x80070015), L"Trying to access not prepared common database");
  }
  if (raise) {
    WRAPPER_HERE("DbConnectionPoolsWrapper::getExistingConnectionPool")
        .raiseFormatted(MAPI_E_NOT_FOUND, "Trying to access non-existing store %s", store.toPlainString());
  }
  // Asked first so that the text is formatted only when it will be written.
  if (logger_ && logger_->isEnabled(logSeverity::warning, logFacility::database)) {
    logger_->log(logSeverity::warning, logFacility::database, "DbConnectionPoolsWrapper", __LINE__,
                 "DbConnectionPoolsWrapper::getExistingConnectionPool",
                 safeFormat(L"Connection pool for store %s doesn't exists", store.toWString()), 0);
  }
  return {};
}

boost::shared_ptr<DbConnection> DbConnectionPoolsWrapper::getDbConnection(const Guid& store, bool client, bool raise) {
  const auto pool = getExistingConnectionPool(store, raise);
  return pool ? pool->getDbConnectionForRole(client) : boost::shared_ptr<DbConnection>();
}

boost::shared_ptr<DbConnection> DbConnectionPoolsWrapper::getDbConnection(const Guid& store, const std::string& role) {
  // With true a missing pool raises, so the result is used without a check.
  return getExistingConnectionPool(store, true)->getDbConnection(role);
}

boost::shared_ptr<DbConnection> DbConnectionPoolsWrapper::getDbConnectionByNamespace(const Guid& namespaceGuid,
                                                                                     bool client) {
  boost::shared_ptr<DbConnectionPool> pool;
  {
    // The lock ends with this block. Opening a connection may take long and must not hold up other
    // users of the map.
    CLockGuard guard(*this);
    for (const auto& [store, candidate] : pools_) {
      // A null namespace matches a pool that has none, such as the common database's.
      if (candidate->getNamespaceGuid() == namespaceGuid) {
        pool = candidate;
        break;
      }
    }
  }
  return pool ? pool->getDbConnectionForRole(client) : boost::shared_ptr<DbConnection>();
}

Guid DbConnectionPoolsWrapper::findStoreByNamespace(const Guid& namespaceGuid) {
  CLockGuard guard(*this);
  for (const auto& [store, pool] : pools_)
    if (pool->getNamespaceGuid() == namespaceGuid) return store;
  // The null GUID is also the common database's key, so a caller asking for the null namespace
  // cannot tell the two answers apart.
  return Guid();
}

void DbConnectionPoolsWrapper::getNamespaceGuids(std::vector<Guid>& out) {
  CLockGuard guard(*this);
  for (const auto& [store, pool] : pools_)
    if (pool->getNamespaceGuid()) out.push_back(pool->getNamespaceGuid());
}

void DbConnectionPoolsWrapper::getAllPools(bool client, boost::shared_ptr<DbConnection>& common,
                                           std::vector<boost::shared_ptr<DbConnection>>& stores) {
  common.reset();
  stores.clear();
  CLockGuard guard(*this);
  // The lock is held throughout. If one pool raises, the exception leaves the outputs with the
  // connections gathered up to then.
  for (const auto& [store, pool] : pools_) {
    if (!store) {
      common = pool->getDbConnectionForRole(client);
    } else {
      stores.push_back(pool->getDbConnectionForRole(client));
    }
  }
}

bool DbConnectionPoolsWrapper::removePool(const Guid& store) {
  CLockGuard guard(*this);
  return pools_.erase(store) != 0;
}

void DbConnectionPoolsWrapper::clear() { pools_.clear(); }

void DbConnectionPoolsWrapper::maintain() {
  std::vector<boost::shared_ptr<DbConnectionPool>> pools;
  {
    CLockGuard guard(*this);
    // Copies the pools so that their maintenance runs without the lock. A pool removed in the
    // meantime still gets this one tick.
    for (const auto& [store, pool] : pools_) pools.push_back(pool);
  }
  for (const auto& pool : pools) pool->maintain();
}
