#pragma once
// One table of the daemon, kept in its own SQLite database in the table's storage
// folder: the schema and the rows, with their attributes (string and bigint columns)
// and the folded words of their text columns, which the table indexes in memory for
// the full-text queries (WordIndex.h). Rows are found by the daemon's document id.
// Every operation is serialized on the table's lock.
//
// Writes are committed in batches (up to kBatchRows, or once the batch is a second
// old, and at every flush and close), each logged in the table's write log (Binlog.h)
// before it is answered; reads see the open batch. Each commit reaches the database
// file itself before the log is emptied, so the write-ahead file never holds the only
// copy of a committed row. A table opened after a kill replays its log, so that no
// answered write is lost; a table whose log is damaged cannot be opened (BinlogDamaged),
// so that it is never used with answered writes missing. A write that fails half done
// rolls the batch back, and the log's writes are replayed before the table is used
// again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/searchd/Binlog.h"
#include "platform/searchd/MatchQuery.h"
#include "platform/searchd/SqliteDb.h"
#include "platform/searchd/Statement.h"
#include "platform/searchd/WordIndex.h"

namespace vesk::searchd {

struct ColumnSchema {
  std::string name;
  ColumnType type = ColumnType::Text;
};

// The value of one column of a row; text columns read back as empty.
using Value = std::variant<std::monostate, std::string, std::int64_t>;

class IndexTable {
 public:
  // Makes a new table in folder (which must not exist yet).
  static std::shared_ptr<IndexTable> create(const std::filesystem::path& folder, std::string name,
                                            std::vector<ColumnSchema> columns,
                                            const std::map<std::string, std::string>& options);
  // Opens the table kept in folder.
  static std::shared_ptr<IndexTable> open(const std::filesystem::path& folder, std::string name);

  const std::string& name() const { return name_; }
  const std::vector<ColumnSchema>& columns() const { return columns_; }
  // The column of that name, compared without regard to case.
  std::optional<std::size_t> findColumn(std::string_view name) const;

  void setOption(const std::string& name, const std::string& value);

  // Writes a row. Without an id (or with 0) the table gives the next free one. An
  // existing id is replaced when replace is set and refused otherwise. Returns the id.
  std::int64_t write(std::optional<std::int64_t> id, const std::vector<std::pair<std::size_t, Value>>& values,
                     bool replace);
  bool remove(std::int64_t id);
  // Sets attributes of a row; false when there is no such row.
  bool update(std::int64_t id, const std::vector<std::pair<std::size_t, Value>>& values);

  // The ids of every row, ascending.
  std::vector<std::int64_t> allIds();
  // The ids of the rows whose attribute columns each hold one of the given values, ascending.
  struct AttributeFilter {
    std::size_t column;
    std::vector<Value> values;
  };
  std::vector<std::int64_t> filteredIds(const std::vector<AttributeFilter>& filters);
  // The ids of the rows the full-text query finds whose attribute columns each hold one
  // of the given values, ascending. The filters are tested on the rows found only.
  std::vector<std::int64_t> matchIds(const MatchNode& query, const std::vector<AttributeFilter>& filters = {});
  // The values of a row (one per column), or nullopt when there is none.
  std::optional<std::vector<Value>> row(std::int64_t id);

  // Commits what was written, onto the disk.
  void flush();
  // Flushes and closes the storage; later calls fail. Used before the folder goes.
  void close();

  static constexpr std::size_t kBatchRows = 1000;
  static constexpr std::chrono::seconds kBatchAge{1};

 private:
  IndexTable(const std::filesystem::path& folder, std::string name);
  void prepare();
  // Moves the words of storage made by an older daemon into the rows.
  void upgradeStorage();
  // Indexes the words of every stored row anew.
  void loadWords();
  SqliteDb& db();
  WordIndex::Rows evaluate(const MatchNode& node, const WordIndex::Rows& all) const;
  std::vector<std::size_t> fieldColumns(const MatchNode& node) const;
  // The changes of write, remove and update inside the open batch, logged when log is set.
  std::int64_t writeRow(std::optional<std::int64_t> id, const std::vector<std::pair<std::size_t, Value>>& values,
                        bool replace, bool log);
  bool removeRow(std::int64_t id, bool log);
  bool updateRow(std::int64_t id, const std::vector<std::pair<std::size_t, Value>>& values, bool log);
  // The batch: opened by the first write after a commit, committed when it is full or old.
  void beginBatch();
  void endWrite();
  void commitBatch();
  void replayLog();
  // Runs one logged change in the open batch; a failure other than a refusal leaves the
  // batch to be restored.
  template <typename Change>
  auto changeInBatch(Change change);
  // Rolls the open batch back and replays the log.
  void restoreBatch();

  const std::string name_;
  std::vector<ColumnSchema> columns_;  // fixed after construction
  std::size_t minInfixLength_ = 0;     // fixed after construction
  bool hasText_ = false;               // fixed after construction

  std::mutex mutex_;
  std::unique_ptr<SqliteDb> db_;  // guarded by mutex_
  struct Prepared;
  std::unique_ptr<Prepared> prepared_;                  // guarded by mutex_
  WordIndex words_{0};                                  // guarded by mutex_
  std::unique_ptr<Binlog> log_;                         // guarded by mutex_
  bool batchOpen_ = false;                              // guarded by mutex_
  std::size_t batched_ = 0;                             // guarded by mutex_: the writes in the open batch
  std::chrono::steady_clock::time_point batchStarted_;  // guarded by mutex_
  // Set when a change failed half done: the next use of the storage restores the batch.
  bool restorePending_ = false;  // guarded by mutex_
};

}  // namespace vesk::searchd
