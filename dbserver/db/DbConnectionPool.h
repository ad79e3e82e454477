#pragma once
// The connections of one database file, one list per SQL role, and the two shared levels
// of the object and property cache that every transaction on the file binds to. A store
// file is named by its namespace GUID ("{...}.fdb"), which the pool keeps; the common
// database has none.

#include <boost/shared_ptr.hpp>
#include <map>
#include <string>

#include "common/Guid.h"
#include "common/ILogger.h"
#include "common/Lock.h"
#include "dbserver/db/DbCacheMainStorage.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/db/DbConnectionList.h"

class DbConnectionPool {
 public:
  // The path is the UTF-8 path handed to the engine.
  DbConnectionPool(std::string path, boost::shared_ptr<ILogger> logger);
  DbConnectionPool(const DbConnectionPool&) = delete;
  DbConnectionPool& operator=(const DbConnectionPool&) = delete;

  // A connection of the role, owned by the calling thread; the whole acquire runs under
  // the pool lock, opening the role's attachment when it has none.
  boost::shared_ptr<DbConnection> getDbConnection(const std::string& role);
  // "CLIENT" for true, "SYNCHRONIZATOR" for false.
  boost::shared_ptr<DbConnection> getDbConnectionForRole(bool client);

  const Guid& getNamespaceGuid() const noexcept { return namespace_; }
  const std::string& getPath() const noexcept { return path_; }
  // The entries of every role.
  int getCount() const;
  // The role's list, empty before its first acquire.
  boost::shared_ptr<DbConnectionList> findList(const std::string& role) const;
  void maintain();

  const boost::shared_ptr<DbCache::MainStorage>& getMainStorage() const noexcept { return mainStorage_; }
  const boost::shared_ptr<DbCache::MainStorage>& getSecondStorage() const noexcept { return secondStorage_; }

 private:
  const std::string path_;
  const boost::shared_ptr<ILogger> logger_;
  const Guid namespace_;
  const boost::shared_ptr<DbCache::MainStorage> mainStorage_;
  const boost::shared_ptr<DbCache::MainStorage> secondStorage_;
  CLock lock_;
  std::map<std::string, boost::shared_ptr<DbConnectionList>> roles_;  // guarded by lock_
};

// The namespace GUID of a database path: the braced GUID that the file name
// (38 characters and a four-character extension) begins with, else the null GUID.
Guid namespaceOfPath(const std::string& path);
