#pragma once
// The process-wide full-text indexing service as every connection group holds it. The
// application server makes the one service (create) and gives it to each group it
// creates; the group keeps it and hands it out, and the writers of objects queue their
// index work on it.
//
// The service itself is built by the indexing subsystem, which installs its creator.
// Until one is installed, create answers none: indexing is off.

#include <boost/shared_ptr.hpp>
#include <functional>

#include "common/Guid.h"
#include "common/ILogger.h"

class ConnectionGroup;

// One piece of index work.
struct FTSIndexingTask {
  enum class Kind { Update, Delete, CopyOrMove };

  Kind kind = Kind::Update;
  Guid namespaceId;
  // Update and delete: the object; copy or move: the source object.
  Guid objectId;
  // Copy or move: the destination object.
  Guid destinationId;
  // Update: the saved version of the object.
  ULONGLONG version = 0;
  // Update: a new object, whose older index entry need not be removed first.
  bool newObject = false;
  // Copy or move: a move.
  bool move = false;

  // Indexes the saved version of an object.
  static FTSIndexingTask createUpdate(const Guid& namespaceId, const Guid& objectId, ULONGLONG version, bool newObject);
  // Removes an object from the index.
  static FTSIndexingTask createDelete(const Guid& namespaceId, const Guid& objectId);
  static FTSIndexingTask createCopyOrMove(const Guid& namespaceId, const Guid& sourceId, const Guid& destinationId,
                                          bool move);
};

class FTSIndexingService {
 public:
  using Creator = std::function<boost::shared_ptr<FTSIndexingService>(const boost::shared_ptr<ILogger>& logger)>;

  virtual ~FTSIndexingService() = default;

  // A new service, already started, from the installed creator (none while no creator
  // is installed); a failure raises.
  static boost::shared_ptr<FTSIndexingService> create(const boost::shared_ptr<ILogger>& logger);
  // Installs a creator (empty: none) and answers the one it replaces.
  static Creator installCreator(Creator creator);

  // Marks the indexing thread terminated and waits for it, unless called on that thread.
  virtual void stop() = 0;
  // Registers the group with the service once.
  virtual void addConnectionGroup(const boost::shared_ptr<ConnectionGroup>& group,
                                  const boost::shared_ptr<ILogger>& logger) = 0;
  // Sets the pending index reset (2 for a full one, 1 otherwise) and answers the
  // previous request.
  virtual int requestReindex(bool full) = 0;
  // Under the service lock: appends removed objects of a namespace to the events that
  // the indexing thread applies to the index status.
  virtual void addRemovedObjectsEvent(const Guid& namespaceId, ULONG count) = 0;
  // True when indexing is switched off.
  virtual bool isIndexingDisabled() = 0;
  // Under the service lock, unless indexing is off: queues the task; an update first
  // removes the queued tasks of the same object.
  virtual void addTask(const FTSIndexingTask& task) = 0;
};
