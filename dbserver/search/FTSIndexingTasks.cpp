// FTSIndexingServiceImpl: the queued tasks as the indexing loop carries them out
// (updates, deletes, copies and moves) and the requeue of failed updates.

#include <algorithm>
#include <boost/scope_exit.hpp>
#include <exception>

#include "common/SafeFormat.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "platform/text/Utf.h"

namespace {

// Carries out the indexing tasks one at a time, front of the queue first, and lets searches wait
// until the tasks queued before them are finished. executeAvailableTasks keeps the number of the
// task it has taken in taskInHand_ while the task runs. tasksDoneThrough derives the progress from
// the queue and that number, and waitForQueuedTasks compares it with the last number given out
// when the wait began. taskLock_ guards the queue, the number in hand and the serving flag; the
// tasks' database and daemon work runs outside it.
std::wstring text(const Guid& id) { return utf::utf8ToWide(id.toString()); }

}  // namespace

// S_OK means that the queue ran empty or a reindex was requested. A failure code ends the call
// with the remaining tasks still queued, and only then is failedNamespace set.
HRESULT FTSIndexingServiceImpl::executeAvailableTasks(ConnectionCache& cache, std::vector<Guid>& touched,
                                                      Guid& failedNamespace) {
  touched.clear();
  while (reindexRequest_.load() == 0) {
    FTSTaskQueue::Queued taken;
    {
      const CLockGuard guard(taskLock_);
      std::optional<FTSTaskQueue::Queued> oldest = tasks_.popFront();
      if (!oldest) return S_OK;
      taken = std::move(*oldest);
      // Set under the same lock as the pop, so that a waiter never finds the task in neither place
      // and takes it for done.
      taskInHand_ = taken.number;
    }
    // The task is done, dropped or back in the queue when it leaves the hand.
    BOOST_SCOPE_EXIT_ALL(this) {
      const CLockGuard guard(taskLock_);
      taskInHand_.reset();
      taskProgress_.notify_all();
    };
    const FTSIndexingTask& task = taken.task;
    boost::shared_ptr<DbConnection> connection;
    try {
      connection = getCachedConnection(cache, task.namespaceId);
    } catch (const std::exception& error) {
      log(logSeverity::error, "FTSIndexingService::executeAvailableTasks",
          safeFormat(L"[FTS] Failed to execute indexing task: %1%", utf::utf8ToWide(error.what())));
      // A task without a connection is dropped, not requeued; the scope exit clears the hand and
      // the next task is taken.
      continue;
    }
    if (!connection) {
      log(logSeverity::error, "FTSIndexingService::executeAvailableTasks",
          safeFormat(L"[FTS] Failed to acquire DB connection to namespaceId=%1%", text(task.namespaceId)));
      continue;
    }
    try {
      HRESULT hr = S_OK;
      switch (task.operation) {
        case FTSIndexingTask::update: hr = executeUpdate(task, connection); break;
        case FTSIndexingTask::remove: hr = deleteByObjectId(task.namespaceId, task.objectId); break;
        case FTSIndexingTask::copyOrMove:
          hr = copyOrMoveSingleObject(connection, task.objectId, task.destinationObjectId, task.move);
          break;
      }
      if (FAILED(hr)) {
        // Requeued before the scope exit clears the hand: if task 7 fails, its number is in one of
        // the two places throughout, and tasksDoneThrough stays below 7. Failed deletes, copies
        // and moves are not retried.
        if (task.operation == FTSIndexingTask::update) requeueFailedUpdate(task, taken.number);
        failedNamespace = task.namespaceId;
        return hr;
      }
      if (std::find(touched.begin(), touched.end(), task.namespaceId) == touched.end())
        touched.push_back(task.namespaceId);
    } catch (const std::exception& error) {
      // An exception, unlike a failure code, drops the task, an update too, and the loop goes on
      // with the next one.
      log(logSeverity::error, "FTSIndexingService::executeAvailableTasks",
          safeFormat(L"[FTS] Failed to execute indexing task (namespaceId=%1%, object=%2%, destObjectId=%3%, "
                     L"operation=%4%), error: %5%",
                     text(task.namespaceId), text(task.objectId), text(task.destinationObjectId),
                     static_cast<int>(task.operation), utf::utf8ToWide(error.what())));
    }
  }
  return S_OK;
}

