// Live tables over a real store: the edge cases of change processing, arrays handed to
// the table as its sink hands them on, and sinks after the table's release. The
// notification replay is in CDbTableReplay_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comsupport/EntryId.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/objects/testing/FolderTesting.h"
#include "dbserver/tables/CDbTable.h"
#include "dbserver/tables/CDbTableSink.h"
#include "dbserver/tables/testing/ClientTableModel.h"
#include "dbserver/tables/testing/LiveTableTesting.h"
#include "dbserver/tables/testing/MemoryTableSource.h"
#include "dbserver/tables/testing/TableStoreTesting.h"
#include "platform/com/ComObject.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;
using namespace tablesTesting;

constexpr ULONG kBeginning = 0;

using TableChangesTest = LiveTableFixture;

// A notification array built by hand, as the engine or the message delivers it.
struct Notifications {
  // The notification gets no pointers yet: a later push_back can reallocate the vectors, and an
  // address taken here could then dangle. The three vectors grow together, so that index i means
  // the same notification in each.
  void add(ULONG event, const EntryId& entry, const EntryId& oldParent = EntryId()) {
    entries.push_back(entry);
    oldParents.push_back(oldParent);
    NOTIFICATION n{};
    n.ulEventType = event;
    items.push_back(n);
  }
  // Fills in the sizes and pointers once the vectors have their final length, so call it after the
  // last add. The returned array points into this object, so it must not outlive it, and another
  // add calls for another get.
  _NOTIFICATION_ARRAY* get() {
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].info.obj.cbEntryID = entries[i].size();
      items[i].info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entries[i].data()));
      // CDbTable reads the old parent only for fnevObjectMoved, so the default that add supplies
      // has no influence on the other events.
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
  // Reads the rows before subscribing, so that the model starts from the rows the later events
  // refer to. The read also loads the table, which decides whether a stopped array must send
  // TABLE_CHANGED. The connection number is not handed back, so callers cannot unadvise. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  ComPtr<IDbTable> advised(ComPtr<ComObject<ClientModel>>& model) {
    ComPtr<IDbTable> table = liveTable({kDelivery, TABLE_SORT_DESCEND}, 0, 0);
    EXPECT_EQ(ComObject<ClientModel>::create(model), S_OK);
    model->rows = readAll(*table);
    ULONGLONG connection = 0;
    EXPECT_EQ(table->advise(model.get(), 1, &connection), S_OK);
    return table;
  }
  // The type in the entry id must equal the table's kind, or onNotifyHelper ends the array there;
  // otMessage is the one a contents table accepts.
  EntryId messageEntry(const Guid& id) const { return EntryId::fromComponents(storeId, otMessage, id); }
};

