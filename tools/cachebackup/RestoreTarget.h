#pragma once
// The database file a restore puts its result in. A restore never writes into the
// file itself: the engine restores into a fresh file beside it, which takes the
// database's name only once the restore has succeeded and is deleted otherwise. An
// existing database is held attached from before the restore until the restored file
// replaces it, so no other process (the backend) can attach meanwhile; a database
// another process holds is refused and left as it is.

#include <optional>
#include <string>

#include "platform/files/FileReplace.h"
#include "sqlclient/Pointers.h"

namespace CacheBackup {

class RestoreTarget {
 public:
  // Holds the database when it exists. Throws std::runtime_error (or the engine's
  // exception, whose description then says why) when another process holds it or no
  // fresh file can be named beside it.
  explicit RestoreTarget(std::string database);
  // Deletes the fresh file unless it was put in place; lets the database go.
  ~RestoreTarget();
  RestoreTarget(const RestoreTarget&) = delete;
  RestoreTarget& operator=(const RestoreTarget&) = delete;

  // Where the engine is to restore into: a name beside the database that no file has.
  const std::string& fresh() const noexcept { return fresh_; }

  // Puts the restored fresh file in place of the database. Throws std::runtime_error
  // when the database could not be replaced (another process took it after the hold
  // ended, or it changed); the database is then kept as it was.
  void putInPlace();

 private:
  std::string database_;
  std::string fresh_;
  SqlClient::IDatabasePtr hold_;
  // The database's state when nothing held it for this process: a replacement
  // requires it unchanged.
  std::optional<vesk::files::FileState> unheldState_;
  bool existed_ = false;
  bool placed_ = false;
};

}  // namespace CacheBackup
