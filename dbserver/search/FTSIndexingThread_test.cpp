// The indexing thread against the search daemon stand-in and store databases of real
// groups: paging in batches, the tasks, reindex requests, removed-object events, the
// online mode and the logger hand-over. The manual clock follows the thread's sleeps.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "config/Registry/RegistryConfig.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/search/SearchCandidates.h"
#include "dbserver/search/testing/IndexingLoopFixture.h"
#include "platform/testing/StoppedProcess.h"

namespace {

using vesk::testing::IndexingLoopFixture;
using vesk::testing::StoreGroup;
using Seen = std::vector<std::pair<ULONG, ULONG>>;

class IndexingThreadTest : public IndexingLoopFixture {
 protected:
  bool completes(StoreGroup& store) {
    return drive([&] {
      const Seen seen = store.holder.seen();
      return !seen.empty() && seen.back() == std::pair<ULONG, ULONG>{3, 100};
    });
  }
};

TEST_F(IndexingThreadTest, AStoreIsPagedInBatchesUntilComplete) {
  StoreGroup& store = makeStore(1);
  store.addMessages(2500);
  const Guid hidden = store.messages[1234];
  store.softDelete(hidden);
  startService({&store});

  ASSERT_TRUE(completes(store)) << logger->errors();
  EXPECT_EQ(countLines(indexedLine(1000, store.namespaceId)), 2u);
  EXPECT_EQ(countLines(indexedLine(500, store.namespaceId)), 1u);
  expectOneRowEach(store, {hidden});
  EXPECT_EQ(storedPosition(store.table()), 2500);
  // The position is stored every 100 rows.
  const std::vector<std::string> sent = logger->statements();
  for (int position : {101, 901, 1001, 2401})
    EXPECT_NE(std::count_if(sent.begin(), sent.end(),
                            [&](const std::string& statement) {
                              return statement.find("index_status SET last_indexed_time=" + std::to_string(position) +
                                                    " ") != std::string::npos;
                            }),
              0)
        << position;
  EXPECT_TRUE(
      lineStartsWith("[FTS] Starting to update search index " + store.namespaceId.toString() + " (offset=2000)"));
}

// A group that comes while a pass runs, after the pass has listed the groups' stores, is
// not told it is complete by that pass's status report: its stores are not known yet.
TEST_F(IndexingThreadTest, AGroupAddedDuringAPassIsNotCompleteBeforeItsStoresArePaged) {
  StoreGroup& first = makeStore(1);
  const Guid task = first.addMessages(3).at(0);
  StoreGroup& second = makeStore(2);
  second.addMessages(3);
  // Shared with the logger's callback, which may still run after a failed assertion.
  const auto armed = std::make_shared<std::atomic<bool>>(false);
  const auto made = std::make_shared<std::atomic<FTSIndexingServiceImpl*>>(nullptr);
  // Weak: the logger must not keep itself or the group alive.
  const boost::weak_ptr<ConnectionGroup> added = second.holder.group;
  const boost::weak_ptr<vesk::testing::AllLinesLogger> lines = logger;
  logger->onLine = [armed, made, added, lines](const std::string& line) {
    FTSIndexingServiceImpl* const running = made->load();
    if (running != nullptr && line.rfind("[FTS] Executing query: \"DELETE FROM", 0) == 0 && armed->exchange(false))
      running->addConnectionGroup(added.lock(), lines.lock());
  };
  startService({&first});
  *made = service.get();
  ASSERT_TRUE(completes(first)) << logger->errors();

  // The task's statement runs in the pass's task step, after the stores were listed.
  *armed = true;
  service->addTask(FTSIndexingTask::createDelete(first.namespaceId, task));
  ASSERT_TRUE(drive([&] { return !second.holder.seen().empty(); })) << logger->errors();
  EXPECT_EQ(second.holder.seen().front(), (std::pair<ULONG, ULONG>{2, 0}));

  ASSERT_TRUE(completes(second)) << logger->errors();
  expectOneRowEach(second);
}

// A search's wait for the tasks queued before it: done once the thread has carried them
// out, given up when the search abandons it, and not begun once no thread serves them.
TEST_F(IndexingThreadTest, AWaitForTheQueuedTasksEndsWhenTheyAreDoneAbandonedOrNotServed) {
  StoreGroup& store = makeStore(1);
  const std::vector<Guid> ids = store.addMessages(3);
  // Shared with the logger's callback, which may still run after a failed assertion.
  const auto gate = std::make_shared<vesk::testing::StatementGate>();
  logger->onLine = [gate](const std::string& line) { gate->onLine(line); };
  startService({&store});
  ASSERT_TRUE(completes(store)) << logger->errors();
  EXPECT_TRUE(service->waitForQueuedTasks(vesk::testing::kWaitBound, {})) << "nothing queued";

  // The thread is held in the first task, the second waits behind it.
  gate->arm("DELETE FROM " + store.table() + " where object_id = '" + ids[0].toPlainString() + "'");
  service->addTask(FTSIndexingTask::createDelete(store.namespaceId, ids[0]));
  service->addTask(FTSIndexingTask::createDelete(store.namespaceId, ids[1]));
  ASSERT_TRUE(drive([&] { return gate->isHeld(); })) << logger->errors();
  int asked = 0;
  EXPECT_FALSE(service->waitForQueuedTasks(vesk::testing::kWaitBound, [&] { return ++asked == 3; }));
  EXPECT_EQ(asked, 3);

  std::future<bool> waited =
      std::async(std::launch::async, [&] { return service->waitForQueuedTasks(vesk::testing::kWaitBound, {}); });
  gate->release();
  ASSERT_EQ(waited.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  const auto rows = indexRows(store.table());
  EXPECT_EQ(rows.count(ids[0].toPlainString()) + rows.count(ids[1].toPlainString()), 0u);

  service->stop();
  service->addTask(FTSIndexingTask::createDelete(store.namespaceId, ids[2]));
  asked = 0;
  EXPECT_FALSE(service->waitForQueuedTasks(vesk::testing::kWaitBound, [&] { return ++asked != 0; }));
  EXPECT_EQ(asked, 0) << "no wait: the thread has ended";
}

// A daemon stopped by SIGSTOP holds the task in hand until its statement's time-out.
// Once the health record counts the daemon as not answering, a search does not wait for
// the queued tasks: not at all when it comes after the count, and no longer once the
// count is reached while it waits. The wait is back once the daemon answers again.
TEST_F(IndexingThreadTest, NoSearchWaitsForTheQueuedTasksWhileTheDaemonIsCountedAsNotAnswering) {
  StoreGroup& store = makeStore(1);
  const std::vector<Guid> ids = store.addMessages(2);
  startService({&store});
  ASSERT_TRUE(completes(store)) << logger->errors();

  vesk::testing::StoppedProcess daemonStopped(daemon.pid());
  ASSERT_TRUE(daemonStopped.stopped());
  service->addTask(FTSIndexingTask::createDelete(store.namespaceId, ids[0]));
  ASSERT_TRUE(drive([&] { return lineStartsWith("[FTS] Executing query: \"DELETE FROM " + store.table()); }))
      << logger->errors();

  // Statements of searches lose their connection while the search waits: the third
  // failure counts the daemon as not answering, and the wait ends.
  int asked = 0;
  EXPECT_FALSE(service->waitForQueuedTasks(searchScope::kQueuedTasksWait, [&] {
    if (++asked == 1)
      for (int i = 0; i < 3; ++i) service->recordQueryFailure(2013, FTSIndexingServiceImpl::searchCounter, 0, Guid());
    return false;
  }));
  EXPECT_EQ(asked, 1) << "the wait ended once the daemon was counted as not answering";
  ASSERT_TRUE(service->isDaemonCountedNotAnswering());
  asked = 0;
  EXPECT_FALSE(service->waitForQueuedTasks(searchScope::kQueuedTasksWait, [&] {
    ++asked;
    return false;
  }));
  EXPECT_EQ(asked, 0) << "no wait";
  EXPECT_TRUE(lineStartsWith("[FTS] A search does not wait for the tasks queued before it ("));

  service->recordDaemonAnswer(FTSIndexingServiceImpl::searchCounter, Guid(), 0);
  service->addTask(FTSIndexingTask::createDelete(store.namespaceId, ids[1]));
  std::future<bool> waited =
      std::async(std::launch::async, [&] { return service->waitForQueuedTasks(vesk::testing::kWaitBound, {}); });
  daemonStopped.resume();
  ASSERT_TRUE(drive([&] { return waited.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }))
      << logger->errors();
  EXPECT_TRUE(waited.get());
  const auto rows = indexRows(store.table());
  EXPECT_EQ(rows.count(ids[0].toPlainString()) + rows.count(ids[1].toPlainString()), 0u);
  service->stop();
}

TEST_F(IndexingThreadTest, AFullBatchIsFollowedByAnEmptyOneThatCompletes) {
  StoreGroup& store = makeStore(1);
  store.addMessages(1000);
  startService({&store});
  ASSERT_TRUE(completes(store)) << logger->errors();
  EXPECT_EQ(countLines(indexedLine(1000, store.namespaceId)), 1u);
  EXPECT_EQ(countLines(indexedLine(0, store.namespaceId)), 1u);
  expectOneRowEach(store);
}

TEST_F(IndexingThreadTest, ResavesAndDeletesDuringPagingLeaveOneRowPerMessage) {
  StoreGroup& store = makeStore(1);
  store.addMessages(2500);
  startService({&store});
  // After the first full batch the thread sleeps 200 ms, until the clock moves.
  ASSERT_TRUE(drive([&] { return logged(indexedLine(1000, store.namespaceId)); })) << logger->errors();
  std::vector<Guid> resaved(store.messages.begin() + 10, store.messages.begin() + 60);
  for (const Guid& id : resaved)
    service->addTask(FTSIndexingTask{.operation = FTSIndexingTask::update,
                                     .namespaceId = store.namespaceId,
                                     .objectId = id,
                                     .savedObjectVersion = store.resave(id)});
  std::vector<Guid> removed(store.messages.begin() + 100, store.messages.begin() + 120);
  for (const Guid& id : removed) {
    store.remove(id);
    service->addTask(FTSIndexingTask::createDelete(store.namespaceId, id));
  }
  service->addRemovedObjectsEvent(store.namespaceId, static_cast<ULONG>(removed.size()));

  ASSERT_TRUE(completes(store)) << logger->errors();
  expectOneRowEach(store);
}

TEST_F(IndexingThreadTest, TasksReplaceDeleteCopyAndMoveRows) {
  StoreGroup& store = makeStore(1);
  const std::vector<Guid> ids = store.addMessages(6);
  startService({&store});
  ASSERT_TRUE(completes(store)) << logger->errors();
  const Guid space = store.namespaceId;

  // A saved message: its old version's row goes by id.
  const std::int64_t old = store.resave(ids[0]);
  service->addTask(FTSIndexingTask{
      .operation = FTSIndexingTask::update, .namespaceId = space, .objectId = ids[0], .savedObjectVersion = old});
  // A saved version without a row: the object's rows go by object id.
  store.resave(ids[1]);
  service->addTask(FTSIndexingTask{
      .operation = FTSIndexingTask::update, .namespaceId = space, .objectId = ids[1], .savedObjectVersion = 77});
  // A deleted one.
  store.remove(ids[2]);
  service->addTask(FTSIndexingTask::createDelete(space, ids[2]));
  // A copy adds the destination; a move also drops the source; a move onto itself
  // deletes nothing.
  const Guid copy = store.addMessages(1).at(0);
  service->addTask(FTSIndexingTask::createCopyOrMove(space, ids[3], copy, false));
  const Guid moved = store.addMessages(1).at(0);
  service->addTask(FTSIndexingTask::createCopyOrMove(space, ids[4], moved, true));
  service->addTask(FTSIndexingTask::createCopyOrMove(space, ids[5], ids[5], true));
  store.messages.erase(std::find(store.messages.begin(), store.messages.end(), ids[4]));

  ASSERT_TRUE(drive([&] {
    const auto found = indexRows(store.table());
    return found.size() == 6 && found.count(ids[4].toPlainString()) == 0 && found.count(moved.toPlainString()) == 1;
  })) << logger->errors();
  expectOneRowEach(store);
  const std::vector<std::string> sent = logger->statements();
  EXPECT_NE(std::find(sent.begin(), sent.end(),
                      "DELETE FROM " + store.table() + " where object_id = '" + ids[1].toPlainString() + "'"),
            sent.end());
  EXPECT_EQ(std::find(sent.begin(), sent.end(),
                      "DELETE FROM " + store.table() + " where object_id = '" + ids[0].toPlainString() + "'"),
            sent.end());
  EXPECT_EQ(std::find(sent.begin(), sent.end(),
                      "DELETE FROM " + store.table() + " where object_id = '" + ids[5].toPlainString() + "'"),
            sent.end());
}

TEST_F(IndexingThreadTest, AFailingUpdateIsDroppedAfterItsSixthTryAndAFailedDeleteIsNotRetried) {
  StoreGroup& store = makeStore(1);
  const std::vector<Guid> ids = store.addMessages(1);
  startService({&store});
  ASSERT_TRUE(completes(store)) << logger->errors();

  FTSIndexingTask update{.operation = FTSIndexingTask::update, .namespaceId = store.namespaceId, .objectId = ids[0]};
  update.keepOtherVersions = true;
  update.statement = "REPLACE INTO missing_table (id) values (1)";
  service->addTask(update);
  const std::string dropped = "[FTS] Index update of object " + ids[0].toString() + " in namespace " +
                              store.namespaceId.toString() + " failed 6 times; dropped";
  ASSERT_TRUE(drive([&] { return logged(dropped); })) << logger->errors();
  for (int retry = 1; retry <= 5; ++retry)
    EXPECT_TRUE(logged("[FTS] Index update of object " + ids[0].toString() + " in namespace " +
                       store.namespaceId.toString() + " failed; requeued (retry " + std::to_string(retry) + ")"));

  daemon.failNext("DELETE FROM", "no deletes now");
  service->addTask(FTSIndexingTask::createDelete(store.namespaceId, ids[0]));
  const std::string statement = "DELETE FROM " + store.table() + " where object_id = '" + ids[0].toPlainString() + "'";
  ASSERT_TRUE(drive([&] {
    const std::vector<std::string> sent = logger->statements();
    return std::count(sent.begin(), sent.end(), statement) >= 1;
  }));
  // A few more passes: the delete is not sent again.
  for (int i = 0; i < 5; ++i) clock->advanceToNextDeadline(std::chrono::milliseconds(50));
  const std::vector<std::string> sent = logger->statements();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), statement), 1);
  EXPECT_EQ(indexRows(store.table()).size(), 1u);
}