// The old row goes before the new one is written, and the whole can be repeated from the top.
// Example: version 77 is deleted by id, then the insert fails; the retry finds no row 77 and falls
// back to deleting by object id, unless keepOtherVersions forbids it.
HRESULT FTSIndexingServiceImpl::executeUpdate(const FTSIndexingTask& task,
                                              const boost::shared_ptr<DbConnection>& connection) {
  bool rowDeleted = false;
  if (task.savedObjectVersion != 0) {
    const HRESULT hr = deleteById(task.namespaceId, task.savedObjectVersion, rowDeleted);
    if (FAILED(hr)) return hr;
  }
  if ((task.savedObjectVersion == 0 || !rowDeleted) && !task.keepOtherVersions) {
    const HRESULT hr = deleteByObjectId(task.namespaceId, task.objectId);
    if (FAILED(hr)) return hr;
  }
  if (task.statement.empty()) return copyOrMoveSingleObject(connection, Guid(), task.objectId, false);
  ensureIndexTable(task.namespaceId);
  return executeQuery(Connection::indexing, task.statement, task.namespaceId, 0, true);
}

void FTSIndexingServiceImpl::requeueFailedUpdate(const FTSIndexingTask& task, std::uint64_t number) {
  // Only the updates of a group in online mode go: the other groups' indexes stay
  // current.
  if (isIndexingDisabled(task.namespaceId)) return;
  // retries counts the repeats already made: 0 to 4 requeue the task as retry 1 to 5, and at 5 the
  // sixth failure drops it.
  if (task.retries < 5) {
    FTSIndexingTask again = task;
    ++again.retries;
    {
      const CLockGuard guard(taskLock_);
      tasks_.pushFront(again, number);
    }
    log(logSeverity::warning, "FTSIndexingService::requeueFailedUpdate",
        safeFormat(L"[FTS] Index update of object %1% in namespace %2% failed; requeued (retry %3%)",
                   text(task.objectId), text(task.namespaceId), again.retries));
  } else {
    log(logSeverity::error, "FTSIndexingService::requeueFailedUpdate",
        safeFormat(L"[FTS] Index update of object %1% in namespace %2% failed %3% times; dropped", text(task.objectId),
                   text(task.namespaceId), task.retries + 1));
  }
}

// ---- Waiting for the queued tasks ---------------------------------------------------------

std::uint64_t FTSIndexingServiceImpl::tasksDoneThrough() const {
  // The caller holds taskLock_. With 9 as the last number, 8 and 9 queued and 7 in hand, the
  // result is min(9, 7, 6) = 6; with nothing queued or in hand it is 9. A task numbered 0 would
  // make the unsigned subtraction wrap.
  std::uint64_t through = tasks_.lastNumber();
  if (const std::optional<std::uint64_t> lowest = tasks_.lowestNumber()) through = std::min(through, *lowest - 1);
  if (taskInHand_) through = std::min(through, *taskInHand_ - 1);
  return through;
}

void FTSIndexingServiceImpl::setServingTasks(bool serving) {
  const CLockGuard guard(taskLock_);
  if (servingTasks_ == serving) return;
  servingTasks_ = serving;
  taskProgress_.notify_all();
}

bool FTSIndexingServiceImpl::waitForQueuedTasks(std::chrono::milliseconds bound, const std::function<bool()>& abandon) {
  using Clock = std::chrono::steady_clock;
  // The abandon test is asked between waits of this length.
  constexpr std::chrono::milliseconds kSlice{20};
  const Clock::time_point end = Clock::now() + bound;
  std::unique_lock<CLock> lock(taskLock_);
  // Fixed here, so that tasks queued later do not lengthen the wait.
  const std::uint64_t target = tasks_.lastNumber();
  if (tasksDoneThrough() >= target) return true;
  const std::size_t queued = tasks_.size();
  // While the daemon is counted as not answering, the task in hand waits for its
  // statement's time-out: the search would wait the whole bound for nothing.
  const bool unanswered = isDaemonCountedNotAnswering();
  // The log is written outside the task lock.
  lock.unlock();
  log(logSeverity::debug, "FTSIndexingService::waitForQueuedTasks",
      unanswered ? safeFormat(L"[FTS] A search does not wait for the tasks queued before it (%1% queued): the search "
                              L"daemon is counted as not answering",
                              queued)
                 : safeFormat(L"[FTS] A search waits until the tasks queued before it are done (%1% queued)", queued));
  if (unanswered) return false;
  lock.lock();
  while (tasksDoneThrough() < target) {
    const Clock::time_point now = Clock::now();
    // abandon comes last and runs with the task lock held; it is not asked at all when nobody
    // serves the tasks or the time is up.
    if (!servingTasks_ || isDaemonCountedNotAnswering() || now >= end || (abandon && abandon())) return false;
    taskProgress_.wait_for(lock, std::min<Clock::duration>(kSlice, end - now));
  }
  return true;
}
