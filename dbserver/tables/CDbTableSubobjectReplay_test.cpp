// Live attachment and recipient tables over a real message: seeded random changes of
// the message's attachments and recipients, made and saved through the message and
// attachment objects, reach the table's advise sink, and a client applying the row
// notifications (TABLE_CHANGED as a reload) holds the rows a fresh table loads. A
// table-wide change of the recipients reloads the recipient table.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dbserver/objects/CDbAttach.h"
#include "dbserver/tables/testing/LiveTableTesting.h"
#include "dbserver/tables/testing/SubobjectChanges.h"

namespace {

using namespace tablesTesting;

// MAPI property tags carry the property id in the high 16 bits and the value type in the low 16:
// 0x3704001F is id 0x3704 with type 0x001F, a UTF-16 string, while type 0x0003 is a 32-bit
// integer. The type decides which member of SPropValue is filled in.
constexpr ULONG kRecipientType = 0x0C150003;
constexpr ULONG kRowId = 0x30000003;
constexpr ULONG kAttachNumber = 0x0E210003;
constexpr ULONG kAttachFileName = 0x3704001F;
constexpr ULONG kModify = 0x1;

// A client that reads the table again at its next look after a TABLE_CHANGED: the row
// notifications that come while that reload is pending change nothing it will show.
class ReloadingClient : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<ReloadingClient, IDbAdviseSink>()}; }

  HRESULT OnNotify(_NOTIFICATION_ARRAY* array) override {
    for (ULONG i = 0; i < array->count; ++i) {
      const NOTIFICATION& n = array->notifications[i];
      // Row events are still counted while a reload is pending, because replay checks at its end
      // that each kind of row event came. A further TABLE_CHANGED goes on to the model as usual.
      if (model->reload && n.ulEventType == fnevTableModified && n.info.tab.ulTableEvent != TABLE_CHANGED) {
        ++model->events[n.info.tab.ulTableEvent];
        continue;
      }
      model->apply(n);
    }
    return S_OK;
  }

  // Must be set before the client is advised, since OnNotify uses it without a null check.
  ComPtr<ComObject<ClientModel>> model;
};

class SubobjectReplayTest : public LiveTableFixture {
 protected:
  void SetUp() override {
    LiveTableFixture::SetUp();
    ASSERT_EQ(inbox->createMessage(nullptr, 0, 0, message.put()), S_OK);
    // The message is saved once but kept open, so the tests go on changing this same object.
    ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
  }
  void TearDown() override {
    // The message is released before the base fixture tears down; as a member it would otherwise
    // live on until the test object is destroyed.
    message.reset();
    LiveTableFixture::TearDown();
  }

  // Each pair is a display name and a row id: 0 for a new recipient, an existing id to modify or
  // remove one. With flags 0 the rows replace the whole list, so an empty vector clears it.
  HRESULT changeRecipients(ULONG flags, const std::vector<std::pair<std::u16string, ULONG>>& rows) {
    return modifyRecipientsByName(*message, flags, rows);
  }

  // Each call makes a new table of the same shape, which serves both as the live table and as the
  // fresh load it is compared with. Names can repeat, so the row id is the second sort key and
  // keeps the order definite.
  ComPtr<IDbTable> recipientTable() {
    ComPtr<IDbTable> table;
    EXPECT_EQ(message->getRecipientTable(table.put()), S_OK);
    if (table) {
      shape(*table, {PR_INSTANCE_KEY, kRowId, kDisplayName, kRecipientType},
            {kDisplayName, TABLE_SORT_ASCEND, kRowId, TABLE_SORT_ASCEND}, 0, 0);
    }
    return table;
  }
  ComPtr<IDbTable> attachmentTable() {
    ComPtr<IDbTable> table;
    EXPECT_EQ(message->getAttachmentTable(table.put()), S_OK);
    if (table) {
      shape(*table, {PR_INSTANCE_KEY, kAttachNumber, kAttachFileName},
            {kAttachFileName, TABLE_SORT_DESCEND, kAttachNumber, TABLE_SORT_ASCEND}, 0, 0);
    }
    return table;
  }
  // The row ids the message's recipients have now.
  std::vector<ULONG> recipientIds() {
    std::vector<ULONG> ids;
    for (const ModelRow& row : readAll(*recipientTable())) {
      const std::string text = printable(row.text);
      // The number after the first '=' is taken as the row id, so "=7" at that place gives 7. This
      // relies on kRowId being the first value printed, ahead of the name and type columns in
      // recipientTable.
      ids.push_back(static_cast<ULONG>(std::stoul(text.substr(text.find('=') + 1))));
    }
    return ids;
  }