// One notification against one visible row meets the condition count >= visible rows, so the table
// counts the rows in the database, finds 0 and takes the emptiness path: the rows are invalidated
// and one TABLE_CHANGED replaces the row event.
TEST_F(TableEdgeTest, DeletingTheLastMessageSendsOneTableChangedAndTheNextCountReloads) {
  GUID id = create(*inbox, u"only", 1, 10);
  ComPtr<ComObject<ClientModel>> model;
  const ComPtr<IDbTable> table = advised(model);
  ASSERT_EQ(model->rows.size(), 1u);
  ASSERT_EQ(inbox->deleteMessages(1, &id, 0, 0), S_OK);
  EXPECT_EQ(model->events, (std::map<ULONG, int>{{TABLE_CHANGED, 1}}));
  // Starts at a value no correct answer has, so that the 0 expected below can only come from the
  // call.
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
  // Twelve bytes that form no entry id. The error is raised inside the loop's try block, so it
  // becomes the result of the whole array instead of leaving handleNotification as an exception.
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
         // This event is handled before the entry id is read and ends the array. The modification
         // behind it therefore gives no TABLE_ROW_MODIFIED; the reload covers it.
         n.add(fnevSearchComplete, messageEntry(first));
         n.add(fnevObjectModified, messageEntry(second));
       },
       S_OK,
       {{TABLE_CHANGED, 1}}},
      {"event 0x200 is refused", [&](Notifications& n) { n.add(0x200, messageEntry(first)); }, MAPI_E_INVALID_TYPE, {}},
      {"a malformed entry id fails and the rows changed before it stay",
       [&](Notifications& n) {
         // The row event of this notification is already queued when the next one fails.
         // handleNotification finishes its guard after an error too, so the client still gets the
         // event while the caller gets the error.
         n.add(fnevObjectModified, messageEntry(second));
         n.add(fnevObjectModified, bad);
       },
       MAPI_E_INVALID_ENTRYID,
       {{TABLE_ROW_MODIFIED, 1}}},
      {"a notification of another type ends the array, and the rows reload for the rest",
       [&](Notifications& n) {
         // The type check fails at index 0, and reloadForTheRest looks from index 1 on. It finds a
         // current notification there, so it invalidates the loaded rows and sends a single
         // TABLE_CHANGED.
         n.add(fnevObjectModified, EntryId::fromComponents(storeId, otFolder, folderGuid));
         n.add(fnevObjectModified, messageEntry(second));
       },
       S_OK,
       {{TABLE_CHANGED, 1}}},
      {"a notification of another type at the end drops only itself",
       [&](Notifications& n) {
         n.add(fnevObjectModified, messageEntry(second));
         // Here the check fails at index 1 of 2, so the search for the rest starts at 2 and finds
         // nothing. The rows stay loaded and only the first notification's event is sent.
         n.add(fnevObjectModified, EntryId::fromComponents(storeId, otFolder, folderGuid));
       },
       S_OK,
       {{TABLE_ROW_MODIFIED, 1}}},
  };
  // The arrays change nothing in the store, so the cases can share both messages. Table and model
  // are made anew each time, which keeps events and cursor of one case out of the next.
  for (const Case& c : cases) {
    ComPtr<ComObject<ClientModel>> model;
    const ComPtr<IDbTable> table = advised(model);
    ASSERT_EQ(table->seekRow(kBeginning, 1, nullptr), S_OK);
    Notifications array;
    c.build(array);
    // Calls the table directly, without its sink. The queued events are delivered before the call
    // returns, so the model can be checked at once.
    EXPECT_EQ(CDbTable::implementation(table.get())->handleNotification(array.get()), c.result) << c.name;
    EXPECT_EQ(model->events, c.events) << c.name;
    // A client told of a created row it already shows holds it twice: nothing to compare.
    if (c.events.count(TABLE_ROW_ADDED) != 0) continue;
    // A newly opened table serves as the reference: whatever events the client applied, or reload
    // it made, it must end with the same rows.
    EXPECT_EQ(texts(model->current(*table)), texts(readAll(*liveTable({kDelivery, TABLE_SORT_DESCEND}, 0, 0))))
        << c.name;
  }
}

