#pragma once
// RowPlacer: places the leaf rows of a large load in a rowset on a helper thread while the
// loading thread fetches the next ones, so that the engine's fetch and the placing in the
// rowset's levels and indexes overlap. The loading thread hands over batches in result
// order; the helper adds each row unless a row of its instance key is there already (the
// duplicate rule: the first row of an object and instance wins) and counts both.
//
// Until finish() returns, or the placer is destroyed, only the helper touches the rowset;
// the caller's lock (the table's) stays held by the loading thread all along.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "dbserver/tables/TableDataSource.h"
#include "dbserver/tables/TableRow.h"

namespace DbTableRowSet {

class RowSet;

class RowPlacer {
 public:
  using Batch = std::vector<DbTableRow::TableRowLeafPtr>;

  explicit RowPlacer(RowSet& rows);
  // Waits for the helper; rows not yet placed are dropped.
  ~RowPlacer();
  RowPlacer(const RowPlacer&) = delete;
  RowPlacer& operator=(const RowPlacer&) = delete;

  // Queues the batch; false once the helper has failed, and nothing more needs sending.
  bool push(Batch batch);
  // Waits until every queued row is placed; raises what the helper raised.
  ITableDataSource::ReadCounts finish();

  // Places the rows on the calling thread.
  static void place(RowSet& rows, const Batch& batch, ITableDataSource::ReadCounts& counts);

 private:
  void run();
  void stop() noexcept;

  RowSet& rows_;  // the helper's alone until it is joined
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Batch> queue_;              // guarded by mutex_
  bool closed_ = false;                  // guarded by mutex_
  std::exception_ptr failure_;           // guarded by mutex_
  ITableDataSource::ReadCounts counts_;  // the helper's alone until it is joined
  std::thread helper_;
};

}  // namespace DbTableRowSet