  // Runs the steps on the table, comparing the client's rows with a fresh load after each.
  void replay(const std::function<ComPtr<IDbTable>()>& makeTable, const std::function<std::string(int)>& change) {
    const ComPtr<IDbTable> table = makeTable();
    ASSERT_TRUE(table);
    ComPtr<ComObject<ReloadingClient>> client;
    ASSERT_EQ(ComObject<ReloadingClient>::create(client), S_OK);
    ASSERT_EQ(ComObject<ClientModel>::create(client->model), S_OK);
    // The starting rows are read before advising; nothing changes the message in between, so no
    // change is missed.
    client->model->rows = readAll(*table);
    ULONGLONG connection = 0;
    ASSERT_EQ(table->advise(client.get(), 1, &connection), S_OK);
    for (int step = 0; step < 40; ++step) {
      const std::string what = change(step);
      // A failed EXPECT inside the change does not stop the test by itself. Checking here ends the
      // replay at the step that failed, before later steps build on it.
      if (HasFailure()) FAIL() << "step " << step << ": " << what;
      std::string events;
      for (const auto& [event, count] : client->model->events)
        events += " " + std::to_string(event) + ":" + std::to_string(count);
      // The model gets the live table so that it can read it again after a TABLE_CHANGED, while
      // the other side comes from a table made just now.
      ASSERT_TRUE(sameRows(client->model->current(*table), readAll(*makeTable())))
          << "after step " << step << ": " << what << "; events so far" << events;
    }
    // Without this check the replay could pass although one kind of row event never came. Indexing
    // the map gives 0 for an event that was not seen.
    for (const ULONG event : {TABLE_ROW_ADDED, TABLE_ROW_DELETED, TABLE_ROW_MODIFIED})
      EXPECT_GT(client->model->events[event], 0) << "no event " << event;
    EXPECT_EQ(table->unadvise(connection), S_OK);
  }

  // The fixed seed repeats the same steps on each run, and each test starts from it anew because
  // it gets its own fixture object. Adding or removing a draw changes all the steps after it.
  std::mt19937 random{62};
  // As a member this is in place before SetUp creates the message and stays until after TearDown
  // has released it.
  vesk::testing::ScopedAttachmentMaker realAttachments{&CDbAttach::make};
  ComPtr<IDbMessage> message;
};

// Two letters out of four give 16 names per prefix, so duplicates turn up within a run. Draws of 5
// and 10 with prefix n give "nbc". The braces fix the order of the two draws from left to right.
std::u16string nameOf(char16_t prefix, std::mt19937& random) {
  return std::u16string{prefix, static_cast<char16_t>(u'a' + random() % 4), static_cast<char16_t>(u'a' + random() % 4)};
}

TEST_F(SubobjectReplayTest, RecipientNotificationsKeepTheClientsRowsEqualToAFreshLoad) {
  ASSERT_EQ(changeRecipients(MODRECIP_ADD, {{u"Ann", 0}, {u"Bob", 0}, {u"Cid", 0}}), S_OK);
  replay([&] { return recipientTable(); },
         [&](int) {
           const std::vector<ULONG> ids = recipientIds();
           const int op = static_cast<int>(random() % 9);
           HRESULT hr = S_OK;
           std::string what;
           // An empty list forces an add whatever was drawn, which also keeps the later branches
           // from taking a remainder by zero.
           if (op <= 1 || ids.empty()) {
             what = "add";
             std::vector<std::pair<std::u16string, ULONG>> rows = {{nameOf(u'n', random), 0}};
             if (op == 1) rows.emplace_back(nameOf(u'n', random), 0);
             hr = changeRecipients(MODRECIP_ADD, rows);
           } else if (op == 2) {
             what = "modify";
             hr = changeRecipients(MODRECIP_MODIFY, {{nameOf(u'm', random), ids[random() % ids.size()]}});
           } else if (op == 3) {
             what = "remove";
             hr = changeRecipients(MODRECIP_REMOVE, {{u"", ids[random() % ids.size()]}});
           } else if (op == 4) {
             what = "add or modify";
             std::u16string name = nameOf(u'o', random);
             std::vector<SPropValue> values(2);
             values[0].ulPropTag = kDisplayName;
             values[0].Value.lpszW = name.data();
             values[1].ulPropTag = kRecipientType;
             values[1].Value.l = MAPI_CC;
             // About half the time the row carries the id of an existing recipient and so modifies
             // it; without an id it adds one.
             if ((random() % 2) != 0) {
               SPropValue id{};
               id.ulPropTag = kRowId;
               id.Value.l = static_cast<LONG>(ids[random() % ids.size()]);
               values.push_back(id);
             }
             // The row is built last because push_back may move the values to new memory. The name
             // must also outlive the call, as the first value only points to its text.
             SRow row{0, static_cast<ULONG>(values.size()), values.data()};
             hr = message->addOrModifyRecipient(&row);
           } else if (op == 5) {
             what = "replace";
             hr = changeRecipients(0, {{nameOf(u'r', random), 0}, {nameOf(u'r', random), 0}});
           } else if (op == 6) {
             what = "clear";
             hr = changeRecipients(0, {});
           } else {
             what = "save";
             // Draws 7 and 8 end here. The other steps are compared unsaved, so this one checks
             // that the rows still match once the changes are saved.
             hr = message->saveChanges(kKeepOpen);
           }
           // The lambda returns a string, so a fatal ASSERT cannot be used in it; replay looks for
           // the failure instead.
           EXPECT_EQ(hr, S_OK) << what;
           return what;
         });
}