// Changes committed without notifications (in the synchronizator's role), then an array
// whose first notification is not for the table: whether the table was loaded or
// invalidated when the array came, the next read shows every change.
TEST_F(TableEdgeTest, StoppingAtAnUnwantedNotificationLosesNoChange) {
  for (const bool invalidated : {false, true}) {
    SCOPED_TRACE(invalidated ? "invalidated" : "loaded");
    const Guid kept = create(*inbox, u"kept", 1, 10);
    const Guid other = create(*inbox, u"other", 1, 20);
    const Guid deleted = create(*inbox, u"deleted", 1, 30);
    ComPtr<ComObject<ClientModel>> model;
    const ComPtr<IDbTable> table = advised(model);
    if (invalidated) {
      // A batched restriction leaves the rows unloaded until the next use; the client
      // reads its restricted table anew.
      ASSERT_EQ(table->restrict(nullptr, 1), S_OK);
      model->reload = true;
    }
    // A copy taken after advise and restrict, so that only events caused by the store changes
    // below would make a difference.
    const std::map<ULONG, int> before = model->events;
    // Each pass has its own pair of ids, 0x91 and 0x93 or 0x92 and 0x94, because both passes write
    // to the same store.
    const Guid added = testGuid(invalidated ? 0x92 : 0x91);
    const Guid alsoAdded = testGuid(invalidated ? 0x94 : 0x93);
    for (const Guid& id : {added, alsoAdded}) {
      makeMessage(id, folderGuid, std::string(), [](DbTransaction& transaction, std::int64_t version) {
        writeString(transaction, version, 0x0037, "added");
      });
    }
    softDelete(deleted);
    EXPECT_EQ(model->events, before) << "the changes sent nothing";

    Notifications array;
    // The folder id stops the array at index 0, so the three message notifications are never
    // applied one by one. With loaded rows, reloadForTheRest invalidates them and sends
    // TABLE_CHANGED; with unloaded rows it returns at once, since the next use reads the database
    // anyway.
    array.add(fnevObjectModified, EntryId::fromComponents(storeId, otFolder, folderGuid));
    array.add(fnevObjectCreated, messageEntry(added));
    array.add(fnevObjectCreated, messageEntry(alsoAdded));
    array.add(fnevObjectDeleted, messageEntry(deleted));
    ASSERT_EQ(CDbTable::implementation(table.get())->handleNotification(array.get()), S_OK);
    const std::vector<ModelRow> loaded = readAll(*liveTable({kDelivery, TABLE_SORT_DESCEND}, 0, 0));
    // Three messages created, one soft-deleted and two added silently: 3 - 1 + 2 = 4.
    EXPECT_EQ(loaded.size(), 4u);
    EXPECT_TRUE(sameRows(readAll(*table), loaded));
    EXPECT_TRUE(sameRows(model->current(*table), loaded));

    // Empties the folder for the second pass, whose count of 4 would otherwise include these
    // messages. The soft-deleted one is already out of the contents.
    GUID all[] = {kept, other, added, alsoAdded};
    ASSERT_EQ(inbox->deleteMessages(4, all, 0, 0), S_OK);
  }
}

// The search-complete branch passes true to invalidate, where the emptiness branch passes false.
// This test pins the effect: the cursor set to row 1 is still there after the invalidation.
TEST_F(TableEdgeTest, SearchCompleteKeepsTheCursor) {
  create(*inbox, u"first", 1, 10);
  create(*inbox, u"second", 1, 20);
  ComPtr<ComObject<ClientModel>> model;
  const ComPtr<IDbTable> table = advised(model);
  ASSERT_EQ(table->seekRow(kBeginning, 1, nullptr), S_OK);
  Notifications array;
  // An empty entry id is enough, because this event is dealt with before any id is parsed.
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
  // Written through the other connection after the first count. The table must go on reporting the
  // 1 it gave before, where a live table would show 2.
  create(*inbox, u"second", 1, 20);
  ASSERT_EQ(table->getRowCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
}

// A source that keeps the sink the table subscribes.
class SinkKeepingSource : public MemoryTableSource {
 public:
  // The reference in kept lets the test go on calling the sink after it has released the table.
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
  // The table subscribes its sink while it is being created, so the source must hold it by now.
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
  // Event 0x200 has no bit of 0xFC set, so a living table refuses it. The error thus proves that
  // the sink passed the array on, and the S_OK for the same array after the reset proves that it
  // no longer does.
  array.add(0x200, EntryId());
  EXPECT_EQ(sink->OnNotify(array.get()), MAPI_E_INVALID_TYPE);
  table.reset();
  EXPECT_EQ(sink->OnNotify(array.get()), S_OK);
}

// A source whose held transaction is a flag: it counts the reads made through it, apart
// for those of a client call.
class HoldingSource : public MemoryTableSource {
 public:
  void holdTransaction() override { held = true; }
  void dropHeldTransaction() override { held = false; }
  // Like the other two overrides, it counts the read first and then leaves the work to the memory
  // source.
  ReadCounts readRows(const TableQueryState& query, const Guid* object, DbTableRowSet::RowSet& rows) override {
    note();
    return MemoryTableSource::readRows(query, object, rows);
  }
  void loadRowSetFromObjects(const SPropTagArray& columns, const TableColumnSets& sets,
                             const TableObjectsMap& requested, SRowSet& rows) override {
    note();
    MemoryTableSource::loadRowSetFromObjects(columns, sets, requested, rows);
  }
  void fillLeafRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                   void* parent) override {
    note();
    MemoryTableSource::fillLeafRow(row, columns, values, parent);
  }

  bool held = false;
  bool clientCalling = false;
  int changeReadsThroughHeld = 0;
  int clientReadsThroughHeld = 0;

 private:
  // Reads made while nothing is held are not counted at all. During a hold, clientCalling picks
  // the counter, so a client read that came before the drop would show up in
  // clientReadsThroughHeld.
  void note() {
    if (held) ++(clientCalling ? clientReadsThroughHeld : changeReadsThroughHeld);
  }
};