TEST_F(IndexingThreadTest, ReindexResumesOrRebuildsEveryNamespace) {
  StoreGroup& store = makeStore(1);
  store.addMessages(30);
  startService({&store});
  ASSERT_TRUE(completes(store)) << logger->errors();

  // Resume: incomplete again, paged from the stored position (nothing left to read).
  logger->clear();
  service->requestReindex(false);
  ASSERT_TRUE(drive([&] { return logged(indexedLine(0, store.namespaceId)); })) << logger->errors();
  EXPECT_TRUE(lineStartsWith("[FTS] Starting to update search index " + store.namespaceId.toString() + " (offset=30)"));
  EXPECT_EQ(indexRows(store.table()).size(), 30u);

  // Full: the table is made again empty, the position 0, and every row paged again.
  logger->clear();
  service->requestReindex(true);
  ASSERT_TRUE(drive([&] { return logged(indexedLine(30, store.namespaceId)); })) << logger->errors();
  EXPECT_TRUE(lineStartsWith("[FTS] Starting to update search index " + store.namespaceId.toString() + " (offset=0)"));
  ASSERT_TRUE(completes(store));
  expectOneRowEach(store);
}

TEST_F(IndexingThreadTest, RemovalEventsLowerIncompletePositionsOnlyAndNeverBelowZero) {
  // The events come while the thread sleeps after its first batch, or (when the clock
  // had already woken it) after its second.
  struct Case {
    std::vector<ULONG> counts;
    std::vector<ULONG> offsets;
  };
  unsigned char number = 0;
  for (const Case& test : {Case{{300}, {700, 1700}}, Case{{300, 5000}, {0}}}) {
    SCOPED_TRACE(test.offsets.front());
    StoreGroup& store = makeStore(++number);
    store.addMessages(2100);
    logger->clear();
    startService({&store});
    ASSERT_TRUE(drive([&] { return logged(indexedLine(1000, store.namespaceId)); })) << logger->errors();
    for (ULONG count : test.counts) service->addRemovedObjectsEvent(store.namespaceId, count);
    ASSERT_TRUE(completes(store)) << logger->errors();
    const std::string starting = "[FTS] Starting to update search index " + store.namespaceId.toString() + " (offset=";
    EXPECT_TRUE(std::any_of(test.offsets.begin(), test.offsets.end(),
                            [&](ULONG offset) { return lineStartsWith(starting + std::to_string(offset) + ")"); }));
    EXPECT_EQ(storedPosition(store.table()), 2100);
    expectOneRowEach(store);

    // A complete namespace keeps its position.
    service->addRemovedObjectsEvent(store.namespaceId, 100);
    for (int i = 0; i < 5; ++i) clock->advanceToNextDeadline(std::chrono::milliseconds(50));
    EXPECT_EQ(storedPosition(store.table()), 2100);
    service->stop();
    service.reset();
  }
}

