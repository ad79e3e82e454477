// Live tables over a real store: seeded random changes made through the folder and
// message objects reach a table's advise sink, and a client that applies the row
// notifications (TABLE_CHANGED as a reload) holds the rows a fresh table loads; the
// edge cases of change processing; sinks after the table's release.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "comsupport/EntryId.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/objects/CDbMessage.h"
#include "dbserver/objects/RecipientHolder.h"
#include "dbserver/objects/testing/AttachmentTesting.h"
#include "dbserver/objects/testing/FolderTesting.h"
#include "dbserver/props/testing/MessageTesting.h"
#include "dbserver/tables/CDbTable.h"
#include "dbserver/tables/CDbTableSink.h"
#include "dbserver/tables/testing/ClientTableModel.h"
#include "dbserver/tables/testing/MemoryTableSource.h"
#include "dbserver/tables/testing/TableStoreTesting.h"
#include "platform/com/ComObject.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;
using namespace tablesTesting;

constexpr ULONG kSubject = PROP_TAG(PT_UNICODE, 0x0037);
constexpr ULONG kImportance = PROP_TAG(PT_LONG, 0x0017);
constexpr ULONG kDelivery = PROP_TAG(PT_SYSTIME, 0x0E06);
constexpr ULONG kFlags = PROP_TAG(PT_LONG, 0x0E07);
constexpr ULONG kKeepOpen = 0x2;
constexpr ULONG kClearReadFlag = 0x4;
constexpr ULONG kBeginning = 0;

class TableChangesTest : public TableStoreFixture {
 protected:
  void SetUp() override {
    TableStoreFixture::SetUp();
    installMessageSeams(std::make_shared<RecipientHolderRows>(), bodies);
    ASSERT_EQ(soft->openFolder(folderGuid, storeId, 0x1, inbox.put()), S_OK);
    ASSERT_EQ(soft->openFolder(otherGuid, storeId, 0x1, other.put()), S_OK);
  }
  void TearDown() override {
    inbox.reset();
    other.reset();
    installMessageSeams({}, {});
    TableStoreFixture::TearDown();
  }

  static void setValues(IDbMessage& message, std::u16string subject, LONG importance, std::uint64_t delivery) {
    SPropValue values[3]{};
    values[0].ulPropTag = kSubject;
    values[0].Value.lpszW = subject.data();
    values[1].ulPropTag = kImportance;
    values[1].Value.l = importance;
    values[2].ulPropTag = kDelivery;
    values[2].Value.ft.dwLowDateTime = static_cast<ULONG>(delivery);
    values[2].Value.ft.dwHighDateTime = static_cast<ULONG>(delivery >> 32);
    _SPropValueArray array{3, values};
    ASSERT_EQ(message.setProps(&array, nullptr), S_OK);
    ASSERT_EQ(message.saveChanges(kKeepOpen), S_OK);
  }
  Guid create(IDbFolder& folder, const std::u16string& subject, LONG importance, std::uint64_t delivery) {
    ComPtr<IDbMessage> message;
    EXPECT_EQ(folder.createMessage(nullptr, 0, 0, message.put()), S_OK);
    setValues(*message, subject, importance, delivery);
    GUID id{};
    EXPECT_EQ(message->getId(&id), S_OK);
    return Guid(id);
  }
  ComPtr<IDbMessage> open(const Guid& id) {
    ComPtr<IDbMapiProps> object;
    const HRESULT hr = store->openEntry(id, 0x1, object.put());
    const std::wstring error = lastErrorText(*store, hr);
    EXPECT_EQ(hr, S_OK) << std::string(error.begin(), error.end());
    ComPtr<IDbMessage> message;
    if (object) {
      EXPECT_EQ(object->QueryInterface(IID_IDbMessage, message.putVoid()), S_OK);
    }
    return message;
  }
  ComPtr<IDbTable> liveTable(const std::vector<ULONG>& sort, ULONG categories, ULONG expanded) {
    ComPtr<IDbTable> table;
    EXPECT_EQ(inbox->getContentsTable(0, table.put()), S_OK);
    TagList tags({PR_INSTANCE_KEY, PR_ROW_TYPE, PR_DEPTH, kSubject, kImportance, kDelivery, kFlags});
    EXPECT_EQ(table->setColumns(tags.get(), 0), S_OK);
    std::vector<ULONG> words = {static_cast<ULONG>(sort.size() / 2), categories, expanded};
    words.insert(words.end(), sort.begin(), sort.end());
    EXPECT_EQ(table->sortTable(reinterpret_cast<SSortOrderSet*>(words.data()), 0), S_OK);
    return table;
  }

