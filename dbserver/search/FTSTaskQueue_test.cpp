// The indexing service's task queue: the replacement of queued updates of one object and
// saved version, the order, and the budget of the statements it keeps.

#include "dbserver/search/FTSTaskQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const Guid kSpace = Guid(std::string("{6B0C7A52-1D25-4C55-9F3E-1A2B3C4D5E6F}"));
const Guid kFirst = Guid(std::string("{00000000-0000-0000-0000-000000000001}"));
const Guid kSecond = Guid(std::string("{00000000-0000-0000-0000-000000000002}"));

FTSIndexingTask update(const Guid& object, std::int64_t saved, bool keepOtherVersions, std::string statement) {
  return FTSIndexingTask{.operation = FTSIndexingTask::update,
                         .namespaceId = kSpace,
                         .objectId = object,
                         .statement = std::move(statement),
                         .savedObjectVersion = saved,
                         .keepOtherVersions = keepOtherVersions};
}

std::vector<std::string> statements(FTSTaskQueue& queue) {
  std::vector<std::string> taken;
  while (std::optional<FTSTaskQueue::Queued> queued = queue.popFront()) taken.push_back(queued->task.statement);
  return taken;
}

TEST(FTSTaskQueueTest, AnUpdateReplacesOnlyTheQueuedUpdatesOfItsObjectAndSavedVersion) {
  FTSTaskQueue queue;
  queue.pushBack(update(kFirst, 7, false, "a"));
  queue.pushBack(update(kFirst, 8, true, "b"));   // another saved version: stays
  queue.pushBack(update(kSecond, 7, true, "c"));  // another object: stays
  queue.pushBack(FTSIndexingTask::createDelete(kSpace, kFirst));
  queue.pushBack(FTSIndexingTask::createCopyOrMove(kSpace, kFirst, kSecond, false));
  queue.pushBack(update(kFirst, 7, true, "d"));  // replaces "a" and takes its keep-other-versions false
  ASSERT_EQ(queue.size(), 5u);
  const std::deque<FTSIndexingTask> all = queue.takeAll();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].statement, "b");
  EXPECT_EQ(all[1].statement, "c");
  EXPECT_EQ(all[2].operation, FTSIndexingTask::remove);
  EXPECT_EQ(all[3].operation, FTSIndexingTask::copyOrMove);
  EXPECT_EQ(all[4].statement, "d");
  EXPECT_FALSE(all[4].keepOtherVersions);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.statementBytes(), 0u);
}

TEST(FTSTaskQueueTest, ARequeuedUpdateGoesFirstAndANamespaceLeavesWithAllItsTasks) {
  FTSTaskQueue queue;
  const Guid other = Guid(std::string("{7B0C7A52-1D25-4C55-9F3E-1A2B3C4D5E6F}"));
  queue.pushBack(update(kFirst, 1, false, "first"));
  FTSIndexingTask elsewhere = update(kSecond, 1, false, "elsewhere");
  elsewhere.namespaceId = other;
  queue.pushBack(elsewhere);
  queue.pushFront(update(kSecond, 2, false, "again"), 1);
  queue.eraseNamespace(other);
  EXPECT_EQ(statements(queue), (std::vector<std::string>{"again", "first"}));
  // The replacement index forgot the erased and popped tasks.
  queue.pushBack(update(kSecond, 1, false, "new"));
  EXPECT_EQ(statements(queue), (std::vector<std::string>{"new"}));
}

// The numbers tell a waiter which of the tasks queued before it are still to be done.
TEST(FTSTaskQueueTest, TasksAreNumberedInTurnAndAReplacingUpdateKeepsTheLowestNumber) {
  FTSTaskQueue queue;
  EXPECT_EQ(queue.lastNumber(), 0u);
  EXPECT_FALSE(queue.lowestNumber());
  EXPECT_EQ(queue.pushBack(update(kFirst, 7, false, "a")), 1u);
  EXPECT_EQ(queue.pushBack(FTSIndexingTask::createDelete(kSpace, kSecond)), 2u);
  // Does the work of task 1, which leaves: the queue still owes number 1.
  EXPECT_EQ(queue.pushBack(update(kFirst, 7, false, "b")), 3u);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.lowestNumber(), 1u);

  std::optional<FTSTaskQueue::Queued> first = queue.popFront();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 2u);
  EXPECT_EQ(queue.lowestNumber(), 1u);
  std::optional<FTSTaskQueue::Queued> second = queue.popFront();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->task.statement, "b");
  EXPECT_EQ(second->number, 1u);
  EXPECT_FALSE(queue.lowestNumber());
  // A failed update goes back under its number.
  queue.pushFront(second->task, second->number);
  EXPECT_EQ(queue.lowestNumber(), 1u);
  EXPECT_EQ(queue.lastNumber(), 3u);
}

TEST(FTSTaskQueueTest, UpdatesBeyondTheStatementBudgetAreQueuedWithoutTheirStatement) {
  FTSTaskQueue queue(10);
  queue.pushBack(update(kFirst, 1, false, "12345"));
  queue.pushBack(update(kFirst, 2, false, "67890"));
  queue.pushBack(update(kFirst, 3, false, "x"));  // over the budget: indexed from the cache when it runs
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.statementBytes(), 10u);
  // A failed update put back first is held to the same budget.
  queue.pushFront(update(kSecond, 9, false, "retry"), 1);
  EXPECT_EQ(queue.statementBytes(), 10u);
  const std::optional<FTSTaskQueue::Queued> retried = queue.popFront();
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->task.objectId, kSecond);
  EXPECT_TRUE(retried->task.statement.empty());
  ASSERT_TRUE(queue.popFront());
  EXPECT_EQ(queue.statementBytes(), 5u);
  // A replaced update gives its bytes back; room is made for the next ones.
  queue.pushBack(update(kFirst, 2, false, "abc"));
  EXPECT_EQ(queue.statementBytes(), 3u);
  queue.pushBack(update(kSecond, 1, false, "defg"));
  EXPECT_EQ(statements(queue), (std::vector<std::string>{"", "abc", "defg"}));
  EXPECT_EQ(queue.statementBytes(), 0u);
}

}  // namespace