TEST_F(IndexingThreadTest, TwoGroupsGainingAStoreInOnePassGetBothTablesAndARemovedStoreLosesItsTasks) {
  StoreGroup& first = makeStore(1);
  StoreGroup& second = makeStore(2);
  startService({&first, &second});
  ASSERT_TRUE(completes(first) && completes(second)) << logger->errors();
  for (StoreGroup* store : {&first, &second}) EXPECT_NO_THROW(rows("SELECT id FROM " + store->table()));

  const Guid gone = first.namespaceId;
  const Guid goneStore = first.storeId;
  // Under the service lock, so that the thread meets both stores (and the new messages)
  // in one pass, never an empty store it completes before its messages are there.
  bool added = false;
  service->forEachGroup([&](FTSConnectionGroupState&) {
    if (std::exchange(added, true)) return;
    first.addStore();
    second.addStore();
    first.addMessages(3);
  });
  ASSERT_TRUE(drive([&] {
    return logged(indexedLine(3, first.namespaceId)) && logged(indexedLine(0, second.namespaceId));
  })) << logger->errors();

  ASSERT_EQ(first.holder.group->deleteStore(goneStore), S_OK);
  service->addTask(FTSIndexingTask::createDelete(gone, first.messages.at(0)));
  for (int i = 0; i < 10; ++i) clock->advanceToNextDeadline(std::chrono::milliseconds(50));
  const std::vector<std::string> sent = logger->statements();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [&](const std::string& statement) {
                            return statement.find("DELETE FROM " + FTSIndexingServiceImpl::getIndexTableName(gone)) !=
                                   std::string::npos;
                          }),
            0);
}

