// The indexing thread of the service and its loop: the daemon's health, the groups and
// their namespaces, message counts, removed-object events, reindex requests, tasks and
// one paging batch a pass.

#include <algorithm>
#include <boost/make_shared.hpp>
#include <exception>
#include <list>

#include "common/SafeFormat.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "dbserver/search/FTSWatcher.h"
#include "platform/com/Apartment.h"
#include "platform/kernel/Clock.h"
#include "platform/kernel/Time.h"
#include "platform/kernel/Wait.h"
#include "platform/text/Utf.h"
#include "platform/threads/Thread.h"
#include "sqlclient/IStatement.h"

namespace {

// The thread holds its service from construction until its loop has ended, so that the
// service outlives every pass. The stop comes from a holder of the service, which waits
// for the loop's end: the thread's hold is then never the last one.
class IndexingThread final : public Thread {
 public:
  explicit IndexingThread(const boost::shared_ptr<FTSIndexingServiceImpl>& owner)
      : Thread(false, "IndexingService"), owner_(owner) {}
  // Called here, not left to the base class: execute() uses owner_ and running_, which are gone by
  // the time Thread's destructor runs.
  ~IndexingThread() override { shutDown(); }

  bool isRunning() const { return running_.load(); }
  // Waits on the termination event rather than sleeping, so that a stop cuts the pause short.
  void pause(DWORD milliseconds) { WaitForSingleObject(getTerminationEvent(), milliseconds); }
  // For a thread that never ran: lets the service go.
  void releaseOwner() { owner_.reset(); }

 protected:
  void execute() override {
    running_ = true;
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    boost::shared_ptr<FTSIndexingServiceImpl> owner = std::move(owner_);
    try {
      if (owner) owner->runIndexingLoop();
    } catch (const std::exception& error) {
      // The loop catches the exceptions of its passes itself; those that arrive here come from
      // outside them, such as from the first connect.
      if (owner)
        owner->log(logSeverity::error, "FTSIndexingService::IndexingThread::execute",
                   safeFormat(L"[FTS] Failed to execute indexing operation: %1%", utf::utf8ToWide(error.what())));
    }
    if (SUCCEEDED(com)) CoUninitialize();
    running_ = false;
    // The owner goes last: nothing of this object is used after it.
    owner.reset();
  }

