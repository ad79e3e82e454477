#pragma once
// The full-text indexing service: keeps the index of every cache database in the local
// search daemon and answers the full-text queries of running searches. It speaks to the
// daemon over two client connections to 127.0.0.1: the indexing connection (the
// indexing thread and the index status table) and the search connection (running
// searches, under the search lock). Each login carries the daemon's per-user secret.
//
// Made only through create (which also starts it). Its parts:
// - connections, the statement runner and searches (FTSIndexingServiceImpl.cpp);
// - connection groups, tasks and the online mode (FTSIndexingServiceGroups.cpp);
// - the statements on the index tables (FTSIndexTables.cpp);
// - paging, each row's statement answered while the next row is read (FTSIndexPaging.cpp,
//   PendingRowStatement.h);
// - the daemon's health (FTSDaemonHealth.cpp).
//
// Locks, in the order they may nest: the search lock, then the service lock; the task
// and events locks are leaves (nothing is taken while one is held).

#include <mysql.h>

#include <array>
#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "common/ILogger.h"
#include "common/Lock.h"
#include "dbserver/db/FTSIndexingService.h"
#include "dbserver/search/FTSTaskQueue.h"
#include "dbserver/search/IndexStatusTable.h"
#include "platform/com/ComPtr.h"
#include "platform/statusui/IIndexingStatus.h"

class ConnectionGroup;
class DbConnection;
class IndexSourceRow;
class PendingRowStatement;
namespace SqlClient {
class IStatement;
}
class Thread;

struct FTSConnectionGroupState;

struct FTSNamespaceState {
  FTSConnectionGroupState* owner = nullptr;
  Guid namespaceId;
  // The whole database is in the index.
  std::atomic<bool> complete{false};
  // The database's message count, once counted.
  std::optional<ULONG> total;
  // Database rows already paged (mirrored in the index status table).
  ULONG position = 0;

  FTSNamespaceState(FTSConnectionGroupState* owner, const Guid& namespaceId) : owner(owner), namespaceId(namespaceId) {}
  FTSNamespaceState(const FTSNamespaceState& other)
      : owner(other.owner),
        namespaceId(other.namespaceId),
        complete(other.complete.load()),
        total(other.total),
        position(other.position) {}
};

struct FTSConnectionGroupState {
  // Status values of the sink.
  static constexpr ULONG indexing = 2;
  static constexpr ULONG complete = 3;
  static constexpr ULONG unavailable = 4;
  static constexpr ULONG onlineMode = 5;

  boost::shared_ptr<ConnectionGroup> group;
  ComPtr<StatusUi::IIndexingStatus> statusSink;
  std::list<FTSNamespaceState> namespaces;
  // The group's store databases when it was last seen in online mode: its tasks are
  // dropped even before the indexing loop lists them as namespaces.
  std::vector<Guid> onlineNamespaces;
  std::atomic<ULONG> state{0};
  std::atomic<ULONG> percent{0};
  std::atomic<bool> online{false};
  // The indexing loop has asked the group for its stores at least once: until then the
  // empty namespace list says nothing, and the group is not complete.
  bool listed = false;

  explicit FTSConnectionGroupState(boost::shared_ptr<ConnectionGroup> group) : group(std::move(group)) {}
  FTSConnectionGroupState(const FTSConnectionGroupState& other);

  // Sends (5 when online, else the state) and the percent to the sink, if any.
  void report() const;
  // Listed, and every namespace complete.
  bool allComplete() const;
  bool holds(const Guid& namespaceId) const;
  // Lowers the positions of incomplete namespaces by the removed-object events of the
  // group's namespaces, taking those events out of the list.
  void consumeEvents(std::vector<std::pair<Guid, ULONG>>& events, IndexStatusTable& status, const ILogger* logger);
  // 2 until the stores are listed and while some namespace is incomplete, else 3 with
  // 100 percent; reported.
  void updateGroupStatus();
  // Clears every complete flag (and with full every position); the percent from the
  // positions and totals; state 2, reported.
  void resetNamespaceStates(bool full);
};

