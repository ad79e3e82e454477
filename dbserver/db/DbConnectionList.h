#pragma once
// The connections of one SQL role on one database file: one engine attachment opened
// with the role (and checked to have it), shared by every entry, and a stack of idle
// entries, the one returned last taken first. An entry is the attachment with its own
// statement cache. The maintenance tick ages the idle entries' caches, closes entries
// whose cache is gone and drops the attachment once no entry is left.

#include <boost/shared_ptr.hpp>
#include <list>
#include <string>

#include "common/Lock.h"
#include "dbserver/db/DbStatementCache.h"
#include "sqlclient/IDatabase.h"

class DbConnectionList {
 public:
  struct Entry {
    SqlClient::IDatabasePtr attachment;
    boost::shared_ptr<DbStatementCache> statementCache;  // empty for a new entry
  };

  static boost::shared_ptr<DbConnectionList> create(const std::string& path, const std::string& role);
  virtual ~DbConnectionList() = default;
  DbConnectionList(const DbConnectionList&) = delete;
  DbConnectionList& operator=(const DbConnectionList&) = delete;

  // The top idle entry, or a new one on the attachment (opened and checked first when
  // the list has none; a failed open or check keeps no attachment).
  Entry acquire();
  // Pushes the entry on the idle stack and empties the caller's copy.
  void release(Entry& entry);
  void maintain();

  const std::string& getRole() const noexcept { return role_; }
  // Entries made and not yet closed, idle or in use.
  int getCount() const;
  std::size_t getIdleCount() const;
  bool hasAttachment() const;

 protected:
  DbConnectionList(std::string path, std::string role);

 private:
  Entry openDatabase();
  void checkRole(const SqlClient::IDatabasePtr& attachment) const;

  const std::string path_;
  const std::string role_;
  CLock lock_;
  std::list<Entry> idle_;               // guarded by lock_; back is the top
  int count_ = 0;                       // guarded by lock_
  SqlClient::IDatabasePtr attachment_;  // guarded by lock_
};
