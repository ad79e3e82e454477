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
#include "platform/testing/WaitBound.h"

namespace vesk::testing {
namespace {

constexpr ULONG kSubjectW = 0x0037001F;
constexpr auto kQueuedWait = vesk::testing::kWaitBound;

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
    inTransaction(message, TransactionKind::write,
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
  // Both sinks of each key got the events from their first'th call on: the synchronous
  // one within the posting, the queued one (waited for, bounded) on the engine's thread.
  struct Sinks {
    SinkPtr now;
    SinkPtr queued;
    std::size_t first = 0;
  };
  const auto expectDelivered = [&](Sinks& sinks, const std::vector<std::string>& events) {
    EXPECT_EQ(delivered(*sinks.now, sinks.first), events);
    ASSERT_TRUE(sinks.queued->waitForCalls(sinks.now->count(), kQueuedWait));
    EXPECT_EQ(delivered(*sinks.queued, sinks.first), events);
    for (const auto& call : sinks.queued->calls()) EXPECT_TRUE(call.onSystemThread);
    sinks.first = sinks.now->count();
  };
  Sinks store{subscribe(notificationKey(otStore, storeId), true), subscribe(notificationKey(otStore, storeId), false)};
  Sinks objects{subscribe(notificationKeyR(otMessage, folderId), true),
                subscribe(notificationKeyR(otMessage, folderId), false)};
  Sinks table{subscribe(notificationKeyT(otMessage, folderId), true),
              subscribe(notificationKeyT(otMessage, folderId), false)};

  const auto message = newMessage(true, messageId);
  setSubjectAndSave(*message, u"first");
  // The creation, and on the store key also the folder's changed counts below the root.
  expectDelivered(store, {"4 message in folder", "16 folder in root"});
  expectDelivered(objects, {"4 message in folder"});
  expectDelivered(table, {"4 message in folder"});

  // The saved message opened again and changed: a new subject changes no count of the
  // folder, so the message's modification comes alone.
  const auto opened = openMessage(true, messageId);
  ASSERT_NE(opened, nullptr) << lastRaised.message;
  setSubjectAndSave(*opened, u"second");
  expectDelivered(store, {"16 message in folder"});
  expectDelivered(objects, {"16 message in folder"});
  expectDelivered(table, {"16 message in folder"});
}

}  // namespace
}  // namespace vesk::testing
