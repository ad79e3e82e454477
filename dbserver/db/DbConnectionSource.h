#pragma once
// Where a transaction made for a property accessor gets its connections: each call
// acquires a connection of the accessor's store in its role, checked to be the store it
// was bound to (the property objects' accessor implements it).

#include <boost/shared_ptr.hpp>

class DbConnection;

class DbConnectionSource {
 public:
  virtual void getDbConnection(boost::shared_ptr<DbConnection>& out) = 0;

 protected:
  ~DbConnectionSource() = default;
};
