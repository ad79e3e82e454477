// FTSIndexingServiceImpl: the registered connection groups with their status sinks, the
// online mode, the task queue, removed-object events and reindex requests.

#include <algorithm>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "common/SafeFormat.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

// Keeps the registered connection groups and passes their indexing state to status sinks, and
// holds the work handed to the indexing service until it is taken. Group states are guarded by
// serviceLock_, tasks by taskLock_ and removed-object events by eventsLock_. A group is built as a
// local object and then copied into groupStates_. One that is in online mode has its progress
// reset, and from then on addTask turns away tasks for its namespaces. Tasks and events are added
// singly and taken all at once, which leaves their queues empty.
FTSConnectionGroupState::FTSConnectionGroupState(const FTSConnectionGroupState& other)
    : group(other.group),
      statusSink(other.statusSink),
      namespaces(other.namespaces),
      onlineNamespaces(other.onlineNamespaces),
      state(other.state.load()),
      percent(other.percent.load()),
      online(other.online.load()),
      listed(other.listed) {
  // The copied entries still point to the group they were copied from, which in addConnectionGroup
  // is a local object. executeIndexBatch reaches the group through owner, so the pointer must
  // follow the copy.
  for (FTSNamespaceState& space : namespaces) space.owner = this;
}

void FTSConnectionGroupState::report() const {
  // Online mode hides the stored state: a group that is online and unavailable is reported as
  // onlineMode. A group without a sink reports nothing.
  if (statusSink) statusSink->setIndexingStatus(online ? onlineMode : state.load(), percent.load());
}

bool FTSConnectionGroupState::allComplete() const {
  // all_of is true for an empty list, so without listed a group whose namespaces are not yet known
  // would count as complete.
  return listed && std::all_of(namespaces.begin(), namespaces.end(),
                               [](const FTSNamespaceState& space) { return space.complete.load(); });
}

bool FTSConnectionGroupState::holds(const Guid& namespaceId) const {
  // Both lists are searched because addConnectionGroup fills onlineNamespaces before the group is
  // registered, whatever namespaces holds by then.
  return std::any_of(namespaces.begin(), namespaces.end(),
                     [&](const FTSNamespaceState& space) { return space.namespaceId == namespaceId; }) ||
         std::find(onlineNamespaces.begin(), onlineNamespaces.end(), namespaceId) != onlineNamespaces.end();
}

// ---- Unavailable state --------------------------------------------------------------------

void FTSIndexingServiceImpl::markGroupsUnavailable() {
  const CLockGuard guard(serviceLock_);
  for (FTSConnectionGroupState& state : groupStates_) {
    // A group already marked is passed over, so repeated calls do not repeat the report.
    if (state.state.load() == FTSConnectionGroupState::unavailable) continue;
    state.state = FTSConnectionGroupState::unavailable;
    state.report();
  }
}

void FTSIndexingServiceImpl::clearGroupsUnavailable() {
  const CLockGuard guard(serviceLock_);
  for (FTSConnectionGroupState& state : groupStates_) {
    if (state.state.load() != FTSConnectionGroupState::unavailable) continue;
    // The state before the outage is not kept but worked out again from the namespaces; a group
    // not yet listed goes back to indexing.
    state.state = state.allComplete() ? FTSConnectionGroupState::complete : FTSConnectionGroupState::indexing;
    state.report();
  }
}

// ---- Groups -------------------------------------------------------------------------------

void FTSIndexingServiceImpl::addConnectionGroup(const boost::shared_ptr<ConnectionGroup>& group,
                                                const boost::shared_ptr<ILogger>& logger) {
  if (!group) return;
  {
    const CLockGuard guard(serviceLock_);
    for (const FTSConnectionGroupState& state : groupStates_)
      if (state.group == group) return;
  }
  // The group is asked outside the service lock: its calls take the group's own locks.
  FTSConnectionGroupState made(group);
  try {
    ComPtr<IUnknown> ui;
    const ComPtr<ILog> sink = logger ? logger->getLog() : ComPtr<ILog>();
    HRESULT hr = group->getSyncUi(sink.get(), ui.put());
    if (FAILED(hr)) VESK_HERE("FTSIndexingService::addConnectionGroup").raise(hr, L"getSyncUi failed");
    hr = ui->QueryInterface(StatusUi::IID_IIndexingStatus, reinterpret_cast<void**>(made.statusSink.put()));
    if (FAILED(hr)) VESK_HERE("FTSIndexingService::addConnectionGroup").raise(hr, L"no indexing status");
  } catch (const HResultException& error) {
    // A group without a usable sink is still registered; the empty pointer makes report() skip it.
    made.statusSink = nullptr;
    log(logSeverity::debug, "FTSIndexingService::addConnectionGroup",
        safeFormat(L"[FTS] Failed query syncUI: %1%", utf::utf8ToWide(error.what())));
  }
  const bool online = group->isProfileFlagSet();
  if (online) group->getNamespaceGuids(made.onlineNamespaces);

  const CLockGuard guard(serviceLock_);
  // Checked again because the lock was released during the calls to the group, when another thread
  // may have added the same one.
  for (const FTSConnectionGroupState& state : groupStates_)
    if (state.group == group) return;
  FTSConnectionGroupState& added = groupStates_.emplace_back(made);
  if (online) {
    // serviceLock_ is already held here and resetForFullRebuild takes it again, so it has to be a
    // lock that its own thread can re-enter.
    resetForFullRebuild(added);
    added.online = true;
    indexingDisabled_ = true;
  }
  if (!this->logger()) pendingLogger_ = logger;
}

