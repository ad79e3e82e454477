// Live tables under threads: clients read a message's attachment and recipient tables
// while other threads change that message, open and load its recipient table while its
// first change after each save moves it to a new version, and read folder tables while
// other threads commit in the folder. Every read and change finishes within its bound, and the live
// tables end with the rows a fresh load gives. A synchronous subscriber of the folder is
// called on the committing thread with no store or cache lock held: another thread reads
// the folder and opens a message through the store meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ObjectTypes.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/objects/CDbAttach.h"
#include "dbserver/objects/CDbMessage.h"
#include "dbserver/objects/testing/AttachmentTesting.h"
#include "dbserver/props/RecipientHolder.h"
#include "dbserver/props/testing/MessageTesting.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"
#include "dbserver/tables/CDbTable.h"
#include "dbserver/tables/testing/SubobjectChanges.h"
#include "dbserver/tables/testing/TableArguments.h"
#include "dbserver/tables/testing/TableStoreTesting.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/testing/WaitBound.h"
#include "platform/testing/Watchdog.h"

namespace {

using tablesTesting::TagList;

using namespace vesk::testing;
using namespace std::chrono_literals;

constexpr ULONG kSubject = PROP_TAG(PT_UNICODE, 0x0037);
constexpr ULONG kDelivery = PROP_TAG(PT_SYSTIME, 0x0E06);
constexpr ULONG kDisplayName = 0x3001001F;
constexpr ULONG kRecipientType = 0x0C150003;
constexpr ULONG kRowId = 0x30000003;
constexpr ULONG kAttachNumber = 0x0E210003;
constexpr ULONG kKeepOpen = 0x2;

const MapiAllocFunctions& alloc() { return MapiAlloc::taskMemoryFunctions(); }

// One value as text.
std::string valueText(const SPropValue& value) {
  std::string text = std::to_string(value.ulPropTag) + "=";
  switch (PROP_TYPE(value.ulPropTag)) {
    case PT_LONG: text += std::to_string(value.Value.l); break;
    case PT_ERROR: text += std::to_string(value.Value.err); break;
    case PT_SYSTIME:
      text += std::to_string((static_cast<std::uint64_t>(value.Value.ft.dwHighDateTime) << 32) |
                             value.Value.ft.dwLowDateTime);
      break;
    case PT_UNICODE:
      for (const char16_t* c = value.Value.lpszW; *c != 0; ++c) text.push_back(static_cast<char>(*c));
      break;
    default: break;
  }
  return text + ";";
}

// Every row of the table from its beginning, as text; the failed calls go to failures.
std::vector<std::string> readRows(IDbTable& table, std::atomic<int>& failures) {
  std::vector<std::string> out;
  if (table.seekRow(0, 0, nullptr) != S_OK) ++failures;
  for (;;) {
    SRowSet* rows = nullptr;
    if (table.queryRows(20, 1, &rows) != S_OK) {
      ++failures;
      InternalMapiAlloc::freeRowSet(rows, alloc().freeBuffer);
      break;
    }
    const ULONG count = rows ? rows->cRows : 0;
    for (ULONG i = 0; i < count; ++i) {
      std::string text;
      for (ULONG j = 0; j < rows->aRow[i].cValues; ++j) text += valueText(rows->aRow[i].lpProps[j]);
      out.push_back(text);
    }
    InternalMapiAlloc::freeRowSet(rows, alloc().freeBuffer);
    if (count == 0) break;
  }
  return out;
}

// One page from the beginning of a table that other threads move through as well.
void readPage(IDbTable& table, std::atomic<int>& failures) {
  SRowSet* rows = nullptr;
  if (table.seekRow(0, 0, nullptr) != S_OK || table.queryRows(100, 1, &rows) != S_OK) ++failures;
  InternalMapiAlloc::freeRowSet(rows, alloc().freeBuffer);
  ULONG count = 0;
  if (table.getRowCount(&count) != S_OK) ++failures;
}

void shape(IDbTable& table, std::vector<ULONG> columns, ULONG sortTag, ULONG order) {
  TagList tags(std::move(columns));
  ASSERT_EQ(table.setColumns(tags.get(), 0), S_OK);
  std::vector<ULONG> words = {1, 0, 0, sortTag, order};
  ASSERT_EQ(table.sortTable(reinterpret_cast<SSortOrderSet*>(words.data()), 0), S_OK);
}

class TableThreadsTest : public TableStoreFixture {
 protected:
  void SetUp() override {
    TableStoreFixture::SetUp();
    installMessageSeams(std::make_shared<RecipientHolderRows>(), bodies);
    ASSERT_EQ(soft->openFolder(folderGuid, storeId, 0x1, inbox.put()), S_OK);
  }
  void TearDown() override {
    inbox.reset();
    installMessageSeams({}, {});
    TableStoreFixture::TearDown();
  }