TEST_F(IndexingThreadTest, AnOnlineGroupIsNoLongerPagedWhileAnotherGroupsTasksRun) {
  StoreGroup& offline = makeStore(1);
  offline.addMessages(5);
  seed::createKey(HKEY_CURRENT_USER, RegistryConfig::instance().getProfilesRoot() + L"\\Outlook2");
  StoreGroup& online = makeStore(2, {.profileName = L"Work", .clientProfileName = L"Outlook2", .serviceNumber = 2});
  online.addMessages(5);
  startService({&offline, &online});
  ASSERT_TRUE(completes(offline) && completes(online)) << logger->errors();

  VeskRegistryUtils::setDwordProp(L"Outlook2", 0, 0x672C000B, 1);
  ASSERT_TRUE(drive([&] { return service->isIndexingDisabled(); }));
  ASSERT_TRUE(drive([&] { return indexRows(online.table()).empty(); }));
  EXPECT_EQ(online.holder.seen().back(), (std::pair<ULONG, ULONG>{5, 0}));
  logger->clear();

  // The other group's failed update is requeued and runs once the daemon answers again.
  const Guid saved = offline.messages.at(0);
  const std::int64_t old = offline.resave(saved);
  daemon.failNext("DELETE FROM", "not now");
  service->addTask(FTSIndexingTask{.operation = FTSIndexingTask::update,
                                   .namespaceId = offline.namespaceId,
                                   .objectId = saved,
                                   .savedObjectVersion = old});
  ASSERT_TRUE(drive([&] {
    const auto found = indexRows(offline.table());
    const auto row = found.find(saved.toPlainString());
    return row != found.end() && row->second == std::vector<std::int64_t>{offline.versions.at(saved)};
  })) << logger->errors();
  EXPECT_TRUE(lineStartsWith("[FTS] Index update of object " + saved.toString()));
  for (int i = 0; i < 5; ++i) clock->advanceToNextDeadline(std::chrono::milliseconds(50));
  EXPECT_TRUE(indexRows(online.table()).empty());
  EXPECT_FALSE(
      lineStartsWith("[FTS] Starting to update search index " + online.namespaceId.toString() + " (offset=0)"));
}

