// FTSIndexingServiceImpl: the queued tasks as the indexing loop carries them out
// (updates, deletes, copies and moves) and the requeue of failed updates.

#include <algorithm>
#include <exception>

#include "common/SafeFormat.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "platform/text/Utf.h"

namespace {

std::wstring text(const Guid& id) { return utf::utf8ToWide(id.toString()); }

}  // namespace

HRESULT FTSIndexingServiceImpl::executeAvailableTasks(ConnectionCache& cache, std::vector<Guid>& touched,
                                                      Guid& failedNamespace) {
  touched.clear();
  while (reindexRequest_.load() == 0) {
    FTSIndexingTask task;
    {
      const CLockGuard guard(taskLock_);
      std::optional<FTSIndexingTask> oldest = tasks_.popFront();
      if (!oldest) return S_OK;
      task = std::move(*oldest);
    }
    boost::shared_ptr<DbConnection> connection;
    try {
      connection = getCachedConnection(cache, task.namespaceId);
    } catch (const std::exception& error) {
      log(logSeverity::error, "FTSIndexingService::executeAvailableTasks",
          safeFormat(L"[FTS] Failed to execute indexing task: %1%", utf::utf8ToWide(error.what())));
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
        if (task.operation == FTSIndexingTask::update) requeueFailedUpdate(task);
        failedNamespace = task.namespaceId;
        return hr;
      }
      if (std::find(touched.begin(), touched.end(), task.namespaceId) == touched.end())
        touched.push_back(task.namespaceId);
    } catch (const std::exception& error) {
      log(logSeverity::error, "FTSIndexingService::executeAvailableTasks",
          safeFormat(L"[FTS] Failed to execute indexing task (namespaceId=%1%, object=%2%, destObjectId=%3%, "
                     L"operation=%4%), error: %5%",
                     text(task.namespaceId), text(task.objectId), text(task.destinationObjectId),
                     static_cast<int>(task.operation), utf::utf8ToWide(error.what())));
    }
  }
  return S_OK;
}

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

void FTSIndexingServiceImpl::requeueFailedUpdate(const FTSIndexingTask& task) {
  // Only the updates of a group in online mode go: the other groups' indexes stay
  // current.
  if (isIndexingDisabled(task.namespaceId)) return;
  if (task.retries < 5) {
    FTSIndexingTask again = task;
    ++again.retries;
    {
      const CLockGuard guard(taskLock_);
      tasks_.pushFront(again);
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