  std::shared_ptr<RecordingBodyConversion> bodies = std::make_shared<RecordingBodyConversion>();
  ScopedAttachmentMaker attachments;
  ComPtr<IDbFolder> inbox;
  ComPtr<IDbFolder> other;
};

struct ReplayCase {
  const char* name;
  std::vector<ULONG> sort;
  ULONG categories;
  ULONG expanded;
};

class TableReplayTest : public TableChangesTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(TableReplayTest, NotificationsKeepTheClientsRowsEqualToAFreshLoad) {
  const ReplayCase& c = GetParam();
  std::mt19937 random(62);
  std::vector<Guid> inInbox;
  std::vector<Guid> inOther;
  std::uint64_t clock = 1000;
  for (int i = 0; i < 6; ++i) inInbox.push_back(create(*inbox, u"s" + std::u16string(1, u'a' + i), i % 3, ++clock));
  inOther.push_back(create(*other, u"elsewhere", 1, ++clock));

  ComPtr<IDbTable> table = liveTable(c.sort, c.categories, c.expanded);
  ComPtr<ComObject<ClientModel>> model;
  ASSERT_EQ(ComObject<ClientModel>::create(model), S_OK);
  model->rows = readAll(*table);
  ULONGLONG connection = 0;
  ASSERT_EQ(table->advise(model.get(), 1, &connection), S_OK);

  const auto pick = [&](std::vector<Guid>& ids) {
    const std::size_t at = random() % ids.size();
    const Guid id = ids[at];
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
    return id;
  };
  for (int step = 0; step < 40; ++step) {
    const int op = static_cast<int>(random() % 8);
    std::string what;
    if (op == 0 || inInbox.empty()) {
      what = "create";
      inInbox.push_back(create(*inbox, u"new" + std::u16string(1, u'a' + step % 26), step % 3, ++clock));
    } else if (op == 1) {
      what = "modify the sort value";
      const Guid id = inInbox[random() % inInbox.size()];
      setValues(*open(id), u"m" + std::u16string(1, u'a' + step % 26), static_cast<LONG>(step % 3), ++clock);
    } else if (op == 2) {
      what = "modify the category value";
      const Guid id = inInbox[random() % inInbox.size()];
      const ComPtr<IDbMessage> message = open(id);
      SPropValue value{};
      value.ulPropTag = kImportance;
      value.Value.l = static_cast<LONG>(random() % 3);
      _SPropValueArray array{1, &value};
      ASSERT_EQ(message->setProps(&array, nullptr), S_OK);
      ASSERT_EQ(message->saveChanges(kKeepOpen), S_OK);
    } else if (op == 3) {
      what = "read state";
      GUID id = inInbox[random() % inInbox.size()];
      ASSERT_EQ(inbox->setReadFlags(1, &id, (random() % 2) != 0 ? kClearReadFlag : 0, nullptr), S_OK);
    } else if (op == 4) {
      what = "move out";
      GUID id = pick(inInbox);
      ASSERT_EQ(inbox->copyMessages(1, &id, other.get(), 1), S_OK);
      inOther.push_back(Guid(id));
    } else if (op == 5 && !inOther.empty()) {
      what = "move in";
      GUID id = pick(inOther);
      ASSERT_EQ(other->copyMessages(1, &id, inbox.get(), 1), S_OK);
      inInbox.push_back(Guid(id));
    } else if (op == 6) {
      what = "copy";
      GUID id = inInbox[random() % inInbox.size()];
      GUID copy{};
      ASSERT_EQ(inbox->copyMessage(id, inbox.get(), &copy), S_OK);
      inInbox.push_back(Guid(copy));
    } else {
      what = (random() % 2) != 0 ? "soft delete" : "delete";
      GUID id = pick(inInbox);
      ASSERT_EQ(inbox->deleteMessages(1, &id, what == "soft delete", 0), S_OK);
    }
    ComPtr<IDbTable> fresh = liveTable(c.sort, c.categories, c.expanded);
    ASSERT_TRUE(sameRows(model->current(*table), readAll(*fresh))) << "after step " << step << ": " << what;
  }
  EXPECT_EQ(table->unadvise(connection), S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, TableReplayTest,
    ::testing::Values(
        ReplayCase{"Sorted", {kDelivery, TABLE_SORT_DESCEND}, 0, 0},
        ReplayCase{"CategorisedExpanded", {kImportance, TABLE_SORT_ASCEND, kDelivery, TABLE_SORT_DESCEND}, 1, 1},
        ReplayCase{"CategorisedCollapsed", {kImportance, TABLE_SORT_ASCEND, kDelivery, TABLE_SORT_DESCEND}, 1, 0}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

// A notification array built by hand, as the engine or the message delivers it.
struct Notifications {
  void add(ULONG event, const EntryId& entry, const EntryId& oldParent = EntryId()) {
    entries.push_back(entry);
    oldParents.push_back(oldParent);
    NOTIFICATION n{};
    n.ulEventType = event;
    items.push_back(n);
  }
  _NOTIFICATION_ARRAY* get() {
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].info.obj.cbEntryID = entries[i].size();
      items[i].info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entries[i].data()));
      items[i].info.obj.cbOldParentID = oldParents[i].size();
      items[i].info.obj.lpOldParentID = reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(oldParents[i].data()));
    }
    array = {static_cast<ULONG>(items.size()), items.data()};
    return &array;
  }
  std::vector<EntryId> entries;
  std::vector<EntryId> oldParents;
  std::vector<NOTIFICATION> items;
  _NOTIFICATION_ARRAY array{};
};