  // The row ids of the message's recipients, read through a fresh table.
  static std::vector<ULONG> recipientIds(IDbMessage& message) {
    ComPtr<IDbTable> table;
    std::vector<ULONG> ids;
    if (message.getRecipientTable(table.put()) != S_OK) return ids;
    TagList tags({kRowId});
    if (table->setColumns(tags.get(), 0) != S_OK) return ids;
    SRowSet* rows = nullptr;
    if (table->queryRows(1000, 0, &rows) == S_OK) {
      for (ULONG i = 0; i < rows->cRows; ++i) ids.push_back(static_cast<ULONG>(rows->aRow[i].lpProps[0].Value.l));
    }
    InternalMapiAlloc::freeRowSet(rows, alloc().freeBuffer);
    return ids;
  }

  ComPtr<IDbTable> recipientTable(IDbMessage& message) {
    ComPtr<IDbTable> table;
    EXPECT_EQ(message.getRecipientTable(table.put()), S_OK);
    if (table) shape(*table, {kRowId, kDisplayName, kRecipientType}, kDisplayName, TABLE_SORT_ASCEND);
    return table;
  }
  ComPtr<IDbTable> attachmentTable(IDbMessage& message) {
    ComPtr<IDbTable> table;
    EXPECT_EQ(message.getAttachmentTable(table.put()), S_OK);
    if (table) shape(*table, {kAttachNumber, kDisplayName}, kAttachNumber, TABLE_SORT_ASCEND);
    return table;
  }
  ComPtr<IDbTable> contentsTable() {
    ComPtr<IDbTable> table;
    EXPECT_EQ(inbox->getContentsTable(0, table.put()), S_OK);
    if (table) shape(*table, {kSubject, kDelivery}, kDelivery, TABLE_SORT_DESCEND);
    return table;
  }
  Guid createMessage(const std::u16string& subject, std::uint64_t delivery) {
    ComPtr<IDbMessage> message;
    EXPECT_EQ(inbox->createMessage(nullptr, 0, 0, message.put()), S_OK);
    if (!message) return {};
    std::u16string text = subject;
    SPropValue values[2]{};
    values[0].ulPropTag = kSubject;
    values[0].Value.lpszW = text.data();
    values[1].ulPropTag = kDelivery;
    values[1].Value.ft.dwLowDateTime = static_cast<ULONG>(delivery);
    values[1].Value.ft.dwHighDateTime = static_cast<ULONG>(delivery >> 32);
    _SPropValueArray array{2, values};
    EXPECT_EQ(message->setProps(&array, nullptr), S_OK);
    EXPECT_EQ(message->saveChanges(0), S_OK);
    GUID id{};
    EXPECT_EQ(message->getId(&id), S_OK);
    return Guid(id);
  }
  ComPtr<IDbMessage> openMessage(const Guid& id) {
    ComPtr<IDbMapiProps> object;
    EXPECT_EQ(store->openEntry(id, 0x1, object.put()), S_OK);
    ComPtr<IDbMessage> message;
    if (object) {
      EXPECT_EQ(object->QueryInterface(IID_IDbMessage, message.putVoid()), S_OK);
    }
    return message;
  }

