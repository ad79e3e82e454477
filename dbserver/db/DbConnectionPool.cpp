/*
 * Routes each request to the list of its role, creating that list on first use, and wraps the
 * acquired entry in a DbConnection that shares the pool's namespace, logger and cache storages.
 * Calls that reach into the lists take the pool lock first and the list's own lock second; new
 * code must keep that order.
 */
#include "dbserver/db/DbConnectionPool.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "platform/winerror.h"

#define POOL_HERE(function) (ErrorLocation{"DbConnectionPool", __LINE__, function})

namespace {

constexpr HRESULT kNotReady = HRESULT(0x80070015);

}  // namespace

Guid namespaceOfPath(const std::string& path) {
  // For a path of "/db/", a 38-character braced GUID and ".fdb", slash is 3 and the name is the 42
  // characters after it. A name such as "common.fdb" has 10 and yields the null GUID.
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  Guid guid;
  if (name.size() == 42 && guid.tryAssign(name.substr(0, 38)) == S_OK) return guid;
  return Guid();
}

// The later initializers read the members path_ and logger_, since the parameters have been moved
// from; those two must stay declared first.
DbConnectionPool::DbConnectionPool(std::string path, boost::shared_ptr<ILogger> logger)
    : path_(std::move(path)),
      logger_(std::move(logger)),
      namespace_(namespaceOfPath(path_)),
      mainStorage_(boost::make_shared<DbCache::MainStorage>(logger_)),
      secondStorage_(boost::make_shared<DbCache::MainStorage>(1, logger_, true)) {}

boost::shared_ptr<DbConnection> DbConnectionPool::getDbConnection(const std::string& role) {
  CLockGuard guard(lock_);
  if (path_.empty()) POOL_HERE("DbConnectionPool::getDbConnection").raise(kNotReady, L"Database connection not opened");
  auto found = roles_.find(role);
  // The list is stored before acquire() runs, so after a failed open the next call tries again
  // through the same list.
  if (found == roles_.end()) found = roles_.emplace(role, DbConnectionList::create(path_, role)).first;
  const boost::shared_ptr<DbConnectionList>& list = found->second;
  DbConnectionList::Entry entry = list->acquire();
  return DbConnection::create(list, role, std::move(entry), namespace_, logger_, mainStorage_, secondStorage_);
}

boost::shared_ptr<DbConnection> DbConnectionPool::getDbConnectionForRole(bool client) {
  return getDbConnection(client ? "CLIENT" : "SYNCHRONIZATOR");
}

int DbConnectionPool::getCount() const {
  CLockGuard guard(lock_);
  if (path_.empty()) POOL_HERE("DbConnectionPool::getCount").raise(kNotReady, L"Database connection not opened!");
  int count = 0;
  for (const auto& [role, list] : roles_) count += list->getCount();
  return count;
}

boost::shared_ptr<DbConnectionList> DbConnectionPool::findList(const std::string& role) const {
  CLockGuard guard(lock_);
  // find() and not operator[], which would insert a null list for an unknown role.
  const auto found = roles_.find(role);
  return found == roles_.end() ? boost::shared_ptr<DbConnectionList>() : found->second;
}

void DbConnectionPool::maintain() {
  CLockGuard guard(lock_);
  // Lists stay in the map even when their last entry is closed, so connections' weak references to
  // them hold while the pool lives.
  for (const auto& [role, list] : roles_) list->maintain();
}