class FTSIndexingServiceImpl : public FTSIndexingService,
                               public boost::enable_shared_from_this<FTSIndexingServiceImpl>,
                               public FTSIndexingStatus::IQueryExecutor,
                               private boost::noncopyable {
 public:
  enum class Connection { indexing, search };

  // Failure counter indexes of the health record.
  static constexpr int searchCounter = 0;
  static constexpr int statusCounter = 1;
  static constexpr int rowCounter = 2;
  static constexpr int namespaceCounter = 3;
  static constexpr int probeCounter = 4;

  static boost::shared_ptr<FTSIndexingServiceImpl> create(const boost::shared_ptr<ILogger>& logger);
  // Installs create as the creator of FTSIndexingService::create.
  static void installAsCreator();
  ~FTSIndexingServiceImpl() override;

  // ---- FTSIndexingService ----------------------------------------------------------
  void stop() override;
  void addConnectionGroup(const boost::shared_ptr<ConnectionGroup>& group,
                          const boost::shared_ptr<ILogger>& logger) override;
  int requestReindex(bool full) override;
  void addRemovedObjectsEvent(const Guid& namespaceId, ULONG count) override;
  // True while any registered group is in online mode.
  bool isIndexingDisabled() override { return indexingDisabled_.load(); }
  // True when the namespace belongs to a group in online mode.
  bool isIndexingDisabled(const Guid& namespaceId) override;
  void addTask(const FTSIndexingTask& task) override;
  bool waitForQueuedTasks(std::chrono::milliseconds bound, const std::function<bool()>& abandon) override;

  // ---- Names -----------------------------------------------------------------------
  static Guid getNamespaceId(const DbConnection& connection);
  // "indexed_" and the namespace's plain GUID with "_" for "-".
  static std::string getIndexTableName(const Guid& namespaceId);
  static std::string getIndexName(const DbConnection& connection);

  // ---- Connections and statements --------------------------------------------------
  void start();
  // Once the indexing thread has ended: drops the states of groups nothing else holds
  // (a group holds the service, so neither would ever be released otherwise).
  void releaseUnheldGroups();
  bool connect(Connection which);
  bool isConnected(Connection which) const;
  HRESULT executeSingleQuery(Connection which, const std::string& query, unsigned& errorNumber, std::string& errorText);
  // The two halves of executeSingleQuery, for a statement whose answer is read later
  // (PendingRowStatement); nothing else may go out on the connection in between.
  HRESULT sendSingleQuery(Connection which, const std::string& query, unsigned& errorNumber, std::string& errorText);
  HRESULT readSingleAnswer(Connection which, const std::string& query, unsigned& errorNumber, std::string& errorText);
  // The statement runner: S_OK or E_FAIL.
  HRESULT executeQuery(Connection which, const std::string& query, const Guid& namespaceId, std::int64_t objectVersion,
                       bool trackSuccess);
  // The runner after the first attempt at `query` gave `hr` (with its error number and
  // text): the answer recorded, or the broken connection made again and the statement
  // retried once, the failure counted; S_OK or E_FAIL.
  HRESULT completeQuery(Connection which, const std::string& query, HRESULT hr, unsigned errorNumber,
                        std::string errorText, const Guid& namespaceId, std::int64_t objectVersion, bool trackSuccess);
  MYSQL_RES* storeQueryResult(Connection which, const Guid& namespaceId);
  // Rows changed by the last statement on the indexing connection.
  std::uint64_t affectedRows() const;
  // A full-text query of a running search, or null; the caller frees the result.
  SearchResult executeSearchQuery(const DbConnection& connection, const std::string& query) override;
  MYSQL_RES* executeSearchQuery(const std::string& query);

  // IQueryExecutor: the indexing connection, the null namespace.
  HRESULT executeQuery(const std::string& query, std::string* errorText) override;
  MYSQL_RES* storeQueryResult(const std::string& query) override;

  IndexStatusTable& indexStatus() { return *indexStatus_; }

  // ---- Groups ------------------------------------------------------------------------
  void markGroupsUnavailable();
  void clearGroupsUnavailable();
  // Clears the state's namespaces for a full rebuild and reports state 2.
  void resetForFullRebuild(FTSConnectionGroupState& state);
  void dropIndexForOnlineMode(FTSConnectionGroupState& state, bool daemonRuns);
  // Under the service lock: calls `visit` with each group state.
  template <class Visit>
  void forEachGroup(Visit visit) {
    const CLockGuard guard(serviceLock_);
    for (FTSConnectionGroupState& state : groupStates_) visit(state);
  }
  std::deque<FTSIndexingTask> takeTasks();
  std::vector<std::pair<Guid, ULONG>> takeRemovedObjectsEvents();

  // ---- Index tables ----------------------------------------------------------------
  HRESULT createIndexTable(const Guid& namespaceId);
  HRESULT recreateIndexTable(const Guid& namespaceId);
  void ensureIndexTable(const Guid& namespaceId);
  HRESULT flushIndexTable(const Guid& namespaceId);
  HRESULT deleteByObjectId(const Guid& namespaceId, const Guid& objectId);
  HRESULT deleteById(const Guid& namespaceId, std::int64_t documentId, bool& rowDeleted);
  bool isIndexTableCreated(const std::string& tableName) const;
  void checkParseError(Connection which, const Guid& namespaceId, const std::string& errorText, unsigned errorNumber);
  void handleParseError(Connection which, const Guid& namespaceId);

  // ---- Health ------------------------------------------------------------------------
  void maintainSearchdHealth(bool running, DWORD processId);
  void recordDaemonAnswer(int counter, const Guid& namespaceId, std::int64_t objectVersion);
  void recordQueryFailure(unsigned errorNumber, int counter, std::int64_t objectVersion, const Guid& namespaceId);
  bool probeConnection();
  bool isRowAttemptsExceeded(std::int64_t objectVersion) const;
  void chargeFailedRow(std::int64_t objectVersion);
  ULONG failureCount(int counter) const { return failures_[counter].load(); }
  ULONG failureSum() const;
  // So many connection failures are counted that the health step takes the daemon for hung.
  bool isDaemonCountedNotAnswering() const;
  ULONG owedStartAttempts() const { return owedStartAttempts_; }

  // ---- The indexing loop --------------------------------------------------------------
  // The pooled connection of each namespace met in one pass, with its group.
  using ConnectionCache =
      std::map<Guid, std::pair<boost::shared_ptr<ConnectionGroup>, boost::shared_ptr<DbConnection>>>;
  struct CountRequest {
    boost::shared_ptr<ConnectionGroup> group;
    Guid namespaceId;
    std::optional<ULONG> count;
  };
  static constexpr ULONG batchSize = 1000;

  // Passes until the indexing thread's stop is requested.
  void runIndexingLoop();
  bool isStopRequested() const;
  // Sleeps on the installed clock; a stop request ends the sleep early.
  void pause(DWORD milliseconds);
  void adoptPendingLogger();
  bool updateIndexState(const std::vector<Guid>& added, const std::vector<Guid>& removed, ConnectionCache& cache);
  void applyReindex(bool full);
  std::optional<ULONG> getDbObjectCount(const CountRequest& request);
  boost::shared_ptr<DbConnection> getCachedConnection(ConnectionCache& cache, const Guid& namespaceId);

  // ---- Tasks ---------------------------------------------------------------------------
  // Runs queued tasks until the queue is empty (S_OK) or one fails (its HRESULT, and its
  // namespace in failedNamespace).
  HRESULT executeAvailableTasks(ConnectionCache& cache, std::vector<Guid>& touched, Guid& failedNamespace);
  HRESULT executeUpdate(const FTSIndexingTask& task, const boost::shared_ptr<DbConnection>& connection);
  // Puts the update back first under its queue number, while it has retries left.
  void requeueFailedUpdate(const FTSIndexingTask& task, std::uint64_t number);
  // Whether the loop's passes carry out the queued tasks (the daemon runs); waiters
  // stop waiting when they do not.
  void setServingTasks(bool serving);
  // Under taskLock_: every task numbered up to the answer has been carried out or dropped.
  std::uint64_t tasksDoneThrough() const;

  // ---- Paging --------------------------------------------------------------------------
  // Results of updateIndexObjects.
  enum PagingResult { pagingFailed = 0, pagingInterrupted = 1, pagingDone = 2 };
  bool executeIndexBatch(FTSNamespaceState& space, ConnectionCache& cache);
  PagingResult updateIndexObjects(const boost::shared_ptr<DbConnection>& connection, ULONG size, ULONG& fetched,
                                  FTSNamespaceState& space);
  static std::string buildSourceQuery(std::vector<std::string>& columns, ULONG size, ULONG offset);
  // The object versions of the `size` messages after the first `offset`, in order.
  static std::string buildPageQuery(ULONG size, ULONG offset);
  bool isVisibleRow(IndexSourceRow& row) const;
  HRESULT indexSingleRow(IndexSourceRow& row, const Guid& namespaceId);
  // indexSingleRow for a batch: builds the row's statement, takes the answer of the
  // pending one (its failure is returned) and sends this one as the pending statement.
  HRESULT indexPagedRow(IndexSourceRow& row, const Guid& namespaceId, PendingRowStatement& pending);
  void logAttemptsExceeded(const Guid& namespaceId, std::int64_t objectVersion) const;
  HRESULT copyOrMoveSingleObject(const boost::shared_ptr<DbConnection>& connection, const Guid& sourceId,
                                 const Guid& destinationId, bool move);
  // Every group: state 2 and the percent of all positions over all totals.
  void reportIndexingProgress();

  // ---- Port discovery ----------------------------------------------------------------
  // The port of the first "listen = host:port:protocol" line of a configuration text, 0
  // when there is none.
  static ULONG getIndexDbPortFromConfig(const std::string& configuration);
  // The port of the daemon's configuration file, else the last port read, else 19306.
  ULONG discoverPort();

  boost::shared_ptr<ILogger> logger() const;
  void log(int severity, const char* function, const std::wstring& text) const;

 protected:
  explicit FTSIndexingServiceImpl(const boost::shared_ptr<ILogger>& logger);

 private:
  struct MysqlClose {
    void operator()(MYSQL* handle) const { mysql_close(handle); }
  };
  using Handle = boost::shared_ptr<MYSQL>;

  Handle& handle(Connection which) { return which == Connection::search ? searchConnection_ : indexingConnection_; }
  const Handle& handle(Connection which) const {
    return which == Connection::search ? searchConnection_ : indexingConnection_;
  }
  // False (logged) when the connection is not there; logs the text at debug level.
  bool prepareSingleQuery(Connection which, const std::string& query);
  // E_FAIL with the connection's error number and text, logged.
  HRESULT singleQueryFailed(Connection which, const std::string& query, unsigned& errorNumber, std::string& errorText);
  static int counterIndex(Connection which, const Guid& namespaceId, std::int64_t objectVersion);
  void answeredAfterRetry(int counter, const Guid& namespaceId, std::int64_t objectVersion, bool trackSuccess);
  static void reportAll(std::list<FTSConnectionGroupState>& states, bool toUnavailable);
  // Connects a new handle with the given time-out (seconds) to the discovered port.
  Handle openHandle(unsigned timeoutSeconds, ULONG port);
  void trackSuspectRow(const Guid& namespaceId, std::int64_t objectVersion);
  void clearSuspectRow(const Guid& namespaceId, std::int64_t objectVersion);
  void expireFailures(std::int64_t now);
  void clearOwedStart();
  void forgetFailuresAfterRestart();
  static std::int64_t now();

  std::unique_ptr<IndexStatusTable> indexStatus_;
  // The indexing connection is the indexing thread's; the search connection is used under
  // searchLock_.
  Handle indexingConnection_;
  Handle searchConnection_;
  std::list<FTSConnectionGroupState> groupStates_;  // guarded by serviceLock_
  FTSTaskQueue tasks_;                              // guarded by taskLock_
  std::optional<std::uint64_t> taskInHand_;         // guarded by taskLock_: the one being carried out
  bool servingTasks_ = false;                       // guarded by taskLock_
  // Told, under taskLock_, when a task is done or dropped and when servingTasks_ changes.
  std::condition_variable_any taskProgress_;
  std::vector<std::pair<Guid, ULONG>> pendingEvents_;       // guarded by eventsLock_
  std::vector<std::pair<std::int64_t, ULONG>> failedRows_;  // indexing thread only
  boost::shared_ptr<ILogger> pendingLogger_;                // guarded by serviceLock_
  boost::shared_ptr<ILogger> logger_;  // atomic loads and stores; set under searchLock_, dropped under serviceLock_
  std::atomic<ULONG> lastPort_{0};
  std::atomic<int> reindexRequest_{0};
  std::atomic<bool> indexingDisabled_{false};
  const unsigned connectionTimeout_ = 60;

  // The health record. Counters and times are atomic (any thread running a statement
  // records); the rest is the indexing thread's.
  std::array<std::atomic<ULONG>, 5> failures_{};
  std::array<std::atomic<std::int64_t>, 5> failureTimes_{};
  std::atomic<std::int64_t> lastAnswer_{0};
  std::atomic<std::int64_t> lastContact_;
  std::int64_t serviceDownSince_ = 0;
  std::int64_t lastRecovery_ = 0;
  ULONG owedStartAttempts_ = 0;
  DWORD owedStartProcessId_ = 0;
  bool stopConfirmed_ = false;
  DWORD lastServiceProcessId_ = 0;
  Guid suspectNamespace_;
  std::int64_t suspectObjectVersion_ = 0;
  bool suspectAfterRestart_ = false;
  bool recoveryRightsTested_ = false;

  CLock serviceLock_;
  CLock taskLock_;
  CLock eventsLock_;
  CLock searchLock_;

  boost::shared_ptr<Thread> indexingThread_;
  std::set<std::string> createdIndexTables_;  // indexing thread only
};

// The indexing thread "IndexingService" of the service, holding the service until its
// loop has ended.
boost::shared_ptr<Thread> makeIndexingThread(const boost::shared_ptr<FTSIndexingServiceImpl>& service);
// Lets a thread that could not be run give its service up.
void releaseIndexingThreadOwner(Thread& thread);
