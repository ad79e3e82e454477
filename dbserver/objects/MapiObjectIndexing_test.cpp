// The indexing tasks of the message and folder objects carried out by the indexing thread
// against the search daemon stand-in: the tasks the objects queue (recorded by the
// fixture's service) are handed to a running indexing service over the same store, and
// the index rows follow a message's save, re-save, copy, move and deletion.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dbserver/objects/testing/MessageObjectTesting.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "dbserver/search/testing/IndexingServiceTesting.h"
#include "platform/searchd/testing/SearchDaemon.h"
#include "platform/services/ScriptedServices.h"
#include "platform/testing/WaitBound.h"

namespace {

using namespace vesk::testing;
using namespace std::chrono_literals;

services::ServiceScript running(const vesk::searchd::testing::SearchDaemon& daemon) {
  services::ServiceScript script;
  script.states = {{SERVICE_RUNNING}};
  script.processId = static_cast<DWORD>(daemon.pid());
  return script;
}

class MapiObjectIndexingTest : public MessageObjectFixture {
 protected:
  MapiObjectIndexingTest() : services_(running(daemon_)) {}

  void SetUp() override {
    MessageObjectFixture::SetUp();
    other_ = openFolder(*soft, otherFolderId);
    table_ =
        FTSIndexingServiceImpl::getIndexTableName(group->getDbConnection(storeId, false, true)->getNamespaceGuid());
    service_ = FTSIndexingServiceImpl::create(logger_);
    service_->addConnectionGroup(group, logger_);
    // The empty store is paged once.
    ASSERT_TRUE(within([&] { return logger_->has("[FTS] Indexed 0 items in the namespace " + namespaceText()); }))
        << logger_->errors();
  }
  void TearDown() override {
    if (service_) service_->stop();
    service_.reset();
    other_.reset();
    MessageObjectFixture::TearDown();
  }

  std::string namespaceText() { return group->getDbConnection(storeId, false, true)->getNamespaceGuid().toString(); }

  // Hands the tasks the objects queued since the last call to the running service.
  void forwardTasks() {
    const std::vector<FTSIndexingTask> tasks = indexing->tasks();
    for (; forwarded_ < tasks.size(); ++forwarded_) service_->addTask(tasks[forwarded_]);
  }
  template <class Done>
  static bool within(Done done) {
    const auto limit = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The object ids of the index rows the full-text query finds, one per row.
  std::vector<std::string> found(const std::string& words) {
    if (!db_) db_ = daemon_.open();
    std::vector<std::string> ids;
    for (const auto& row : vesk::searchd::testing::queryRows(
             db_.get(), "SELECT object_id FROM " + table_ + " WHERE MATCH('" + words + "') LIMIT 1000"))
      ids.push_back(row.at(0));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::string> parentsOf(const Guid& id) {
    if (!db_) db_ = daemon_.open();
    std::vector<std::string> parents;
    for (const auto& row : vesk::searchd::testing::queryRows(
             db_.get(), "SELECT parent_id FROM " + table_ + " WHERE object_id = '" + id.toPlainString() + "'"))
      parents.push_back(row.at(0));
    return parents;
  }
  std::vector<std::string> rowsOf(const Guid& id) {
    if (!db_) db_ = daemon_.open();
    std::vector<std::string> ids;
    for (const auto& row : vesk::searchd::testing::queryRows(
             db_.get(), "SELECT id FROM " + table_ + " WHERE object_id = '" + id.toPlainString() + "'"))
      ids.push_back(row.at(0));
    return ids;
  }

  vesk::searchd::testing::SearchDaemon daemon_;
  boost::shared_ptr<AllLinesLogger> logger_ = boost::make_shared<AllLinesLogger>();
  boost::shared_ptr<FTSIndexingServiceImpl> service_;
  ComPtr<IDbFolder> other_;
  std::string table_;

 private:
  services::ScriptedServicesScope services_;
  vesk::searchd::testing::MysqlHandle db_;
  std::size_t forwarded_ = 0;
};

TEST_F(MapiObjectIndexingTest, SavesCopiesMovesAndDeletionsOfMessageObjectsReachTheIndex) {
  // A new message: its row.
  ComPtr<IDbMessage> message = createMessage(*folder, 0x1);
  const Guid id = idOf(*message);
  ASSERT_EQ(setText(*message, kPrSubject, L"quarterly figures"), S_OK);
  ASSERT_EQ(message->saveChanges(0x2), S_OK);
  message.reset();
  forwardTasks();
  const std::string plain = id.toPlainString();
  ASSERT_TRUE(within([&] { return found("quarterly") == std::vector<std::string>{plain}; })) << logger_->errors();

  // Saved again: the new version's row replaces the old one.
  ComPtr<IDbMessage> reopened = openMessage(*soft, id, 0x1);
  ASSERT_EQ(setText(*reopened, kPrSubject, L"annual report"), S_OK);
  ASSERT_EQ(reopened->saveChanges(0), S_OK);
  reopened.reset();
  forwardTasks();
  ASSERT_TRUE(within([&] { return found("annual") == std::vector<std::string>{plain}; })) << logger_->errors();
  EXPECT_TRUE(found("quarterly").empty());
  EXPECT_EQ(rowsOf(id).size(), 1u);

  // A copy adds the destination's row; a move indexes the moved one and drops the source.
  GUID source = id;
  ASSERT_EQ(folder->copyMessages(1, &source, other_.get(), 0), S_OK);
  forwardTasks();
  ASSERT_TRUE(within([&] { return found("annual").size() == 2; })) << logger_->errors();
  EXPECT_EQ(rowsOf(id).size(), 1u) << "the source keeps its row";
  ASSERT_EQ(folder->copyMessages(1, &source, other_.get(), 1), S_OK);
  forwardTasks();
  ASSERT_TRUE(within([&] { return parentsOf(id) == std::vector<std::string>{otherFolderId.toPlainString()}; }))
      << logger_->errors() << ::testing::PrintToString(parentsOf(id));
  const std::vector<std::string> afterMove = found("annual");
  EXPECT_EQ(afterMove.size(), 2u) << "the copy and the moved message";

  // Deleted: its rows go.
  std::vector<GUID> all;
  for (const std::string& text : afterMove) all.push_back(Guid("{" + text + "}"));
  ASSERT_EQ(other_->deleteMessages(static_cast<ULONG>(all.size()), all.data(), 0, 0), S_OK);
  forwardTasks();
  ASSERT_TRUE(within([&] { return found("annual").empty(); })) << logger_->errors();
}

}  // namespace
