#pragma once
// The daemon's tables: one storage folder per table under the store folder, found
// again at start. Table names are plain names (letters, digits and "_", lower case),
// so a name can never reach outside the store folder.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/searchd/IndexTable.h"

namespace vesk::searchd {

class Catalog {
 public:
  // Opens every table found in store (made when missing). A folder that holds no
  // readable table is reported on stderr and left alone.
  explicit Catalog(std::filesystem::path store);

  // The table, or nullptr.
  std::shared_ptr<IndexTable> find(const std::string& name);
  // The table, or error 1064 naming the offset of the name.
  std::shared_ptr<IndexTable> get(const Name& name);
  // Makes a table; false when it exists already (and nothing changed).
  bool create(const Name& name, std::vector<ColumnSchema> columns, const std::map<std::string, std::string>& options);
  // Drops a table and removes its folder; false when there was none.
  bool drop(const Name& name);
  void flushAll();
  void closeAll();

  static bool isValidName(const std::string& name);

 private:
  const std::filesystem::path store_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<IndexTable>> tables_;  // guarded by mutex_
};

}  // namespace vesk::searchd
