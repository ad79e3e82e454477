/*
 * Builds the three kinds of task for the indexing queue, each returned by value with unset fields
 * left at their defaults. An update renders its statement from the object at once, so the task
 * carries finished text, not the object. If that fails, the caller still gets a task, with an
 * empty statement, and no standard exception from the rendering.
 */
#include "dbserver/db/FTSIndexingTask.h"

#include <exception>

#include "common/SafeFormat.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "dbserver/search/IndexedFieldsHelper.h"
#include "platform/text/Utf.h"

FTSIndexingTask FTSIndexingTask::createUpdate(const Guid& namespaceId, IndexedPropsSource& object,
                                              std::int64_t savedObjectVersion, bool keepOtherVersions,
                                              const boost::shared_ptr<ILogger>& logger) {
  FTSIndexingTask task;
  task.operation = update;
  task.namespaceId = namespaceId;
  task.objectId = object.getObjectGuid();
  task.savedObjectVersion = savedObjectVersion;
  task.keepOtherVersions = keepOtherVersions;
  try {
    IndexedFieldsHelper::getIndexObjectQuery(FTSIndexingServiceImpl::getIndexTableName(namespaceId), object,
                                             task.statement);
  } catch (const std::exception& error) {
    // The query builder writes straight into the task, so an exception may leave half a statement
    // there. Clearing it makes empty the one sign of failure, whether or not a logger was passed
    // to report it.
    task.statement.clear();
    if (logger && logger->isEnabled(logSeverity::error, logFacility::search))
      logger->log(logSeverity::error, logFacility::search, __FILE__, __LINE__, "FTSIndexingTask::createUpdate",
                  safeFormat(L"[FTS] Failed to get object properties, objectId=%1%: %2%",
                             utf::utf8ToWide(task.objectId.toString()), utf::utf8ToWide(error.what())),
                  S_OK);
  }
  return task;
}

FTSIndexingTask FTSIndexingTask::createDelete(const Guid& namespaceId, const Guid& objectId) {
  FTSIndexingTask task;
  task.operation = remove;
  task.namespaceId = namespaceId;
  task.objectId = objectId;
  return task;
}

FTSIndexingTask FTSIndexingTask::createCopyOrMove(const Guid& namespaceId, const Guid& sourceObjectId,
                                                  const Guid& destinationObjectId, bool move) {
  FTSIndexingTask task;
  task.operation = copyOrMove;
  task.namespaceId = namespaceId;
  task.objectId = sourceObjectId;
  task.destinationObjectId = destinationObjectId;
  task.move = move;
  return task;
}
