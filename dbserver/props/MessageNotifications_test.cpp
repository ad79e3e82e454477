// End to end: a message created and then changed through its property object on a store
// restored from the image; the events of each save go through the accessor to the group's
// notification engine and reach subscribers on the store key and on the folder's
// message-object and message-table keys, synchronous ones at once and queued ones on the
// engine's thread, with the entry ids of the message and of its folder.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "comsupport/EntryId.h"
#include "dbserver/props/testing/MessageTesting.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"

namespace vesk::testing {
namespace {

constexpr ULONG kSubjectW = 0x0037001F;
constexpr auto kQueuedWait = std::chrono::seconds(10);

using SinkPtr = ComPtr<ComObject<RecordingAdviseSink>>;

// One delivered record as "<event> <entry id> in <parent id>", ids named by the test.
struct Named {
  EntryId id;
  std::string name;
};

std::string describe(const RecordingAdviseSink::Record& record, const std::vector<Named>& names) {
  const auto name = [&](const EntryId& id) {
    for (const Named& n : names)
      if (n.id == id) return n.name;
    return std::string("?");
  };
  return std::to_string(record.eventType) + " " + name(record.entryId) + " in " + name(record.parentId);
}

class MessageNotificationsTest : public MessageFixture {
 protected:
  void SetUp() override {
    MessageFixture::SetUp();
    ASSERT_EQ(group->getNotificationEngine(engine_.put()), S_OK);
  }

  void TearDown() override {
    for (const unsigned long long cookie : cookies_) EXPECT_EQ(engine_->unsubscribe(cookie), S_OK);
    MessageFixture::TearDown();
  }

  SinkPtr subscribe(const std::string& key, bool synchronous) {
    SinkPtr sink;
    EXPECT_EQ(ComObject<RecordingAdviseSink>::create(sink), S_OK);
    unsigned long long cookie = 0;
    EXPECT_EQ(engine_->subscribe(key.c_str(), 0xFFFFFFFF, sink.get(), synchronous ? 1 : 0, &cookie), S_OK);
    cookies_.push_back(cookie);
    return sink;
  }

  // The records of the sink's calls from the first'th on, described.
  std::vector<std::string> delivered(RecordingAdviseSink& sink, std::size_t first) {
    std::vector<std::string> out;
    const auto calls = sink.calls();
    for (std::size_t i = first; i < calls.size(); ++i)
      for (const auto& record : calls[i].records) out.push_back(describe(record, names_));
    return out;
  }

  // Writes the subject and saves the message as the MAPI object does, then posts the events.
  void setSubjectAndSave(MessagePropsObject& message, const std::u16string& subject) {
    ValueArray values;
    values.text(kSubjectW, subject);
    ASSERT_TRUE(set(message, values).empty());
    DbNotificationList events;
    inTransaction(message, transactionKind::write,
                  [&](DbTransaction& t) { message.saveMessageToDatabase(false, t, events); });
    message.markSaved();
    message.sendNotifications(events);
  }

  const Guid messageId = byteGuid(0x70, 1);
  const std::vector<Named> names_{{EntryId::fromComponents(storeId, otMessage, messageId), "message"},
                                  {EntryId::fromComponents(storeId, otFolder, folderId), "folder"},
                                  {EntryId::fromComponents(storeId, otFolder, rootId), "root"}};
  ComPtr<IDbNotificationEngine> engine_;
  std::vector<unsigned long long> cookies_;
};

TEST_F(MessageNotificationsTest, CreatedAndChangedMessageReachesStoreObjectAndTableSubscribers) {
  const auto storeNow = subscribe(notificationKey(otStore, storeId), true);
  const auto storeQueued = subscribe(notificationKey(otStore, storeId), false);
  const auto objectsNow = subscribe(notificationKeyR(otMessage, folderId), true);
  const auto objectsQueued = subscribe(notificationKeyR(otMessage, folderId), false);
  const auto tableNow = subscribe(notificationKeyT(otMessage, folderId), true);
  const auto tableQueued = subscribe(notificationKeyT(otMessage, folderId), false);

  const auto message = newMessage(true, messageId);
  setSubjectAndSave(*message, u"first");

  // The creation, and the folder's changed counts below the root.
  const std::vector<std::string> storeCreation{"4 message in folder", "16 folder in root"};
  EXPECT_EQ(delivered(*storeNow, 0), storeCreation);
  EXPECT_EQ(delivered(*objectsNow, 0), std::vector<std::string>{"4 message in folder"});
  EXPECT_EQ(delivered(*tableNow, 0), std::vector<std::string>{"4 message in folder"});
  ASSERT_TRUE(storeQueued->waitForCalls(storeNow->count(), kQueuedWait));
  ASSERT_TRUE(objectsQueued->waitForCalls(objectsNow->count(), kQueuedWait));
  ASSERT_TRUE(tableQueued->waitForCalls(tableNow->count(), kQueuedWait));
  EXPECT_EQ(delivered(*storeQueued, 0), storeCreation);
  EXPECT_EQ(delivered(*objectsQueued, 0), std::vector<std::string>{"4 message in folder"});
  EXPECT_EQ(delivered(*tableQueued, 0), std::vector<std::string>{"4 message in folder"});
  for (const SinkPtr& queued : {storeQueued, objectsQueued, tableQueued})
    for (const auto& call : queued->calls()) EXPECT_TRUE(call.onSystemThread);

  // The change of the saved message opened again.
  const std::size_t storeBefore = storeNow->count();
  const std::size_t objectsBefore = objectsNow->count();
  const std::size_t tableBefore = tableNow->count();
  const auto opened = openMessage(true, messageId);
  ASSERT_NE(opened, nullptr) << lastRaised.message;
  setSubjectAndSave(*opened, u"second");

  const std::vector<std::string> change = delivered(*storeNow, storeBefore);
  ASSERT_FALSE(change.empty());
  EXPECT_EQ(change.front(), "16 message in folder");
  EXPECT_EQ(delivered(*objectsNow, objectsBefore), std::vector<std::string>{"16 message in folder"});
  EXPECT_EQ(delivered(*tableNow, tableBefore), std::vector<std::string>{"16 message in folder"});
  ASSERT_TRUE(storeQueued->waitForCalls(storeNow->count(), kQueuedWait));
  ASSERT_TRUE(objectsQueued->waitForCalls(objectsNow->count(), kQueuedWait));
  ASSERT_TRUE(tableQueued->waitForCalls(tableNow->count(), kQueuedWait));
  EXPECT_EQ(delivered(*storeQueued, storeBefore), change);
  EXPECT_EQ(delivered(*objectsQueued, objectsBefore), std::vector<std::string>{"16 message in folder"});
  EXPECT_EQ(delivered(*tableQueued, tableBefore), std::vector<std::string>{"16 message in folder"});

  // Nothing else came to the object and table keys.
  EXPECT_EQ(objectsNow->count(), objectsQueued->count());
  EXPECT_EQ(tableNow->count(), tableQueued->count());
}

}  // namespace
}  // namespace vesk::testing