// A client that reads the whole table when it is told of a row event.
class ReadingClient : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<ReadingClient, IDbAdviseSink>()}; }
  // Runs within handleNotification, on the delivery of the queued events. The flag is set just
  // around the read, so that the source can tell these reads from those of the change itself.
  HRESULT OnNotify(_NOTIFICATION_ARRAY*) override {
    source->clientCalling = true;
    rows = readAll(*table);
    source->clientCalling = false;
    return S_OK;
  }
  // A plain pointer that holds no reference; the test's own ComPtr keeps the table alive while
  // events can arrive.
  IDbTable* table = nullptr;
  std::shared_ptr<HoldingSource> source;
  std::vector<ModelRow> rows;
};

// The change's reads and the rows of its events go through the held transaction; a table
// call of a client told of the change (its events come once the table lock is released)
// reads without it.
TEST_F(TableChangesTest, AClientCallDuringChangeProcessingDoesNotReadThroughTheHeldTransaction) {
  const auto source = std::make_shared<HoldingSource>();
  const Guid object = testGuid(0x71);
  MemoryObject item;
  item.id = object;
  item.values = {{0x6001, 1}};
  source->objects.push_back(item);
  TagList columns({PR_INSTANCE_KEY, PROP_TAG(PT_LONG, 0x6001)});
  CDbTable::Setup setup;
  setup.kind = tableKind::contents;
  setup.columns = columns.get();
  ASSERT_EQ(soft->getNotificationEngine(setup.engine.put()), S_OK);
  ComPtr<IDbTable> table;
  ASSERT_EQ(CDbTable::create(
                setup, [&](CDbTable&) { return source; }, table.put()),
            S_OK);
  // Loads the one row with its old value, so that the change below meets a row the table already
  // holds.
  ASSERT_EQ(readAll(*table).size(), 1u);
  ComPtr<ComObject<ReadingClient>> client;
  ASSERT_EQ(ComObject<ReadingClient>::create(client), S_OK);
  // Both members must be set before advise, as OnNotify uses them without a check.
  client->table = table.get();
  client->source = source;
  ULONGLONG connection = 0;
  ASSERT_EQ(table->advise(client.get(), 1, &connection), S_OK);

  // Changes the value from 1 to 2 behind the table's back; the table learns of it only from the
  // array below.
  source->objects[0].values[0x6001] = 2;
  Notifications array;
  array.add(fnevObjectModified, EntryId::fromComponents(storeId, otMessage, object));
  ASSERT_EQ(CDbTable::implementation(table.get())->handleNotification(array.get()), S_OK);
  // Shows that the hold was really in use, without which the zero expected for the client would
  // prove nothing.
  EXPECT_GT(source->changeReadsThroughHeld, 0);
  ASSERT_EQ(client->rows.size(), 1u) << "the client was told and read";
  // Holds only because handleNotification drops the held transaction in the guard's finish step,
  // before the events go out. Dropping it after delivery would make this count positive.
  EXPECT_EQ(source->clientReadsThroughHeld, 0);
  EXPECT_FALSE(source->held);
  ASSERT_EQ(table->unadvise(connection), S_OK);
}

}  // namespace