// Changes only the progress in memory; the index table and its stored position are left to the
// caller.
void FTSIndexingServiceImpl::resetForFullRebuild(FTSConnectionGroupState& state) {
  const CLockGuard guard(serviceLock_);
  for (FTSNamespaceState& space : state.namespaces) {
    space.complete = false;
    space.position = 0;
  }
  state.percent = 0;
  state.state = FTSConnectionGroupState::indexing;
  state.report();
}

void FTSIndexingServiceImpl::dropIndexForOnlineMode(FTSConnectionGroupState& state, bool daemonRuns) {
  // The ids are copied so that the statements to the daemon below run without this function
  // holding serviceLock_.
  std::vector<Guid> namespaces;
  {
    const CLockGuard guard(serviceLock_);
    for (const FTSNamespaceState& space : state.namespaces) namespaces.push_back(space.namespaceId);
  }
  resetForFullRebuild(state);
  for (const Guid& namespaceId : namespaces) {
    {
      const CLockGuard tasks(taskLock_);
      // Queued tasks go whether or not the daemon runs, and before the table is recreated.
      tasks_.eraseNamespace(namespaceId);
      taskProgress_.notify_all();
    }
    const std::string table = getIndexTableName(namespaceId);
    if (daemonRuns) {
      recreateIndexTable(namespaceId);
      // Goes with the emptied table. When the daemon is not running, both the table and its stored
      // position stay, so they still match.
      indexStatus_->setPosition(table, 0);
      log(logSeverity::debug, "FTSIndexingService::dropIndexForOnlineMode",
          safeFormat(L"[FTS] Cleaned up index table %1% for online mode", utf::utf8ToWide(table)));
    } else {
      log(logSeverity::debug, "FTSIndexingService::dropIndexForOnlineMode",
          safeFormat(L"[FTS] Online mode: removed pending tasks for %1%, index cleanup skipped (index server not "
                     L"running)",
                     utf::utf8ToWide(table)));
    }
  }
}

// ---- Requests and tasks ---------------------------------------------------------------------

int FTSIndexingServiceImpl::requestReindex(bool full) { return reindexRequest_.exchange(full ? 2 : 1); }

bool FTSIndexingServiceImpl::isIndexingDisabled(const Guid& namespaceId) {
  // A quick way out without the lock while no group has gone online. The flag covers the whole
  // service, so the groups are then searched: with one group online and another not, only ids held
  // by the first give true.
  if (!indexingDisabled_.load()) return false;
  const CLockGuard guard(serviceLock_);
  return std::any_of(groupStates_.begin(), groupStates_.end(), [&](const FTSConnectionGroupState& state) {
    return state.online.load() && state.holds(namespaceId);
  });
}

void FTSIndexingServiceImpl::addTask(const FTSIndexingTask& task) {
  // Only the tasks of a group in online mode go: the other groups keep being indexed.
  if (isIndexingDisabled(task.namespaceId)) return;
  const CLockGuard guard(taskLock_);
  tasks_.pushBack(task);
}

std::deque<FTSIndexingTask> FTSIndexingServiceImpl::takeTasks() {
  const CLockGuard guard(taskLock_);
  // Waiting threads are woken while the lock is still held, so they can look at the queue only
  // after it has been emptied.
  taskProgress_.notify_all();
  return tasks_.takeAll();
}

void FTSIndexingServiceImpl::addRemovedObjectsEvent(const Guid& namespaceId, ULONG count) {
  const CLockGuard guard(eventsLock_);
  // Counts are not added up: two removals in one namespace stay two entries, in the order they
  // came.
  pendingEvents_.emplace_back(namespaceId, count);
}

std::vector<std::pair<Guid, ULONG>> FTSIndexingServiceImpl::takeRemovedObjectsEvents() {
  const CLockGuard guard(eventsLock_);
  std::vector<std::pair<Guid, ULONG>> taken;
  // The swap empties the pending list under the lock, so each event is handed out once and the
  // caller works through them without blocking new ones.
  taken.swap(pendingEvents_);
  return taken;
}