 private:
  boost::shared_ptr<FTSIndexingServiceImpl> owner_;
  std::atomic<bool> running_{false};
};

std::wstring text(const Guid& id) { return utf::utf8ToWide(id.toString()); }

void addOnce(std::vector<Guid>& list, const Guid& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace

boost::shared_ptr<Thread> makeIndexingThread(const boost::shared_ptr<FTSIndexingServiceImpl>& service) {
  return boost::make_shared<IndexingThread>(service);
}

// Service and thread hold each other until execute() takes the owner over, so a thread that never
// ran needs this call to break the cycle. On a running thread it would race with the move of
// owner_ in execute().
void releaseIndexingThreadOwner(Thread& thread) {
  if (auto* indexing = dynamic_cast<IndexingThread*>(&thread)) indexing->releaseOwner();
}

// ---- Group states ---------------------------------------------------------------------------

void FTSConnectionGroupState::consumeEvents(std::vector<std::pair<Guid, ULONG>>& events, IndexStatusTable& status,
                                            const ILogger* logger) {
  // The caller holds the service lock. Events of namespaces in other groups stay in the list for
  // their own state; the matching ones are erased even when the stored position could not be
  // lowered.
  for (FTSNamespaceState& space : namespaces) {
    for (auto event = events.begin(); event != events.end();) {
      if (event->first != space.namespaceId) {
        ++event;
        continue;
      }
      // Removed objects shift the offset at which an unfinished namespace goes on paging, so it
      // steps back: from 1000, an event of 300 leads to 700, and one of 5000 after that to 0, as
      // min() keeps the unsigned value from wrapping. A complete namespace keeps its position.
      if (!space.complete.load()) {
        space.position -= std::min(space.position, event->second);
        if (FAILED(
                status.decreasePosition(FTSIndexingServiceImpl::getIndexTableName(space.namespaceId), event->second)) &&
            logger != nullptr && const_cast<ILogger*>(logger)->isEnabled(logSeverity::error, logFacility::search))
          const_cast<ILogger*>(logger)->log(
              logSeverity::error, logFacility::search, __FILE__, __LINE__, "FTSConnectionGroupState::consumeEvents",
              safeFormat(L"[FTS] Failed to decrease last indexed item, namespace=%1%", text(space.namespaceId)), S_OK);
      }
      event = events.erase(event);
    }
  }
}

void FTSConnectionGroupState::updateGroupStatus() {
  if (allComplete()) {
    percent = 100;
    state = complete;
  } else {
    state = indexing;
  }
  report();
}

void FTSConnectionGroupState::resetNamespaceStates(bool full) {
  ULONG positions = 0, totals = 0;
  for (FTSNamespaceState& space : namespaces) {
    space.complete = false;
    if (full) space.position = 0;
    positions += space.position;
    totals += space.total.value_or(0);
  }
  // Unknown totals count as 0, so the divisor 1 prevents a division by zero and the cap holds the
  // result: position 5 without a total gives 500, reported as 100. A full reset gives 0.
  percent = std::min<ULONG>(100, positions * 100 / (totals == 0 ? 1 : totals));
  state = indexing;
  report();
}

// ---- The loop -------------------------------------------------------------------------------

bool FTSIndexingServiceImpl::isStopRequested() const { return !indexingThread_ || indexingThread_->isTerminated(); }

void FTSIndexingServiceImpl::pause(DWORD milliseconds) {
  if (auto* thread = dynamic_cast<IndexingThread*>(indexingThread_.get())) {
    thread->pause(milliseconds);
  } else {
    Sleep(milliseconds);
  }
}

// A pass that fails in its table or task step, or applies a reindex, starts over without reaching
// the release of groups. The next pass works from the shared state again; selected and the request
// lists live for one pass only.
void FTSIndexingServiceImpl::runIndexingLoop() {
  ConnectionCache cache;
  std::vector<std::pair<Guid, ULONG>> events;
  std::vector<Guid> touched, recount;
  std::int64_t lastCount = now();
  if (!isStopRequested()) connect(Connection::indexing);

  while (!isStopRequested()) {
    try {
      adoptPendingLogger();
      DWORD processId = 0;
      const bool running = isIndexingServiceRunning(&processId);
      maintainSearchdHealth(running, processId);
      // Searches stop waiting for queued tasks when the daemon is down, as this thread then takes
      // none.
      setServingTasks(running);

      // The cache also holds the groups, and a pass that ended early may have left it filled.
      cache.clear();
      FTSNamespaceState* selected = nullptr;
      boost::shared_ptr<ConnectionGroup> selectedGroup;
      std::vector<Guid> added, removed;
      std::vector<CountRequest> requests;

      if (running) {
        std::vector<std::pair<Guid, ULONG>> pending = takeRemovedObjectsEvents();
        if (!pending.empty()) events = std::move(pending);
      }
      {
        const CLockGuard guard(serviceLock_);
        bool anyOnline = false;
        for (FTSConnectionGroupState& state : groupStates_) {
          const bool online = state.group && state.group->isProfileFlagSet();
          // The index is dropped on the change to online mode only: the flag set here keeps the
          // next passes from dropping it again, and leaving the mode arms it for the next change.
          if (online && !state.online.load()) {
            state.online = true;
            dropIndexForOnlineMode(state, running);
          } else if (!online) {
            state.online = false;
          }
          anyOnline = anyOnline || online;
        }
        indexingDisabled_ = anyOnline;
        if (running) {
          for (FTSConnectionGroupState& state : groupStates_) {
            if (!state.group) continue;
            std::vector<Guid> guids;
            state.group->getNamespaceGuids(guids);
            state.listed = true;
            for (const Guid& id : guids) {
              if (std::none_of(state.namespaces.begin(), state.namespaces.end(),
                               [&](const FTSNamespaceState& space) { return space.namespaceId == id; })) {
                added.push_back(id);
                state.namespaces.emplace_back(&state, id);
              }
            }
            for (auto space = state.namespaces.begin(); space != state.namespaces.end();) {
              if (std::find(guids.begin(), guids.end(), space->namespaceId) == guids.end()) {
                removed.push_back(space->namespaceId);
                space = state.namespaces.erase(space);
              } else {
                // Only noted here: the count is a database query and runs after the lock is left.
                // A failed count leaves total empty, so the next pass asks again.
                if (!space->total) requests.push_back({state.group, space->namespaceId, std::nullopt});
                ++space;
              }
            }
          }
        }
      }

      if (running) {
        for (CountRequest& request : requests) request.count = getDbObjectCount(request);
        {
          const CLockGuard guard(serviceLock_);
          for (FTSConnectionGroupState& state : groupStates_) {
            for (const CountRequest& request : requests) {
              if (request.group != state.group || !request.count) continue;
              for (FTSNamespaceState& space : state.namespaces)
                if (space.namespaceId == request.namespaceId) space.total = request.count;
            }
            if (!events.empty()) state.consumeEvents(events, *indexStatus_, logger().get());
          }
          // The requests hold their groups, which would distort the use_count tests below.
          requests.clear();
          for (FTSConnectionGroupState& state : groupStates_) {
            if (selected != nullptr) break;
            // A use count of 1 is the state's own hold: nobody else wants the group any more, so
            // paging it would be wasted work.
            if (state.online.load() || !state.group || state.group.use_count() <= 1) continue;
            for (FTSNamespaceState& space : state.namespaces) {
              // The first unfinished namespace in list order is taken, so a later one waits until
              // those before it are complete.
              if (!space.complete.load()) {
                selected = &space;
                selectedGroup = state.group;
                break;
              }
            }
          }
        }
        if (!updateIndexState(added, removed, cache)) continue;
        // Comes before the tasks: executeAvailableTasks stops when a request arrives, and the
        // tasks it left queued run after the reset.
        if (const int request = reindexRequest_.load(); request != 0) {
          applyReindex(request == 2);
          reindexRequest_ = 0;
          continue;
        }
        Guid failedNamespace;
        // A requeued update is thus tried again by the next pass, ahead of the other tasks.
        if (FAILED(executeAvailableTasks(cache, touched, failedNamespace))) continue;
      }

      std::size_t before = 0, after = 0;
      // Removed states end after the lock is left: a group's end takes its own locks.
      std::list<FTSConnectionGroupState> released;
      {
        const CLockGuard guard(serviceLock_);
        before = groupStates_.size();
        for (auto state = groupStates_.begin(); state != groupStates_.end();) {
          // The pass's own holds (the selected group, the connection cache) do not count.
          long held = state->group == selectedGroup ? 1 : 0;
          for (const auto& entry : cache)
            if (entry.second.first == state->group) ++held;
          // Example: the state, selectedGroup and one cache entry make a use count of 3 with held
          // = 2, so 3 <= 1 + 2 and the group goes; one client more gives 4 and it stays.
          const bool gone = !state->group || state->group.use_count() <= 1 + held;
          if (!gone) {
            ++state;
            continue;
          }
          // selected points into the state that is about to be removed; without the reset the
          // batch below would use a destroyed namespace.
          if (selected != nullptr && selected->owner == &*state) {
            selected = nullptr;
            selectedGroup.reset();
          }
          released.splice(released.end(), groupStates_, state++);
        }
        after = groupStates_.size();
        // The logger goes with the last group, and also when no group ever came and
        // none holds the service any more (only this thread does): the logger is a
        // client's, and the objects behind it would keep that client's server alive.
        // Under the service lock, as a group added from now on must see the logger gone
        // and leave its own pending; dropped after that check, its lines would be lost.
        const bool unheld = weak_from_this().use_count() <= 1;
        if (after == 0 && (before != 0 || unheld) && logger())
          boost::atomic_store(&logger_, boost::shared_ptr<ILogger>());
      }
      released.clear();

      if (running && now() - lastCount > 10) {
        for (const Guid& id : touched) addOnce(recount, id);
        std::vector<Guid> kept;
        for (const Guid& id : recount) {
          CountRequest request;
          request.namespaceId = id;
          {
            const CLockGuard guard(serviceLock_);
            for (const FTSConnectionGroupState& state : groupStates_)
              if (state.holds(id)) request.group = state.group;
          }
          // No group holds the namespace any more, so it leaves the recount list; a failed count
          // below keeps it for the next round.
          if (!request.group) continue;
          const std::optional<ULONG> count = getDbObjectCount(request);
          if (!count) {
            kept.push_back(id);
            continue;
          }
          const CLockGuard guard(serviceLock_);
          for (FTSConnectionGroupState& state : groupStates_)
            for (FTSNamespaceState& space : state.namespaces) {
              if (space.namespaceId != id) continue;
              space.total = count;
              // consumeEvents leaves complete namespaces alone, so their stored position is
              // brought in line with the new count here. A count of 0 does not overwrite it.
              if (space.complete.load() && *count != 0) indexStatus_->setPosition(getIndexTableName(id), *count);
            }
        }
        recount = std::move(kept);
        touched.clear();
        lastCount = now();
      }

      if (running && selected == nullptr) {
        forEachGroup([](FTSConnectionGroupState& state) { state.updateGroupStatus(); });
        pause(100);
      } else if (running) {
        const bool ran = executeIndexBatch(*selected, cache);
        selectedGroup.reset();
        if (!ran) {
          pause(100);
          continue;
        }
      } else {
        // Queued tasks and removal events are left where they are until the daemon runs again.
        markGroupsUnavailable();
        pause(200);
      }

      adoptPendingLogger();
    } catch (const std::exception& error) {
      log(logSeverity::error, "FTSIndexingService::runIndexingLoop",
          safeFormat(L"[FTS] Failed to execute indexing operation: %1%", utf::utf8ToWide(error.what())));
    }
  }
  // This thread takes no more tasks from here on: searches still waiting give up instead of using
  // up their bound.
  setServingTasks(false);
}

// The logger of a group added while the service had none; taken at the start and the end
// of each pass, so that a pass started over early does not leave the group's lines
// unwritten.
void FTSIndexingServiceImpl::adoptPendingLogger() {
  boost::shared_ptr<ILogger> taken;
  {
    const CLockGuard guard(serviceLock_);
    // The move empties the pending slot, so a logger is adopted once. The service lock is left
    // before searchLock_ is taken, so the two are not nested here.
    taken = std::move(pendingLogger_);
  }
  if (!taken) return;
  const CLockGuard guard(searchLock_);
  boost::atomic_store(&logger_, taken);
}

bool FTSIndexingServiceImpl::updateIndexState(const std::vector<Guid>& added, const std::vector<Guid>& removed,
                                              ConnectionCache& cache) {
  for (const Guid& id : removed) {
    cache.erase(id);
    const CLockGuard guard(taskLock_);
    tasks_.eraseNamespace(id);
    // Erased tasks count as done: with only 4 and 5 queued, both of this namespace, and nothing in
    // hand, tasksDoneThrough goes from 3 to 5 and a waiting search can go on.
    taskProgress_.notify_all();
  }
  for (const Guid& id : added) {
    if (FAILED(createIndexTable(id))) {
      log(logSeverity::error, "FTSIndexingService::updateIndexState",
          safeFormat(L"[FTS] Failed to create index table for namespaceId=%1%", text(id)));
      return false;
    }
  }
  return true;
}

// A resume only resets the states: the list of ids stays empty, and tables and stored positions
// remain. With 30 messages indexed it pages on from 30, a full reindex from 0. The tables are
// rebuilt after the service lock is left.
void FTSIndexingServiceImpl::applyReindex(bool full) {
  std::vector<Guid> all;
  {
    const CLockGuard guard(serviceLock_);
    for (FTSConnectionGroupState& state : groupStates_) {
      state.resetNamespaceStates(full);
      if (full)
        for (const FTSNamespaceState& space : state.namespaces) all.push_back(space.namespaceId);
    }
  }
  for (const Guid& id : all) {
    recreateIndexTable(id);
    indexStatus_->setPosition(getIndexTableName(id), 0);
  }
}

// An empty result means not counted, and the loop asks again later; 0 is a real count.
// request.group must be set. Errors that shouldRetry accepts are repeated with the connection
// asked for anew, the others reach the outer catch.
std::optional<ULONG> FTSIndexingServiceImpl::getDbObjectCount(const CountRequest& request) {
  try {
    for (unsigned attempt = 0;; ++attempt) {
      try {
        const boost::shared_ptr<DbConnection> connection =
            request.group->getDbConnectionByNamespace(request.namespaceId, false);
        if (!connection) return std::nullopt;
        DbTransaction transaction(connection, true, true);
        const SqlClient::IStatementPtr statement =
            transaction.prepare("SELECT COUNT(*) FROM OBJECT WHERE object_type='me'");
        statement->Execute();
        std::int64_t count = 0;
        if (statement->Fetch() && !statement->IsNull(1)) statement->Get(1, &count);
        transaction.commit();
        return static_cast<ULONG>(count);
      } catch (const std::exception& error) {
        if (!DbUtilities::shouldRetry(logger(), nullptr, error, attempt, __FILE__, __LINE__,
                                      "FTSIndexingService::getDbObjectCount"))
          throw;
        // Five attempts at most, with pauses of 50, 100, 150 and 200 ms between them; a stop
        // request ends the retries early.
        if (attempt + 1 >= 5 || isStopRequested()) {
          log(logSeverity::warning, "FTSIndexingService::getDbObjectCount",
              safeFormat(L"[FTS] Objects of namespace %1% not counted after %2% attempts, will count again later",
                         text(request.namespaceId), attempt + 1));
          return std::nullopt;
        }
        pause(50 * (attempt + 1));
      }
    }
  } catch (const std::exception& error) {
    log(logSeverity::error, "FTSIndexingService::getDbObjectCount",
        safeFormat(L"[FTS] Failed to count objects for namespace %1%: %2%", text(request.namespaceId),
                   utf::utf8ToWide(error.what())));
  }
  return std::nullopt;
}

boost::shared_ptr<DbConnection> FTSIndexingServiceImpl::getCachedConnection(ConnectionCache& cache,
                                                                            const Guid& namespaceId) {
  if (const auto found = cache.find(namespaceId); found != cache.end()) return found->second.second;
  // Copied under the lock so that the groups can be asked for connections outside it.
  std::vector<boost::shared_ptr<ConnectionGroup>> groups;
  {
    const CLockGuard guard(serviceLock_);
    for (const FTSConnectionGroupState& state : groupStates_)
      if (state.group) groups.push_back(state.group);
  }
  for (const boost::shared_ptr<ConnectionGroup>& group : groups) {
    if (boost::shared_ptr<DbConnection> connection = group->getDbConnectionByNamespace(namespaceId, false)) {
      // The group is cached along with the connection, a hold that runIndexingLoop allows for when
      // it decides whether a group is gone. A fruitless lookup is not cached, and its empty result
      // makes executeAvailableTasks drop the task.
      cache[namespaceId] = {group, connection};
      return connection;
    }
  }
  return {};
}
