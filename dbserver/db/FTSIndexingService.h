#pragma once
// The process-wide full-text indexing service as every connection group holds it. The
// application server makes the one service (create) and gives it to each group it
// creates; the group keeps it and hands it out to the property objects, which queue the
// indexing work of their saves, moves and deletions.
//
// The service itself is built by the indexing subsystem, which installs its creator.
// Until one is installed, create answers none: indexing is off.

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/Guid.h"
#include "common/ILogger.h"
#include "dbserver/db/FTSIndexingTask.h"

class ConnectionGroup;
class DbConnection;
// The search daemon client library's result set.
struct st_mysql_res;

class FTSIndexingService {
 public:
  using Creator = std::function<boost::shared_ptr<FTSIndexingService>(const boost::shared_ptr<ILogger>& logger)>;
  // A result set of the search daemon, freed with its holder.
  struct ResultFree {
    void operator()(st_mysql_res* result) const noexcept;
  };
  using SearchResult = std::unique_ptr<st_mysql_res, ResultFree>;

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
  // Appends removed objects of a namespace to the events that the indexing thread
  // applies to the index status.
  virtual void addRemovedObjectsEvent(const Guid& namespaceId, ULONG count) = 0;
  // True while indexing is switched off: some group is in online mode.
  virtual bool isIndexingDisabled() = 0;
  // True when indexing is switched off for the namespace (by default: for all).
  virtual bool isIndexingDisabled(const Guid& namespaceId) { return isIndexingDisabled(); }
  // Queues the task unless indexing is switched off for its namespace; an update first
  // removes the queued updates of the same object and saved version.
  virtual void addTask(const FTSIndexingTask& task) = 0;
  // Runs a full-text query of a running search over the index of the store of
  // `connection`: the daemon's result set, or none when the query failed (and by
  // default: a service without a daemon answers no query).
  virtual SearchResult executeSearchQuery(const DbConnection& connection, const std::string& query) { return {}; }
  // Waits until every task queued before the call has been carried out or dropped, so
  // that the index holds the changes made before it: true then. False when `bound` ran
  // out, `abandon` answered true (asked every few milliseconds) or the tasks are not
  // being carried out (the daemon is down or counted as not answering, the indexing
  // thread ended). By default there is nothing to wait for.
  virtual bool waitForQueuedTasks(std::chrono::milliseconds bound, const std::function<bool()>& abandon) {
    return true;
  }
};
