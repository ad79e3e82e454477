#pragma once
// The prepared statements of one pooled connection entry, by SQL text, each with a use
// counter that the maintenance tick ages. The connection's thread uses it while the
// entry is in use, the maintenance tick while it is idle; shared transactions may use a
// connection from other threads, so every access takes the cache's own mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "sqlclient/IStatement.h"

struct DbCachedStatement {
  SqlClient::IStatementPtr statement;
  std::uint32_t useCounter = 0;
};

class DbStatementCache {
 public:
  std::mutex& mutex() const noexcept { return mutex_; }
  // The statements; the caller holds mutex().
  std::map<std::string, DbCachedStatement>& statements() noexcept { return statements_; }

  // One maintenance tick over the cache of an idle entry: statements whose counter is 0
  // are erased, every other counter is divided by 4.
  void age();
  bool empty() const;
  std::size_t size() const;
  // The use counter of the text's statement, 0 when there is none.
  std::uint32_t useCounter(const std::string& sql) const;
  SqlClient::IStatementPtr find(const std::string& sql) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DbCachedStatement> statements_;  // guarded by mutex_
};
