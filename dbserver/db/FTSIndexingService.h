#pragma once
// The process-wide full-text indexing service as every connection group holds it. The
// application server makes the one service and gives it to each group it creates;
// the group keeps it and hands it out to the property objects, which queue the
// indexing work of their saves, moves and deletions.

#include "dbserver/db/FTSIndexingTask.h"

class FTSIndexingService {
 public:
  virtual ~FTSIndexingService() = default;

  // Queues the task unless indexing is switched off; an update first removes the
  // queued tasks of the same object.
  virtual void addTask(const FTSIndexingTask& task) = 0;
};
