#pragma once
// The daemon's tables: one storage folder per table under the store folder, found
// again at start. Table names are plain names (letters, digits and "_", lower case),
// so a name can never reach outside the store folder.
//
// A table folder that cannot be opened at start is set aside: renamed to
// "<name>.damaged-<n>" (no table name, so never opened again) and reported (DaemonLog.h),
// so that the name can be created again. That is also the fate of a table whose write log
// is damaged (Binlog.h), so that no table is used with answered writes missing. An index table ("indexed_..."), whose
// rows its client rebuilds from its own data, is also marked corrupted: statements naming it fail with 1064 "... is
// corrupted ..." until it is dropped, which makes the client drop it and index it again from the start. The mark is set
// again at every start while a set-aside folder of the name exists and no table of the name does.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/searchd/IndexTable.h"

namespace vesk::searchd {

class Catalog {
 public:
  // Opens every table found in store (made when missing); sets aside the folders that
  // hold no readable table.
  explicit Catalog(std::filesystem::path store);

  // The table, or nullptr.
  std::shared_ptr<IndexTable> find(const std::string& name);
  // The table, or error 1064 naming the offset of the name (also for a table marked
  // corrupted).
  std::shared_ptr<IndexTable> get(const Name& name);
  // Makes a table; false when it exists already (and nothing changed). Error 1064 for a
  // table marked corrupted.
  bool create(const Name& name, std::vector<ColumnSchema> columns, const std::map<std::string, std::string>& options);
  // Drops a table and removes its folder, and clears a corrupted mark of the name; false
  // when there was no table.
  bool drop(const Name& name);
  void flushAll();
  void closeAll();

  static bool isValidName(const std::string& name);

 private:
  // Renames a damaged table folder out of the way; the new path, or the error.
  std::filesystem::path setAside(const std::filesystem::path& folder, const std::string& name, std::error_code& error);
  // Raises 1064 when the name is marked corrupted; needs mutex_.
  void refuseCorrupted(const Name& name) const;

  const std::filesystem::path store_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<IndexTable>> tables_;  // guarded by mutex_
  std::set<std::string> corrupted_;                            // guarded by mutex_
};

}  // namespace vesk::searchd