class TableEdgeTest : public TableChangesTest {
 protected:
  ComPtr<IDbTable> advised(ComPtr<ComObject<ClientModel>>& model) {
    ComPtr<IDbTable> table = liveTable({kDelivery, TABLE_SORT_DESCEND}, 0, 0);
    EXPECT_EQ(ComObject<ClientModel>::create(model), S_OK);
    model->rows = readAll(*table);
    ULONGLONG connection = 0;
    EXPECT_EQ(table->advise(model.get(), 1, &connection), S_OK);
    return table;
  }
  EntryId messageEntry(const Guid& id) const { return EntryId::fromComponents(storeId, otMessage, id); }
};

TEST_F(TableEdgeTest, DeletingTheLastMessageSendsOneTableChangedAndTheNextCountReloads) {
  GUID id = create(*inbox, u"only", 1, 10);
  ComPtr<ComObject<ClientModel>> model;
  const ComPtr<IDbTable> table = advised(model);
  ASSERT_EQ(model->rows.size(), 1u);
  ASSERT_EQ(inbox->deleteMessages(1, &id, 0, 0), S_OK);
  EXPECT_EQ(model->events, (std::map<ULONG, int>{{TABLE_CHANGED, 1}}));
  ULONG count = 99;
  ASSERT_EQ(table->getRowCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
}

// Hand-made arrays reach the table as its sink would hand them on.
TEST_F(TableEdgeTest, ArraysOfEachKindGiveTheirRowEventsOrTheirError) {
  const Guid first = create(*inbox, u"first", 1, 10);
  const Guid second = create(*inbox, u"second", 1, 20);
  struct Case {
    const char* name;
    std::function<void(Notifications&)> build;
    HRESULT result;
    std::map<ULONG, int> events;
  };
  const EntryId bad(std::string(12, 'x').data(), 12);
  const std::vector<Case> cases = {
      {"a created object is added, never modified",
       [&](Notifications& n) { n.add(fnevObjectCreated, messageEntry(first)); },
       S_OK,
       {{TABLE_ROW_ADDED, 1}}},
      {"a modification gives one MODIFIED",
       [&](Notifications& n) { n.add(fnevObjectModified, messageEntry(first)); },
       S_OK,
       {{TABLE_ROW_MODIFIED, 1}}},
      {"search complete reloads the table",
       [&](Notifications& n) {
         n.add(fnevSearchComplete, messageEntry(first));
         n.add(fnevObjectModified, messageEntry(second));
       },
       S_OK,
       {{TABLE_CHANGED, 1}}},
      {"event 0x200 is refused", [&](Notifications& n) { n.add(0x200, messageEntry(first)); }, MAPI_E_INVALID_TYPE, {}},
      {"a malformed entry id fails and the rows changed before it stay",
       [&](Notifications& n) {
         n.add(fnevObjectModified, messageEntry(second));
         n.add(fnevObjectModified, bad);
       },
       MAPI_E_INVALID_ENTRYID,
       {{TABLE_ROW_MODIFIED, 1}}},
      {"a notification of another type ends the array",
       [&](Notifications& n) {
         n.add(fnevObjectModified, EntryId::fromComponents(storeId, otFolder, folderGuid));
         n.add(fnevObjectModified, messageEntry(second));
       },
       S_OK,
       {}},
  };
  for (const Case& c : cases) {
    ComPtr<ComObject<ClientModel>> model;
    const ComPtr<IDbTable> table = advised(model);
    ASSERT_EQ(table->seekRow(kBeginning, 1, nullptr), S_OK);
    Notifications array;
    c.build(array);
    EXPECT_EQ(CDbTable::implementation(table.get())->handleNotification(array.get()), c.result) << c.name;
    EXPECT_EQ(model->events, c.events) << c.name;
    // A client told of a created row it already shows holds it twice: nothing to compare.
    if (c.events.count(TABLE_ROW_ADDED) != 0) continue;
    EXPECT_EQ(texts(model->current(*table)), texts(readAll(*liveTable({kDelivery, TABLE_SORT_DESCEND}, 0, 0))))
        << c.name;
  }
}

TEST_F(TableEdgeTest, SearchCompleteKeepsTheCursor) {
  create(*inbox, u"first", 1, 10);
  create(*inbox, u"second", 1, 20);
  ComPtr<ComObject<ClientModel>> model;
  const ComPtr<IDbTable> table = advised(model);
  ASSERT_EQ(table->seekRow(kBeginning, 1, nullptr), S_OK);
  Notifications array;
  array.add(fnevSearchComplete, EntryId());
  ASSERT_EQ(CDbTable::implementation(table.get())->handleNotification(array.get()), S_OK);
  ULONG row = 0;
  ULONG numerator = 0;
  ULONG denominator = 0;
  ASSERT_EQ(table->queryPosition(&row, &numerator, &denominator), S_OK);
  EXPECT_EQ(row, 1u);
}

TEST_F(TableEdgeTest, FolderTablesOfTheSynchronizatorsConnectionNeverChange) {
  create(*inbox, u"first", 1, 10);
  ComPtr<IDbFolder> hardInbox;
  ASSERT_EQ(hard->openFolder(folderGuid, storeId, 0x1, hardInbox.put()), S_OK);
  ComPtr<IDbTable> table;
  ASSERT_EQ(hardInbox->getContentsTable(0, table.put()), S_OK);
  ULONG count = 0;
  ASSERT_EQ(table->getRowCount(&count), S_OK);
  ASSERT_EQ(count, 1u);
  create(*inbox, u"second", 1, 20);
  ASSERT_EQ(table->getRowCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
}

// A source that keeps the sink the table subscribes.
class SinkKeepingSource : public MemoryTableSource {
 public:
  HRESULT setAdviseSink(IDbAdviseSink* sink) override {
    kept = ComPtr<IDbAdviseSink>(sink);
    return S_OK;
  }
  ComPtr<IDbAdviseSink> kept;
};

TEST_F(TableChangesTest, TheSinkAnswersItsInterfacesAndNothingOnceTheTableIsGone) {
  const auto source = std::make_shared<SinkKeepingSource>();
  TagList columns({PR_INSTANCE_KEY});
  CDbTable::Setup setup;
  setup.kind = tableKind::contents;
  setup.columns = columns.get();
  ASSERT_EQ(soft->getNotificationEngine(setup.engine.put()), S_OK);
  ComPtr<IDbTable> table;
  ASSERT_EQ(CDbTable::create(
                setup, [&](CDbTable&) { return source; }, table.put()),
            S_OK);
  ASSERT_TRUE(source->kept);
  IDbAdviseSink* sink = source->kept.get();
  for (const IID* iid :
       {&IID_IUnknown, &IID_IDbAdviseSink, &IID_CDbTableSink, &IID_IMarshal, &IID_IExternalConnection}) {
    void* answer = nullptr;
    EXPECT_EQ(sink->QueryInterface(*iid, &answer), S_OK);
    if (answer != nullptr) static_cast<IUnknown*>(answer)->Release();
  }
  void* none = nullptr;
  EXPECT_EQ(sink->QueryInterface(IID_IDbTable, &none), E_NOINTERFACE);
  Notifications array;
  array.add(0x200, EntryId());
  EXPECT_EQ(sink->OnNotify(array.get()), MAPI_E_INVALID_TYPE);
  table.reset();
  EXPECT_EQ(sink->OnNotify(array.get()), S_OK);
}

}  // namespace
