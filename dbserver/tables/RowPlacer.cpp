/*
 * A bounded hand-over between two threads: push queues a batch under the mutex, the helper's loop
 * takes it out and places it with the mutex released, and finish or the destructor closes the
 * queue and joins the helper.
 */
#include "dbserver/tables/RowPlacer.h"

#include <utility>

#include "dbserver/tables/RowSet.h"

namespace DbTableRowSet {

RowPlacer::RowPlacer(RowSet& rows) : rows_(rows), helper_([this] { run(); }) {}

RowPlacer::~RowPlacer() {
  {
    // Emptying the queue first limits the wait to the batch already being placed.
    std::lock_guard guard(mutex_);
    queue_.clear();
  }
  stop();
}

void RowPlacer::stop() noexcept {
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
  }
  queued_.notify_all();
  if (helper_.joinable()) helper_.join();
}

bool RowPlacer::push(Batch batch) {
  {
    std::lock_guard guard(mutex_);
    if (failure_) return false;
    queue_.push_back(std::move(batch));
  }
  queued_.notify_one();
  return true;
}

ITableDataSource::ReadCounts RowPlacer::finish() {
  stop();
  // The helper is joined: what it wrote is visible here.
  std::lock_guard guard(mutex_);
  if (failure_) std::rethrow_exception(failure_);
  return counts_;
}

void RowPlacer::place(RowSet& rows, const Batch& batch, ITableDataSource::ReadCounts& counts) {
  for (const DbTableRow::TableRowLeafPtr& row : batch) {
    if (rows.addNewRow(row)) {
      ++counts.distinct;
    } else {
      ++counts.duplicates;
    }
  }
}

void RowPlacer::run() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock guard(mutex_);
      // Closing alone does not end the loop: batches still queued are placed first, which is what
      // lets finish count them all.
      queued_.wait(guard, [this] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      place(rows_, batch, counts_);
    } catch (...) {
      // Rows placed before the failing one stay in the rowset.
      std::lock_guard guard(mutex_);
      failure_ = std::current_exception();
      queue_.clear();
      return;
    }
  }
}

}  // namespace DbTableRowSet
