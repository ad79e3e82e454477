#include "dbserver/db/FTSIndexingService.h"

#include <mutex>
#include <utility>

namespace {

std::mutex& creatorMutex() {
  static std::mutex mutex;
  return mutex;
}

FTSIndexingService::Creator& installedCreator() {
  static FTSIndexingService::Creator creator;  // guarded by creatorMutex()
  return creator;
}

}  // namespace

FTSIndexingTask FTSIndexingTask::createUpdate(const Guid& namespaceId, const Guid& objectId, ULONGLONG version,
                                              bool newObject) {
  FTSIndexingTask task;
  task.kind = Kind::Update;
  task.namespaceId = namespaceId;
  task.objectId = objectId;
  task.version = version;
  task.newObject = newObject;
  return task;
}

FTSIndexingTask FTSIndexingTask::createDelete(const Guid& namespaceId, const Guid& objectId) {
  FTSIndexingTask task;
  task.kind = Kind::Delete;
  task.namespaceId = namespaceId;
  task.objectId = objectId;
  return task;
}

FTSIndexingTask FTSIndexingTask::createCopyOrMove(const Guid& namespaceId, const Guid& sourceId,
                                                  const Guid& destinationId, bool move) {
  FTSIndexingTask task;
  task.kind = Kind::CopyOrMove;
  task.namespaceId = namespaceId;
  task.objectId = sourceId;
  task.destinationId = destinationId;
  task.move = move;
  return task;
}

boost::shared_ptr<FTSIndexingService> FTSIndexingService::create(const boost::shared_ptr<ILogger>& logger) {
  Creator creator;
  {
    const std::lock_guard guard(creatorMutex());
    creator = installedCreator();
  }
  if (!creator) return {};
  return creator(logger);
}

FTSIndexingService::Creator FTSIndexingService::installCreator(Creator creator) {
  const std::lock_guard guard(creatorMutex());
  std::swap(installedCreator(), creator);
  return creator;
}
