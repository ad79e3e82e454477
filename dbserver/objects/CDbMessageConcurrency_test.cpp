// Messages under concurrent use: eight client threads and the synchronizator create,
// change, save, move, mark read and delete messages in two folders of one store, while
// the synchronizator also tries to write the clients' messages. Every call succeeds or
// answers a refusal of the registry or the store; afterwards every message reads back as
// last saved, the folders' counts match their rows and every new message was announced
// once. Two client threads also commit a kept property stream of one message and read
// that property at once.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/HResultNames.h"
#include "dbserver/objects/testing/MessageObjectTesting.h"
#include "dbserver/objects/testing/MessageTreeTesting.h"
#include "platform/hresults.h"
#include "platform/testing/Watchdog.h"

namespace {

using namespace vesk::testing;

constexpr ULONG kPrContentCount = 0x36020003;
constexpr ULONG kPrContentUnread = 0x36030003;
constexpr ULONG kObjectCreated = 0x4;
constexpr ULONG kBinaryProp = 0x66000102;
constexpr int kClients = 8;
constexpr int kMessagesPerClient = 6;
constexpr int kSynchronizatorMessages = 8;

struct Expected {
  Guid folder;
  std::wstring subject;
  bool deleted = false;
};

class MessageConcurrencyTest : public MessageObjectFixture {
 protected:
  // Records a result that is neither success nor a refusal the objects may answer.
  void check(HRESULT hr, const char* what) {
    static const std::set<HRESULT> refusals{MAPI_E_BUSY,           VESK_E_BUSY,      MAPI_E_OBJECT_CHANGED,
                                            MAPI_E_OBJECT_DELETED, MAPI_E_NOT_FOUND, MAPI_W_PARTIAL_COMPLETION};
    if (SUCCEEDED(hr) || refusals.contains(hr)) return;
    const std::lock_guard guard(mutex_);
    unexpected_.push_back(std::string(what) + ": " + hresultToString(hr));
  }
  void expect(const Guid& id, Expected state) {
    const std::lock_guard guard(mutex_);
    expected_[id] = std::move(state);
  }
  Expected* expected(const Guid& id) {
    const std::lock_guard guard(mutex_);
    const auto found = expected_.find(id);
    return found == expected_.end() ? nullptr : &found->second;
  }
  std::vector<Guid> knownIds() {
    const std::lock_guard guard(mutex_);
    std::vector<Guid> ids;
    for (const auto& [id, state] : expected_) ids.push_back(id);
    return ids;
  }

  // One message's life on a connection: created, saved twice, then changed, moved,
  // marked read or deleted.
  void lifeOfAMessage(IAppConnection& connection, IDbFolder& home, IDbFolder& other, int step,
                      const std::string& owner) {
    const Guid homeId = idOf(home);
    const Guid otherId = idOf(other);
    ComPtr<IDbMessage> message;
    HRESULT hr = home.createMessage(nullptr, 0, step % 2 == 0 ? 0x1 : 0x2, message.put());
    check(hr, "createMessage");
    if (FAILED(hr)) return;
    const Guid id = idOf(*message);
    const std::wstring subject = utf::utf8ToWide(owner) + L"-" + std::to_wstring(step);
    check(setText(*message, kPrSubject, subject + L"-a"), "setProps");
    check(setLong(*message, kPrImportance, step % 3), "setProps");
    hr = message->saveChanges(0x2);
    check(hr, "first saveChanges");
    if (FAILED(hr)) return;
    expect(id, {homeId, subject + L"-a"});
    check(setText(*message, kPrSubject, subject + L"-b"), "setProps");
    hr = message->saveChanges(0);
    check(hr, "second saveChanges");
    if (SUCCEEDED(hr)) expected(id)->subject = subject + L"-b";
    message.reset();

    GUID raw = id;
    switch (step % 4) {
      case 0: {
        ComPtr<IDbMapiProps> object;
        hr = connection.openObject(id, storeId, 0x1, object.put());
        check(hr, "openObject");
        if (FAILED(hr)) break;
        check(setText(*object, kPrSubject, subject + L"-c"), "setProps");
        hr = object->saveChanges(0);
        check(hr, "saveChanges of the reopened");
        if (SUCCEEDED(hr)) expected(id)->subject = subject + L"-c";
        break;
      }
      case 1:
        hr = home.copyMessages(1, &raw, &other, 1);
        check(hr, "move");
        if (hr == S_OK) expected(id)->folder = otherId;
        break;
      case 2: check(home.setReadFlags(1, &raw, 0x1, nullptr), "setReadFlags"); break;
      default:
        hr = home.deleteMessages(1, &raw, 0, 0);
        check(hr, "deleteMessages");
        if (hr == S_OK) expected(id)->deleted = true;
        break;
    }
  }