TEST_F(SubobjectReplayTest, AttachmentNotificationsKeepTheClientsRowsEqualToAFreshLoad) {
  // Numbers of the saved attachments only, kept in step with each create and delete so that a
  // later step never opens one that is gone.
  std::vector<ULONG> numbers;
  const auto createAttachment = [&](bool save) {
    ComPtr<IDbAttach> attach;
    ULONG number = 0;
    EXPECT_EQ(message->createAttach(nullptr, &number, attach.put()), S_OK);
    if (!attach) return;
    EXPECT_EQ(setTextProp(*attach, kAttachFileName, nameOf(u'f', random)), S_OK);
    // Without a save the attachment is released here and its number is not recorded, so no later
    // step picks it.
    if (!save) return;
    EXPECT_EQ(attach->saveChanges(kKeepOpen), S_OK);
    numbers.push_back(number);
  };
  createAttachment(true);
  createAttachment(true);
  replay([&] { return attachmentTable(); },
         [&](int) {
           const int op = static_cast<int>(random() % 8);
           std::string what;
           if (op <= 1 || numbers.empty()) {
             what = "create";
             createAttachment(true);
           } else if (op == 2 || op == 3) {
             what = "modify";
             ComPtr<IDbAttach> attach;
             EXPECT_EQ(message->openAttach(numbers[random() % numbers.size()], kModify, attach.put()), S_OK);
             if (attach) {
               EXPECT_EQ(setTextProp(*attach, kAttachFileName, nameOf(u'g', random)), S_OK);
               EXPECT_EQ(attach->saveChanges(kKeepOpen), S_OK);
             }
           } else if (op == 4) {
             what = "delete";
             const std::size_t at = random() % numbers.size();
             EXPECT_EQ(message->deleteAttach(numbers[at]), S_OK);
             numbers.erase(numbers.begin() + static_cast<std::ptrdiff_t>(at));
           } else if (op == 5 && random() % 3 == 0) {
             what = "delete all";
             EXPECT_EQ(message->deleteAllAttachments(), S_OK);
             numbers.clear();
           } else if (op == 6) {
             what = "create unsaved";
             createAttachment(false);
           } else {
             what = "save the message";
             EXPECT_EQ(message->saveChanges(kKeepOpen), S_OK);
           }
           return what;
         });
}

// fnevTableModified from the message (all recipients deleted or replaced) invalidates the
// recipient table: one TABLE_CHANGED, and the next use reloads it.
TEST_F(SubobjectReplayTest, ATableWideRecipientChangeReloadsTheRecipientTable) {
  ASSERT_EQ(changeRecipients(MODRECIP_ADD, {{u"Ann", 0}, {u"Bob", 0}, {u"Cid", 0}}), S_OK);
  const ComPtr<IDbTable> table = recipientTable();
  ComPtr<ComObject<ClientModel>> model;
  ASSERT_EQ(ComObject<ClientModel>::create(model), S_OK);
  model->rows = readAll(*table);
  ULONGLONG connection = 0;
  ASSERT_EQ(table->advise(model.get(), 1, &connection), S_OK);

  ASSERT_EQ(changeRecipients(0, {}), S_OK);
  EXPECT_EQ(model->events, (std::map<ULONG, int>{{TABLE_CHANGED, 1}}));
  ULONG count = 99;
  ASSERT_EQ(table->getRowCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(sameRows(model->current(*table), {}));

  model->events.clear();
  ASSERT_EQ(changeRecipients(0, {{u"Dee", 0}}), S_OK);
  EXPECT_EQ(model->events[TABLE_CHANGED], 1);
  EXPECT_TRUE(sameRows(model->current(*table), readAll(*recipientTable())));
  EXPECT_EQ(table->unadvise(connection), S_OK);
}

}  // namespace
