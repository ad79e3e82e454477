#pragma once
// What the named-property cache needs of the profile that owns it: pooled connections
// of the profile's common database in a SQL role, and the profile's log, from which the
// cache makes its logger. The profile's database operations answer it through a member; the owner
// outlives the cache, which keeps only a plain pointer to it.

#include <boost/shared_ptr.hpp>

class DbConnection;
class ProfileLog;

class NamedPropsCacheOwner {
 public:
  // A pooled connection of the common database in the role "CLIENT" (client true) or
  // "SYNCHRONIZATOR" (client false), taken under the owner's pools lock. Raises when the
  // profile has no common database.
  virtual boost::shared_ptr<DbConnection> getCommonDbConnection(bool client) = 0;
  // The profile's log.
  virtual const ProfileLog& getProfileLog() const = 0;

 protected:
  ~NamedPropsCacheOwner() = default;
};