  std::shared_ptr<RecordingBodyConversion> bodies = std::make_shared<RecordingBodyConversion>();
  ScopedAttachmentMaker attachments{&CDbAttach::make};
  ComPtr<IDbFolder> inbox;
};

TEST_F(TableThreadsTest, ReadsOfAMessagesTablesRaceChangesOfTheMessage) {
  const Watchdog watchdog("message tables under threads", vesk::testing::kWaitBound);
  ComPtr<IDbMessage> message;
  ASSERT_EQ(inbox->createMessage(nullptr, 0, 0, message.put()), S_OK);
  ASSERT_EQ(tablesTesting::modifyRecipientsByName(*message, MODRECIP_ADD, {{u"Ann", 0}, {u"Bob", 0}, {u"Cid", 0}}),
            S_OK);
  ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
  const ComPtr<IDbTable> liveRecipients = recipientTable(*message);
  const ComPtr<IDbTable> liveAttachments = attachmentTable(*message);
  ASSERT_TRUE(liveRecipients && liveAttachments);

  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  const auto reader = [&] {
    ComPtr<IDbTable> recipients = recipientTable(*message);
    ComPtr<IDbTable> attachmentsOfMessage = attachmentTable(*message);
    for (int round = 0; writing || round < 2; ++round) {
      readPage(*liveRecipients, failures);
      readPage(*liveAttachments, failures);
      readRows(*recipients, failures);
      readRows(*attachmentsOfMessage, failures);
      if (round % 4 == 0) {
        recipients = recipientTable(*message);
        attachmentsOfMessage = attachmentTable(*message);
      }
      ++reads;
    }
  };
  const auto recipientWriter = [&] {
    for (int step = 0; step < 24; ++step) {
      const std::vector<ULONG> ids = recipientIds(*message);
      const std::u16string name = u"r" + std::u16string(1, static_cast<char16_t>(u'a' + step));
      HRESULT hr = S_OK;
      switch (step % 6) {
        case 0:
        case 1: hr = tablesTesting::modifyRecipientsByName(*message, MODRECIP_ADD, {{name, 0}}); break;
        case 2:
          if (!ids.empty())
            hr = tablesTesting::modifyRecipientsByName(*message, MODRECIP_MODIFY, {{name + u"m", ids.front()}});
          break;
        case 3:
          if (!ids.empty()) hr = tablesTesting::modifyRecipientsByName(*message, MODRECIP_REMOVE, {{u"", ids.back()}});
          break;
        case 4: hr = tablesTesting::modifyRecipientsByName(*message, 0, {{name + u"x", 0}, {name + u"y", 0}}); break;
        default: {
          std::u16string text = name + u"s";
          SPropValue values[2]{};
          values[0].ulPropTag = kDisplayName;
          values[0].Value.lpszW = text.data();
          values[1].ulPropTag = kRecipientType;
          values[1].Value.l = MAPI_CC;
          SRow row{0, 2, values};
          hr = message->addOrModifyRecipient(&row);
        }
      }
      if (hr != S_OK) ++failures;
    }
  };
  const auto attachmentWriter = [&] {
    std::vector<ULONG> numbers;
    for (int step = 0; step < 18; ++step) {
      const std::u16string name = u"a" + std::u16string(1, static_cast<char16_t>(u'a' + step));
      if (step % 3 != 2 || numbers.empty()) {
        ComPtr<IDbAttach> attach;
        ULONG number = 0;
        if (message->createAttach(nullptr, &number, attach.put()) != S_OK ||
            tablesTesting::setTextProp(*attach, kDisplayName, name) != S_OK || attach->saveChanges(kKeepOpen) != S_OK) {
          ++failures;
          continue;
        }
        numbers.push_back(number);
        if (step % 3 == 1 && (tablesTesting::setTextProp(*attach, kDisplayName, name + u"2") != S_OK ||
                              attach->saveChanges(kKeepOpen) != S_OK))
          ++failures;
      } else {
        if (message->deleteAttach(numbers.front()) != S_OK) ++failures;
        numbers.erase(numbers.begin());
      }
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(reader);
  threads.emplace_back(reader);
  std::thread recipientsThread(recipientWriter);
  std::thread attachmentsThread(attachmentWriter);
  recipientsThread.join();
  attachmentsThread.join();
  writing = false;
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(readRows(*liveRecipients, failures), readRows(*recipientTable(*message), failures));
  EXPECT_EQ(readRows(*liveAttachments, failures), readRows(*attachmentTable(*message), failures));
  ULONG count = 0;
  ASSERT_EQ(liveAttachments->getRowCount(&count), S_OK);
  // Attachments: 12 made, 6 deleted.
  EXPECT_EQ(count, 6u);
  ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
  EXPECT_EQ(readRows(*liveRecipients, failures), readRows(*recipientTable(*message), failures));
}

TEST_F(TableThreadsTest, ReadsOfFolderTablesRaceCommitsInTheFolder) {
  const Watchdog watchdog("folder tables under threads", vesk::testing::kWaitBound);
  std::vector<Guid> kept;
  for (int i = 0; i < 4; ++i) kept.push_back(createMessage(u"seed" + std::u16string(1, u'a' + i), 100 + i));
  const ComPtr<IDbTable> live = contentsTable();
  ASSERT_TRUE(live);
  std::atomic<int> failures{0};

  // A synchronous subscriber of the folder's messages: while it runs on the committing
  // thread, another thread reads the folder through a table of its own.
  ComPtr<IDbNotificationEngine> engine;
  ASSERT_EQ(soft->getNotificationEngine(engine.put()), S_OK);
  ComPtr<ComObject<RecordingAdviseSink>> probe;
  ASSERT_EQ(ComObject<RecordingAdviseSink>::create(probe), S_OK);
  std::mutex stalledMutex;
  std::vector<std::future<void>> stalled;  // guarded by stalledMutex
  std::atomic<int> blocked{0};
  // The reading thread sorts a table opened before (a new query through the connection
  // and the property cache) and opens a message through the store. It does not go
  // through the folder object, whose operation is the one committing.
  const ComPtr<IDbTable> probeTable = contentsTable();
  ASSERT_TRUE(probeTable);
  std::mutex probeMutex;  // one probe read at a time: the committing threads share probeTable
  const Guid probed = kept.front();
  probe->hook = [&] {
    std::future<void> read = std::async(std::launch::async, [&] {
      const std::lock_guard guard(probeMutex);
      std::vector<ULONG> words = {1, 0, 0, kSubject, TABLE_SORT_ASCEND};
      if (probeTable->sortTable(reinterpret_cast<SSortOrderSet*>(words.data()), 0) != S_OK) ++failures;
      readRows(*probeTable, failures);
      ComPtr<IDbMapiProps> object;
      if (store->openEntry(probed, 0, object.put()) != S_OK) {
        ++failures;
        return;
      }
      TagList tags({kSubject});
      _SPropValueArray* values = nullptr;
      if (object->getProps(tags.get(), &values) != S_OK) ++failures;
      InternalMapiAlloc::freeTwoRootArray(values, alloc().freeBuffer);
    });
    if (read.wait_for(vesk::testing::kWaitBound) != std::future_status::ready) {
      ++blocked;
      const std::lock_guard guard(stalledMutex);
      stalled.push_back(std::move(read));
    }
  };
  unsigned long long cookie = 0;
  ASSERT_EQ(engine->subscribe(notificationKeyT(otMessage, folderGuid).c_str(), 0xFC, probe.get(), 1, &cookie), S_OK);

  std::atomic<bool> writing{true};
  const auto reader = [&] {
    ComPtr<IDbTable> own = contentsTable();
    for (int round = 0; writing || round < 2; ++round) {
      readPage(*live, failures);
      readRows(*own, failures);
      if (round % 4 == 0) own = contentsTable();
    }
  };
  // Each writer changes only the messages it made, so that the writers never contend
  // for one message.
  std::vector<Guid> made[2];
  const auto writer = [&](int seed) {
    std::vector<Guid>& own = made[seed];
    for (int step = 0; step < 12; ++step) {
      const std::u16string subject = u"w" + std::u16string(1, static_cast<char16_t>(u'a' + seed)) +
                                     std::u16string(1, static_cast<char16_t>(u'a' + step));
      const std::uint64_t delivery = 1000 + static_cast<std::uint64_t>(seed * 100 + step);
      if (step % 4 == 3 && !own.empty()) {
        GUID id = own.front();
        own.erase(own.begin());
        if (inbox->deleteMessages(1, &id, 0, 0) != S_OK) ++failures;
      } else if (step % 4 == 2 && !own.empty()) {
        const ComPtr<IDbMessage> message = openMessage(own.back());
        if (!message || tablesTesting::setTextProp(*message, kSubject, subject + u"m") != S_OK ||
            message->saveChanges(0) != S_OK)
          ++failures;
      } else {
        own.push_back(createMessage(subject, delivery));
      }
    }
  };

  std::vector<std::thread> readers;
  readers.emplace_back(reader);
  readers.emplace_back(reader);
  std::thread first(writer, 0);
  std::thread second(writer, 1);
  first.join();
  second.join();
  writing = false;
  for (std::thread& thread : readers) thread.join();
  EXPECT_EQ(engine->unsubscribe(cookie), S_OK);

  EXPECT_EQ(blocked.load(), 0) << "a synchronous subscriber ran while a lock the readers need was held";
  {
    const std::lock_guard guard(stalledMutex);
    for (std::future<void>& read : stalled) read.wait();
  }
  EXPECT_GT(probe->count(), 0u);
  EXPECT_EQ(failures.load(), 0);
  const std::vector<std::string> rows = readRows(*live, failures);
  EXPECT_EQ(rows, readRows(*contentsTable(), failures));
  EXPECT_EQ(rows.size(), kept.size() + made[0].size() + made[1].size());
}

// The first change of a saved message moves it to a new version, which its recipient
// table reads as the key of its rows. A client opens and loads the message's recipient
// table again and again while another changes the recipients and saves, so that each
// round's first change makes a new version; every table shows the rows of the version it
// read, and the last one those of the message.
TEST_F(TableThreadsTest, RecipientTablesLoadWhileTheMessageMovesToNewVersions) {
  const Watchdog watchdog("recipient tables against new versions", 120s);
  ComPtr<IDbMessage> message;
  ASSERT_EQ(inbox->createMessage(nullptr, 0, 0, message.put()), S_OK);
  ASSERT_EQ(tablesTesting::modifyRecipientsByName(*message, MODRECIP_ADD, {{u"Ann", 0}}), S_OK);
  ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);

  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    for (int round = 0; writing || round < 2; ++round) {
      ComPtr<IDbTable> table;
      ULONG count = 0;
      if (message->getRecipientTable(table.put()) != S_OK || table->getRowCount(&count) != S_OK || count == 0)
        ++failures;
    }
  });
  for (int step = 0; step < 20; ++step) {
    const std::u16string name = u"r" + std::u16string(1, static_cast<char16_t>(u'a' + step));
    if (tablesTesting::modifyRecipientsByName(*message, MODRECIP_ADD, {{name, 0}}) != S_OK ||
        message->saveChanges(kKeepOpen) != S_OK)
      ++failures;
  }
  writing = false;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(readRows(*recipientTable(*message), failures).size(), 21u);
}

}  // namespace
