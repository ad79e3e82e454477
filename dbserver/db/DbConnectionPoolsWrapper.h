#pragma once
// The connection pools of one profile: the pool of each store's database file by store
// GUID, and of the common database under the null GUID. The wrapper's lock guards only
// the map; connections are acquired from a pool outside it, except by getAllPools.

#include <boost/shared_ptr.hpp>
#include <map>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "common/ILog.h"
#include "common/ILogger.h"
#include "common/Lock.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/db/DbConnectionPool.h"

class DbConnectionPoolsWrapper : public CLock {
 public:
  // A watching logger on the profile's log (none when it cannot be made); the engine
  // folder is registered.
  explicit DbConnectionPoolsWrapper(ILog* log);
  explicit DbConnectionPoolsWrapper(boost::shared_ptr<ILogger> logger);
  ~DbConnectionPoolsWrapper() override;

  // Maps a new pool of the file (the wide path goes to the engine as UTF-8); false,
  // changing nothing, when the GUID has one.
  bool addPool(const Guid& store, const std::wstring& path);
  // The pool of the GUID. A missing common database always raises; a missing store
  // raises MAPI_E_NOT_FOUND when asked, else is logged and answered empty.
  boost::shared_ptr<DbConnectionPool> getExistingConnectionPool(const Guid& store, bool raise);
  boost::shared_ptr<DbConnection> getDbConnection(const Guid& store, bool client, bool raise);
  boost::shared_ptr<DbConnection> getDbConnection(const Guid& store, const std::string& role);
  // From the first pool in GUID order with the namespace; empty when none has it.
  boost::shared_ptr<DbConnection> getDbConnectionByNamespace(const Guid& namespaceGuid, bool client);
  // The store GUID of the first pool with the namespace, else the null GUID.
  Guid findStoreByNamespace(const Guid& namespaceGuid);
  // Appends the namespaces that are not null, in GUID order.
  void getNamespaceGuids(std::vector<Guid>& out);
  // One connection of the role from every pool, the common database's apart.
  void getAllPools(bool client, boost::shared_ptr<DbConnection>& common,
                   std::vector<boost::shared_ptr<DbConnection>>& stores);
  bool removePool(const Guid& store);
  // Without the wrapper lock: its callers hold the database manager's pools lock.
  void clear();
  void maintain();

  const boost::shared_ptr<ILogger>& getLogger() const noexcept { return logger_; }

 private:
  boost::shared_ptr<ILogger> logger_;
  std::map<Guid, boost::shared_ptr<DbConnectionPool>> pools_;  // guarded by the CLock base
};