TEST_F(IndexingThreadTest, ADaemonKilledBetweenBatchesFailsBatchesUntilItIsBackThenPagingResumesFromTheStoredPosition) {
  StoreGroup& store = makeStore(1);
  store.addMessages(2500);
  startService({&store});
  ASSERT_TRUE(drive([&] { return logged(indexedLine(1000, store.namespaceId)); })) << logger->errors();
  daemon.kill();
  // The batch fails at its first statement; the loop goes on pass after pass.
  ASSERT_TRUE(drive([&] {
    return countLines(
               "[FTS] Failed to execute query \"CREATE TABLE IF NOT EXISTS index_status(index_name string, "
               "last_indexed_time bigint)\": invalid connection") >= 3;
  })) << logger->errors();
  daemon.start();
  ASSERT_TRUE(completes(store)) << logger->errors();
  EXPECT_TRUE(
      lineStartsWith("[FTS] Starting to update search index " + store.namespaceId.toString() + " (offset=1000)"));
  expectOneRowEach(store);
}

TEST_F(IndexingThreadTest, ADaemonKilledInABatchIsReportedDownAndStartedAfterAMinuteThenPagingResumes) {
  StoreGroup& store = makeStore(1);
  store.addMessages(2500);
  // SIGKILL just before the second batch stores its position 1501: rows up to 1500 are
  // sent, the position stored is 1401.
  // The flag is shared with the logger's callback, which may still run after a failed
  // assertion has left the test.
  const auto killed = std::make_shared<std::atomic<bool>>(false);
  logger->onLine = [this, killed](const std::string& line) {
    if (!*killed && line.find("index_status SET last_indexed_time=1501 ") != std::string::npos) {
      daemon.kill();
      *killed = true;
    }
  };
  startService({&store});
  ASSERT_TRUE(drive([&] { return killed->load(); })) << logger->errors();
  // The batch fails at its next row; the loop goes on.
  ASSERT_TRUE(drive([&] { return lineStartsWith("[FTS] Failed to execute query \"REPLACE INTO"); }))
      << logger->errors();

  // The supervisor now reads the service stopped; a start brings it up a second later.
  services::ServiceScript down;
  down.states = {{SERVICE_STOPPED}};
  down.afterStart = {{SERVICE_START_PENDING}, {SERVICE_RUNNING, 1000}};
  services::ScriptedServicesScope supervisor(down);
  const std::uint64_t downAt = clock->now();
  const std::size_t reportsBefore = store.holder.seen().size();
  ASSERT_TRUE(drive([&] { return supervisor.services().counts().starts > 0; })) << logger->errors();
  EXPECT_GE(clock->now() - downAt, 60'000u) << "started after a minute down";
  const Seen seen = store.holder.seen();
  ASSERT_GT(seen.size(), 0u);
  EXPECT_EQ(seen.back().first, 4u);
  for (std::size_t i = reportsBefore; i < seen.size(); ++i) EXPECT_EQ(seen[i].first, 4u) << i;

  daemon.start();
  ASSERT_TRUE(completes(store)) << logger->errors();
  EXPECT_TRUE(
      lineStartsWith("[FTS] Starting to update search index " + store.namespaceId.toString() + " (offset=1401)"));
  expectOneRowEach(store);
  service->stop();
}

// A batch sends each row's statement before it reads the next row, and takes the answer
// once that row is built. A fault of the daemon at one row of a batch of 1100 messages:
// the row is sent again (on a fresh connection, or by the next batch from the position
// stored last) and every message ends with its row; no position passes a row whose
// answer had not come.
struct RowFault {
  const char* name;
  bool drop;  // drop the connection, else refuse the statement with an error
  int row;
  // The offset of the batch after the failed one; 0 when the runner's retry saves the batch.
  int resumedAt;
};

class IndexingRowTest : public IndexingThreadTest {
 protected:
  // The start of the statement of the store's message `row`, up to its document id.
  static std::string rowStatement(StoreGroup& store, int row) {
    std::vector<std::string> columns;
    FTSIndexingServiceImpl::buildSourceQuery(columns, 0, 0);
    std::string statement = "REPLACE INTO " + store.table() + " (id, object_id, parent_id";
    for (const std::string& column : columns) statement += ", " + column;
    return statement + ") values (" + std::to_string(store.versions.at(store.messages.at(row))) + ", ";
  }
  std::size_t sentStartingWith(const std::string& prefix) {
    const std::vector<std::string> sent = logger->statements();
    return std::count_if(sent.begin(), sent.end(),
                         [&](const std::string& statement) { return statement.rfind(prefix, 0) == 0; });
  }
};

class IndexingRowFaultTest : public IndexingRowTest, public ::testing::WithParamInterface<RowFault> {};

TEST_P(IndexingRowFaultTest, TheRowIsSentAgainAndNoneIsSkipped) {
  const RowFault fault = GetParam();
  StoreGroup& store = makeStore(1);
  store.addMessages(1100);
  const std::string faulty = rowStatement(store, fault.row);
  if (fault.drop)
    daemon.dropNext(faulty);
  else
    daemon.failNext(faulty, "not this row");
  startService({&store});
  ASSERT_TRUE(completes(store)) << logger->errors();

  expectOneRowEach(store);
  EXPECT_TRUE(lineStartsWith("[FTS] Failed to execute query \"" + faulty)) << logger->errors();
  EXPECT_EQ(sentStartingWith(faulty), 2u);
  const std::string starting = "[FTS] Starting to update search index " + store.namespaceId.toString();
  if (fault.resumedAt == 0) {
    // Retried at once: every other row went once, the batches ran from 0 and 1000.
    EXPECT_EQ(sentStartingWith("REPLACE INTO " + store.table()), store.messages.size() + 1);
    EXPECT_EQ(countLines(indexedLine(1000, store.namespaceId)), 1u);
    EXPECT_EQ(service->failureCount(FTSIndexingServiceImpl::rowCounter), 0u);
  } else {
    EXPECT_TRUE(lineStartsWith(starting + " (offset=" + std::to_string(fault.resumedAt) + ")")) << logger->errors();
    EXPECT_EQ(countLines(indexedLine(1000, store.namespaceId)), 0u);
  }
  EXPECT_EQ(storedPosition(store.table()), 1100);
}

INSTANTIATE_TEST_SUITE_P(Faults, IndexingRowFaultTest,
                         ::testing::Values(RowFault{"DroppedMidHundred", true, 250, 0},
                                           // Pending when the position 201 would be stored.
                                           RowFault{"RefusedBeforeAPositionStore", false, 200, 101},
                                           // Pending when the full batch ends, before its flush.
                                           RowFault{"RefusedLastOfAFullBatch", false, 999, 901}),
                         [](const ::testing::TestParamInfo<RowFault>& info) { return std::string(info.param.name); });

// A full reindex requested while a row's answer is still owed: the batch stops at the
// next row, and the rebuild's statements find the connection ready.
TEST_F(IndexingRowTest, AFullReindexRequestedMidBatchRebuildsFromTheStart) {
  StoreGroup& store = makeStore(1);
  store.addMessages(300);
  const std::string trigger = "[FTS] Executing query: \"" + rowStatement(store, 150);
  // Shared with the logger's callback, which runs on the indexing thread (the service is
  // handed over once made) and may still run after a failed assertion.
  const auto requested = std::make_shared<std::atomic<bool>>(false);
  const auto made = std::make_shared<std::atomic<FTSIndexingServiceImpl*>>(nullptr);
  logger->onLine = [trigger, requested, made](const std::string& line) {
    FTSIndexingServiceImpl* const running = made->load();
    if (running != nullptr && !*requested && line.rfind(trigger, 0) == 0) {
      running->requestReindex(true);
      *requested = true;
    }
  };
  startService({&store});
  *made = service.get();
  ASSERT_TRUE(drive([&] { return requested->load(); })) << logger->errors();
  ASSERT_TRUE(completes(store)) << logger->errors();

  expectOneRowEach(store);
  const std::string fromTheStart =
      "[FTS] Starting to update search index " + store.namespaceId.toString() + " (offset=0)";
  std::size_t batches = 0;
  for (const auto& line : logger->lines()) batches += line.text.rfind(fromTheStart, 0) == 0 ? 1 : 0;
  EXPECT_EQ(batches, 2u);
  EXPECT_EQ(countLines(indexedLine(300, store.namespaceId)), 1u);
  EXPECT_FALSE(lineStartsWith("[FTS] Failed to execute query")) << logger->errors();
}

TEST_F(IndexingThreadTest, TheLastGroupGoingReleasesTheLoggerAndTheNextGroupBringsOne) {
  auto store = std::make_unique<StoreGroup>(1);
  startService({store.get()});
  ASSERT_TRUE(completes(*store)) << logger->errors();
  ASSERT_EQ(service->logger(), logger);
  store.reset();
  ASSERT_TRUE(drive([&] { return service->logger() == nullptr; }));

  StoreGroup& next = makeStore(2);
  const auto nextLogger = boost::make_shared<vesk::testing::AllLinesLogger>();
  service->addConnectionGroup(next.holder.group, nextLogger);
  ASSERT_TRUE(drive([&] { return service->logger() == nextLogger; }));
  ASSERT_TRUE(completes(next)) << nextLogger->errors();
}

// The logger a service is made with is a client's; a service that no group ever joined
// keeps it only while something besides its thread holds the service.
TEST_F(IndexingThreadTest, AServiceThatNoGroupHoldsLetsGoOfTheLoggerItWasMadeWith) {
  startService({});
  const std::uint64_t started = clock->now();
  // Several passes of the loop (each sleeps at least 100 ms).
  ASSERT_TRUE(drive([&] { return clock->now() >= started + 1000; }));
  EXPECT_EQ(service->logger(), logger) << "held by the test, the service keeps it";
  const boost::weak_ptr<FTSIndexingServiceImpl> weakService = service;
  service.reset();
  EXPECT_TRUE(drive([&] { return logger.use_count() == 1; }));
  if (const auto left = weakService.lock()) left->stop();
}

TEST_F(IndexingThreadTest, GroupsThatHoldTheServiceGoWithTheirLastOtherHolderAndLeaveNoCycle) {
  startService({});
  const boost::weak_ptr<FTSIndexingServiceImpl> weakService = service;
  // Dropped by the thread's pass, and (the second) by the stop that may come first.
  for (bool stopAtOnce : {false, true}) {
    auto holding = std::make_unique<vesk::testing::StatusGroup>(vesk::testing::ConfigurationTexts{}, service);
    service->addConnectionGroup(holding->group, logger);
    const boost::weak_ptr<ConnectionGroup> weakGroup = holding->group;
    holding.reset();
    if (stopAtOnce) {
      service->stop();
    } else {
      ASSERT_TRUE(drive([&] { return weakGroup.expired(); }));
    }
    EXPECT_TRUE(weakGroup.expired()) << stopAtOnce;
  }
  service.reset();
  EXPECT_TRUE(weakService.expired()) << "the stopped thread let its service go";
}

}  // namespace