  // The content and unread counts of the folder's rows.
  std::pair<long, long> rowCounts(const Guid& folder) {
    const auto transaction = storeTransaction();
    const SqlClient::IStatementPtr statement = sqlClientUtils::bindAndExecute(
        transaction->prepare("select count(*) as content, sum(iif(o.unread = 'T', 1, 0)) as unread "
                             "from object_visible_view o join object_visible_view p on o.parent_version = "
                             "p.object_version where p.id = ? and o.object_type = 'me' and o.softdeleted = 'F'"),
        folder);
    EXPECT_TRUE(statement->Fetch());
    std::int32_t content = 0;
    std::int64_t unread = 0;
    sqlClientUtils::getNotNull(statement, "content", content, E_FAIL);
    if (!statement->IsNull("unread")) sqlClientUtils::getNotNull(statement, "unread", unread, E_FAIL);
    transaction->commit();
    return {content, static_cast<long>(unread)};
  }

  std::mutex mutex_;
  std::map<Guid, Expected> expected_;    // guarded by mutex_
  std::vector<std::string> unexpected_;  // guarded by mutex_
};

TEST_F(MessageConcurrencyTest, ClientsAndTheSynchronizatorWorkOnMessagesAtOnce) {
  const Watchdog watchdog("concurrent message work", std::chrono::seconds(240));
  const auto events = subscribe(notificationKey(otStore, storeId));
  std::vector<std::thread> threads;
  for (int client = 0; client < kClients; ++client) {
    threads.emplace_back([this, client] {
      const ComPtr<IDbFolder> a = openFolder(*soft, folderId);
      const ComPtr<IDbFolder> b = openFolder(*soft, otherFolderId);
      for (int step = 0; step < kMessagesPerClient; ++step) {
        const bool inA = (client + step) % 2 == 0;
        lifeOfAMessage(*soft, inA ? *a : *b, inA ? *b : *a, step, "client" + std::to_string(client));
      }
    });
  }
  threads.emplace_back([this] {
    const ComPtr<IDbFolder> a = openFolder(*hard, folderId);
    const ComPtr<IDbFolder> b = openFolder(*hard, otherFolderId);
    for (int step = 0; step < kSynchronizatorMessages; ++step) {
      lifeOfAMessage(*hard, step % 2 == 0 ? *a : *b, step % 2 == 0 ? *b : *a, step, "sync");
      // The clients' messages: the writer is refused while a client changes one.
      for (const Guid& id : knownIds()) {
        ComPtr<IDbMapiProps> object;
        check(hard->openObject(id, storeId, 0x1, object.put()), "synchronizator's openObject");
      }
    }
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
  ASSERT_GE(expected_.size(), static_cast<std::size_t>(kClients * kMessagesPerClient / 2));
  const std::vector<Guid> created = eventsOf(*events, kObjectCreated);
  for (const auto& [id, state] : expected_) {
    SCOPED_TRACE(id.toString());
    EXPECT_EQ(std::count(created.begin(), created.end(), id), 1) << "one created event";
    if (state.deleted) continue;
    const ComPtr<IDbMessage> message = openMessage(*soft, id, 0);
    ASSERT_TRUE(message);
    EXPECT_EQ(textProp(*message, kPrSubject), state.subject);
    GUID parent{};
    EXPECT_EQ(message->getParentId(&parent), S_OK);
    EXPECT_EQ(Guid(parent), state.folder);
  }
  for (const Guid& id : {folderId, otherFolderId}) {
    const ComPtr<IDbFolder> opened = openFolder(*soft, id, 0);
    const auto [content, unread] = rowCounts(id);
    EXPECT_EQ(longProp(*opened, kPrContentCount), content);
    EXPECT_EQ(longProp(*opened, kPrContentUnread), unread);
  }
}

// The stream of a message opened for writing stays with the message until its save. Its
// commit on one client thread writes the content back under the message's lock; a read of
// that property on another thread holds the message's lock while it commits the kept
// stream first. Both go on, and the last content written is what the property holds.
TEST_F(MessageConcurrencyTest, CommitsOfAKeptStreamAndReadsOfItsPropertyGoOnTogether) {
  constexpr std::uint32_t kRounds = 200;
  const Watchdog watchdog("commits of a kept stream against reads of its property", std::chrono::seconds(120));
  const ComPtr<IDbMessage> message = createMessage(*folder);
  ComPtr<IUnknown> opened;
  ASSERT_EQ(message->openProperty(kBinaryProp, IID_IStream, 0, 1, 1, opened.put()), S_OK);
  ComPtr<IStream> stream;
  ASSERT_EQ(opened->QueryInterface(IID_IStream, stream.putVoid()), S_OK);
  // The content of a round: its number, written over the last one and committed.
  auto writeRound = [&](std::uint32_t round) {
    LARGE_INTEGER start{};
    ASSERT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(stream->Write(&round, sizeof round, nullptr), S_OK);
    ASSERT_EQ(stream->Commit(STGC_DEFAULT), S_OK);
  };
  writeRound(0);

  std::thread writer([&] {
    for (std::uint32_t round = 1; round <= kRounds; ++round) writeRound(round);
  });
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    EXPECT_EQ(binaryProp(*message, kBinaryProp).size(), sizeof round);
    if (round % 10 != 0) continue;
    ComPtr<IUnknown> again;
    EXPECT_EQ(message->openProperty(kBinaryProp, IID_IStream, 0, 0, 0, again.put()), S_OK);
  }
  writer.join();

  const std::uint32_t last = kRounds;
  EXPECT_EQ(binaryProp(*message, kBinaryProp), std::string(reinterpret_cast<const char*>(&last), sizeof last));
}

}  // namespace
