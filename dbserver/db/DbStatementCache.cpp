/*
 * Ages and looks up cached statements, each method taking the cache's mutex itself; a caller
 * already holding mutex() must not call them, since a std::mutex is not recursive.
 */
#include "dbserver/db/DbStatementCache.h"

void DbStatementCache::age() {
  std::lock_guard guard(mutex_);
  for (auto entry = statements_.begin(); entry != statements_.end();) {
    if (entry->second.useCounter == 0) {
      entry = statements_.erase(entry);
    } else {
      // Counters of 1 to 3 drop to 0 here but are erased only by the next tick: 20 goes to 5, 1, 0
      // and is gone on the fourth.
      entry->second.useCounter >>= 2;
      ++entry;
    }
  }
}

bool DbStatementCache::empty() const {
  std::lock_guard guard(mutex_);
  return statements_.empty();
}

std::size_t DbStatementCache::size() const {
  std::lock_guard guard(mutex_);
  return statements_.size();
}

std::uint32_t DbStatementCache::useCounter(const std::string& sql) const {
  std::lock_guard guard(mutex_);
  const auto entry = statements_.find(sql);
  return entry == statements_.end() ? 0 : entry->second.useCounter;
}

SqlClient::IStatementPtr DbStatementCache::find(const std::string& sql) const {
  std::lock_guard guard(mutex_);
  const auto entry = statements_.find(sql);
  return entry == statements_.end() ? SqlClient::IStatementPtr() : entry->second.statement;
}
