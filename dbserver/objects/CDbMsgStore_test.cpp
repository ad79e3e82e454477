// The message-store object over a real profile: made through the connection, its
// properties and its own operations on folders and messages written by the store
// procedures, and the thread hop of its entry points.

#include "dbserver/objects/CDbMsgStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "common/DbError.h"
#include "comsupport/EntryId.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/objects/testing/MapiPropsHopProbe.h"
#include "dbserver/objects/testing/StoreTesting.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"
#include "platform/com/Apartment.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"

namespace {

using vesk::testing::testGuid;

// Property id 0x0FFF with type 0x0102, a binary value.
constexpr ULONG kPrEntryId = 0x0FFF0102;

class MsgStoreTest : public vesk::testing::StoreConnectionFixture {
 protected:
  // The last error recorded by the object for hr, as text (empty when none).
  static std::wstring lastError(IDbMapiProps& object, HRESULT hr) {
    // getLastError succeeds even when nothing is recorded and then leaves the pointer null; a
    // record it does return has to be freed with freeDbError.
    _DbError* error = nullptr;
    EXPECT_EQ(object.getLastError(hr, &error), S_OK);
    if (error == nullptr) return {};
    std::wstring text = error->message != nullptr ? utf::utf16ToWide(error->message) : std::wstring();
    freeDbError(error);
    return text;
  }
  // A failed open is noted but does not stop the test, and the result is then null, so a caller
  // that goes on to use the store should assert on it first.
  ComPtr<IDbMsgStore> openStore(IAppConnection& connection, ULONG mode) {
    ComPtr<IDbMsgStore> opened;
    EXPECT_EQ(connection.openStore(storeId, mode, opened.put()), S_OK);
    return opened;
  }
};

// Checks the store's identity, then writes an entry id through one store object and reads it back
// through another, which also serves for the read-only refusals.
TEST_F(MsgStoreTest, IdentityPropertiesAndTheEntryIdRoundTrip) {
  _ObjectType type = otUnknown;
  EXPECT_EQ(store->getType(&type), S_OK);
  EXPECT_EQ(type, otStore);
  GUID id{};
  EXPECT_EQ(store->getId(&id), S_OK);
  EXPECT_EQ(Guid(id), storeId);
  EXPECT_EQ(store->getStoreId(&id), S_OK);
  EXPECT_EQ(Guid(id), storeId);
  EXPECT_EQ(store->isReadOnly(), S_FALSE);
  EXPECT_EQ(store->getType(nullptr), E_POINTER);
  ComPtr<IAppConnection> owner;
  EXPECT_EQ(store->getConnection(owner.put()), S_OK);
  EXPECT_EQ(owner.get(), hard.get());
  EXPECT_EQ(store->saveChanges(0), S_OK);

  BYTE entryId[24];
  // Distinct bytes, 0x40 to 0x57, so that a shifted or shortened value fails the comparison below.
  for (BYTE i = 0; i < sizeof(entryId); ++i) entryId[i] = static_cast<BYTE>(0x40 + i);
  ASSERT_EQ(store->setEntryID(sizeof(entryId), entryId), S_OK);
  // A second object on the other connection, with no saveChanges on the first in between:
  // setEntryID alone has to make the value visible to others.
  const ComPtr<IDbMsgStore> again = openStore(*soft, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->isReadOnly(), S_OK) << "opened without MAPI_MODIFY";
  // Laid out as an SPropTagArray: the count, then that many tags.
  ULONG tagBlock[2] = {1, kPrEntryId};
  _SPropValueArray* values = nullptr;
  ASSERT_EQ(again->getProps(reinterpret_cast<SPropTagArray*>(tagBlock), &values), S_OK);
  const MapiArrayHolder<_SPropValueArray> held(MapiAlloc::taskMemoryFunctions().freeBuffer, values);
  ASSERT_EQ(values->count, 1u);
  // A property that could not be read would come back with the error type in its tag, so the tag
  // is checked before the binary value is touched.
  ASSERT_EQ(values->props[0].ulPropTag, kPrEntryId);
  ASSERT_EQ(values->props[0].Value.bin.cb, sizeof(entryId));
  EXPECT_EQ(std::memcmp(values->props[0].Value.bin.lpb, entryId, sizeof(entryId)), 0);

  // Opening for writing through a read-only store is refused at once, with nothing
  // recorded; best access opens read-only (the id names no object here).
  ComPtr<IDbMapiProps> object;
  // Flag 0x1 asks for write access. The id names no object, yet the answer is E_ACCESSDENIED, so
  // access is checked before the lookup.
  EXPECT_EQ(again->openEntry(testGuid(0x99), 0x1, object.put()), E_ACCESSDENIED);
  EXPECT_EQ(lastError(*again, E_ACCESSDENIED), L"");
  EXPECT_EQ(again->openEntry(testGuid(0x99), 0x10, object.put()), MAPI_E_NOT_FOUND);
  EXPECT_EQ(store->openRootFolder(0, nullptr), E_POINTER);
  EXPECT_NE(lastError(*store, E_POINTER).find(L"rootFolder pointer is NULL"), std::wstring::npos);
  ComPtr<IDbFolder> root;
  // Unlike openEntry above, this refusal leaves an error text behind.
  EXPECT_EQ(again->openRootFolder(0x1, root.put()), E_ACCESSDENIED);
  EXPECT_NE(lastError(*again, E_ACCESSDENIED).find(L"Folder cannot be opened read-write in read-only store"),
            std::wstring::npos);
  EXPECT_EQ(again->getCompleteHierarchy(0, nullptr), E_POINTER);
}

// Follows one SID to its message, then the failures: an unknown SID is MAPI_E_NOT_FOUND with a
// recorded text, while bad arguments give E_INVALIDARG.
TEST_F(MsgStoreTest, ObjectIdFromSidOnTheHardConnectionOnly) {
  const Guid folder = testGuid(0x60);
  const Guid message = testGuid(0x61);
  makeFolder(folder, "Inbox");
  makeMessage(message, folder, "sid-found");
  GUID found{};
  ASSERT_EQ(store->getObjectIdFromSID("sid-found", &found), S_OK);
  EXPECT_EQ(Guid(found), message);
  EXPECT_EQ(store->getObjectIdFromSID("sid-missing", &found), MAPI_E_NOT_FOUND);
  EXPECT_NE(lastError(*store, MAPI_E_NOT_FOUND).find(L"find_id_according_sid returned null found_id"),
            std::wstring::npos);
  // The cast gives both list elements one type, which the braced list needs. Null and the empty
  // string are refused alike.
  for (const char* bad : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(store->getObjectIdFromSID(bad, &found), E_INVALIDARG);
  }
  // A null result pointer gives E_INVALIDARG here, not the E_POINTER that getSyncInfo returns for
  // its pointers.
  EXPECT_EQ(store->getObjectIdFromSID("sid-found", nullptr), E_INVALIDARG);
  EXPECT_EQ(openStore(*soft, 0)->getObjectIdFromSID("sid-found", &found), E_ACCESSDENIED);
}

// The 200 SIDs are read as batches of 128, 64 and 8, starting at records 0, 128 and 192, so a
// wrong batch offset shows up as a wrong id or version.
TEST_F(MsgStoreTest, SyncInfoInBatchesWithMissingDoubledAndTimelessSids) {
  const Guid folder = testGuid(0x60);
  makeFolder(folder, "Inbox");
  // 200 messages with SIDs "m0".."m199": versions 1, 2, 3 (+i) and a modification time,
  // except message 7, which has none of them.
  std::vector<Guid> ids;
  for (int i = 0; i < 200; ++i) {
    Guid id = testGuid(0);
    GUID raw = id;
    // Data1 runs from 0x1000 to 0x10C7, which makes the 200 ids distinct and lets the checks tell
    // which message filled which record.
    raw.Data1 = 0x1000 + static_cast<ULONG>(i);
    ids.emplace_back(raw);
    makeMessage(ids.back(), folder, "m" + std::to_string(i), [i](DbTransaction& transaction, std::int64_t version) {
      // The message still has a SID and an object row, so its record gets an id while the joined
      // version columns are null.
      if (i == 7) return;
      vesk::testing::writeNumber(transaction, version, 0xAF02, 3, 1 + i);
      vesk::testing::writeNumber(transaction, version, 0xAF03, 3, 2 + i);
      vesk::testing::writeNumber(transaction, version, 0xAF04, 3, 3 + i);
      // The value needs more than 32 bits, so both halves of the FILETIME are tested.
      vesk::testing::writeNumber(transaction, version, 0xAF0E, 64, 0x0123456789ABCDEFll + i);
    });
  }
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back("m" + std::to_string(i));
  std::vector<const char*> sids;
  // The pointers refer into texts, which must not change from here until the last call that uses
  // them.
  for (const auto& text : texts) sids.push_back(text.c_str());
  // Replaces "m5", so the query finds no row for this place and the record has to stay zero.
  sids[5] = "no-such-sid";
  sids[20] = sids[10];  // doubled in one batch: only the first record is filled

  ULONG returned = 0;
  _SyncInfo* infos = nullptr;
  ASSERT_EQ(store->getSyncInfo(static_cast<ULONG>(sids.size()), sids.data(), &returned, &infos), S_OK);
  ASSERT_EQ(returned, 200u);
  const _SyncInfo zero{};
  // Rows may arrive in any order, so each record is checked against the message whose SID stood at
  // the same place in the request.
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const _SyncInfo& record = infos[i];
    if (i == 5 || i == 20) {
      // The whole record is compared, so a partly filled one fails as well.
      EXPECT_EQ(std::memcmp(&record, &zero, sizeof(zero)), 0);
      continue;
    }
    EXPECT_EQ(Guid(record.id), ids[i]);
    EXPECT_EQ(record.softDeleted, 0u);
    EXPECT_EQ(record.hasSoftDeleteTime, 0u);
    // Message 7 was found, as its id shows, but its missing properties read as zeros and not as an
    // error.
    if (i == 7) {
      EXPECT_EQ(record.flagsVersion, 0u);
      EXPECT_EQ(record.modificationTime.dwLowDateTime, 0u);
      EXPECT_EQ(record.modificationTime.dwHighDateTime, 0u);
      continue;
    }
    EXPECT_EQ(record.flagsVersion, static_cast<ULONG>(1 + i));
    EXPECT_EQ(record.headerVersion, static_cast<ULONG>(2 + i));
    EXPECT_EQ(record.messageVersion, static_cast<ULONG>(3 + i));
    // For i = 1 the time is 0x0123456789ABCDF0: low half 0x89ABCDF0, high half 0x01234567.
    const std::uint64_t time = 0x0123456789ABCDEFull + static_cast<unsigned>(i);
    EXPECT_EQ(record.modificationTime.dwLowDateTime, static_cast<DWORD>(time));
    EXPECT_EQ(record.modificationTime.dwHighDateTime, static_cast<DWORD>(time >> 32));
  }
  // The pointer is reused by the next call, so the first block is freed before that.
  CoTaskMemFree(infos);

  // A soft-deleted message says so.
  softDelete(ids[3]);
  // A single SID uses the smallest statement, with one placeholder.
  const char* one[] = {"m3"};
  ASSERT_EQ(store->getSyncInfo(1, one, &returned, &infos), S_OK);
  EXPECT_EQ(infos[0].softDeleted, 1u);
  CoTaskMemFree(infos);

  // The zero count is tested first, so it decides the result although every pointer is null too.
  EXPECT_EQ(store->getSyncInfo(0, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(store->getSyncInfo(1, nullptr, &returned, &infos), E_POINTER);
  EXPECT_EQ(store->getSyncInfo(1, one, nullptr, &infos), E_POINTER);
  // Two SIDs make one batch of 2. The null at index 1 raises after the records were allocated, and
  // infos must still be null because results are handed over only on success.
  const char* withNull[] = {"m1", nullptr};
  infos = nullptr;
  EXPECT_EQ(store->getSyncInfo(2, withNull, &returned, &infos), E_INVALIDARG);
  EXPECT_EQ(infos, nullptr);
  EXPECT_NE(lastError(*store, E_INVALIDARG).find(L"NULL pointer at sidList[1]"), std::wstring::npos);
}

// Soft-deletes a message and its folder, then undeletes only the message and checks what comes
// back with it, which events are sent and what reaches the index.
TEST_F(MsgStoreTest, UndeleteBringsBackTheMessageAndItsFolderWithEventsAndAnIndexTask) {
  const Guid folder = testGuid(0x60);
  const Guid message = testGuid(0x61);
  makeFolder(folder, "Inbox");
  makeMessage(message, folder, "sid-1", [](DbTransaction& transaction, std::int64_t version) {
    // The subject is looked for later in the index task's statement, which shows that the task
    // carries the message's own content.
    vesk::testing::writeString(transaction, version, 0x0037, "Undeleted subject");
  });
  softDelete(message);
  // With the folder deleted too, the message can only become visible again if its folder is
  // brought back as well.
  softDelete(folder);

  ComPtr<IDbNotificationEngine> engine;
  ASSERT_EQ(hard->getNotificationEngine(engine.put()), S_OK);
  ComPtr<ComObject<vesk::testing::RecordingAdviseSink>> sink;
  ComObject<vesk::testing::RecordingAdviseSink>::create(sink);
  unsigned long long cookie = 0;
  // The mask has every event bit set, so other kinds of events may arrive; the lambda below picks
  // out the created ones.
  ASSERT_EQ(engine->subscribe(notificationKey(otStore, storeId).c_str(), 0xFFFFFFFF, sink.get(), 1, &cookie), S_OK);
  // The object ids of the created events the sink got.
  const auto created = [&] {
    std::vector<Guid> ids;
    for (const auto& call : sink->calls()) {
      for (const auto& record : call.records) {
        if (record.eventType == static_cast<ULONG>(dbEvent::created)) ids.emplace_back(record.entryId.getObjectGuid());
      }
    }
    return ids;
  };

  // Opened with 0x1, so for writing: the refusal does not come from a read-only store.
  EXPECT_EQ(openStore(*soft, 0x1)->undeleteObject(message), E_ACCESSDENIED);
  ASSERT_EQ(store->undeleteObject(message), S_OK);
  // The events may arrive after undeleteObject has returned, so the test waits for the sink before
  // it looks at the records.
  ASSERT_TRUE(sink->waitForCalls(1));
  EXPECT_EQ(created(), (std::vector<Guid>{folder, message})) << "the folder comes back first";
  const auto tasks = indexing->tasks();
  // Two objects were undeleted, but just one task is expected.
  ASSERT_EQ(tasks.size(), 1u) << "only the message goes back into the index";
  EXPECT_EQ(tasks[0].operation, FTSIndexingTask::update);
  EXPECT_EQ(tasks[0].objectId, message);
  EXPECT_NE(tasks[0].statement.find(message.toPlainString()), std::string::npos) << tasks[0].statement;
  EXPECT_NE(tasks[0].statement.find("Undeleted subject"), std::string::npos) << tasks[0].statement;

  // Taken before the calls that must change nothing: a live object gives S_FALSE, an unknown id
  // MAPI_E_NOT_FOUND.
  const std::size_t calls = sink->count();
  EXPECT_EQ(store->undeleteObject(message), S_FALSE) << "a live object";
  EXPECT_EQ(store->undeleteObject(testGuid(0x77)), MAPI_E_NOT_FOUND);
  EXPECT_EQ(sink->count(), calls) << "no event for a live object";
  EXPECT_EQ(indexing->tasks().size(), 1u);
  EXPECT_EQ(engine->unsubscribe(cookie), S_OK);
}

TEST_F(MsgStoreTest, PresearchRunsOnceAndTheStoreStopsItWhenReleased) {
  EXPECT_EQ(store->performPresearch(), S_OK);
  // The warm-up thread is made once for a store object, so a repeated call reports S_FALSE and
  // starts nothing.
  EXPECT_EQ(store->performPresearch(), S_FALSE);
  // A store released while its warm-up may still run stops the thread first.
  const auto started = std::chrono::steady_clock::now();
  // Each round opens a new store object, which has no thread yet, so performPresearch gives S_OK
  // every time.
  for (int i = 0; i < 3; ++i) {
    ComPtr<IDbMsgStore> opened = openStore(*hard, 0);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->performPresearch(), S_OK);
    // Drops the reference right after the start, when the thread may still be working; the release
    // has to end it and return.
    opened.reset();
  }
  // A wide limit for all three rounds together: it is there to catch a release that waits for a
  // thread that does not stop, not to measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(store->performPresearch(), S_FALSE) << "also after the first has finished";
}

// Builds a small tree below the IPM subtree and checks the row order, the depths and the number of
// columns for each flag.
TEST_F(MsgStoreTest, CompleteHierarchyOfTheIpmSubtreeInNestedOrder) {
  vesk::testing::RecordingMaker folders;
  // Puts the recording maker in place of the folder maker, so the ids of the folders being made
  // are noted in order.
  const ScopedObjectMaker registered(ObjectKind::genericFolder, folders.maker());
  const Guid ipm = testGuid(0x70);
  const Guid a = testGuid(0x71);
  const Guid b = testGuid(0x72);
  const Guid c = testGuid(0x73);
  makeFolder(ipm, "Top of Information Store");
  {
    const auto transaction = storeTransaction();
    std::int64_t version = 0;
    // Created in the order a, b, c, with c inside a. Nested order is a, c, b, so rows that merely
    // followed creation would fail.
    ASSERT_EQ(transaction->dbProc_create_folder(a, ipm, L"A", 1, false, version), 0);
    ASSERT_EQ(transaction->dbProc_create_folder(b, ipm, L"B", 1, false, version), 0);
    ASSERT_EQ(transaction->dbProc_create_folder(c, a, L"C", 1, false, version), 0);
    transaction->commit();
  }
  const EntryId subtree = EntryId::fromComponents(storeId, otFolder, ipm);
  SPropValue value{0x35E00102, 0, {}};
  // The binary value only points at the entry id's bytes, so subtree has to live until setProps
  // returns.
  value.Value.bin = {subtree.size(), const_cast<BYTE*>(subtree.data())};
  _SPropValueArray values{1, &value};
  SPropProblemArray* problems = nullptr;
  // The hierarchy is read after this, because the property tells the store which folder is the
  // root of the subtree.
  ASSERT_EQ(store->setProps(&values, &problems), S_OK);
  ASSERT_EQ(problems, nullptr);

  // Flag 0x2 gives 3 columns in place of 18, and 0x4 gives 19; the rows and their order stay the
  // same.
  for (const auto& [flags, count] : {std::pair{0u, 18u}, std::pair{0x2u, 3u}, std::pair{0x4u, 19u}}) {
    SCOPED_TRACE(flags);
    SRowSet* rows = nullptr;
    ASSERT_EQ(store->getCompleteHierarchy(flags, &rows), S_OK);
    const RowSetHolder held(MapiAlloc::taskMemoryFunctions().freeBuffer, rows);
    ASSERT_EQ(rows->cRows, 4u);
    std::vector<std::pair<LONG, Guid>> order;
    for (ULONG r = 0; r < rows->cRows; ++r) {
      const SRow& row = rows->aRow[r];
      ASSERT_EQ(row.cValues, count);
      // The first column is the depth, tag 0x3005 with a 32-bit integer type; it is the number
      // collected in order.
      EXPECT_EQ(row.lpProps[0].ulPropTag, 0x30050003u);
      EXPECT_EQ(row.lpProps[1].ulPropTag, PROP_TAG(PT_ERROR, 0x3001)) << "property errors stay in the row";
      order.emplace_back(row.lpProps[0].Value.l, Guid());
    }
    const auto made = folders.made();
    ASSERT_GE(made.size(), 4u);
    // The recorder keeps the folders of the earlier rounds too, so the last four belong to this
    // call. Row i is paired with the i-th of them, which relies on one folder being made per row,
    // in row order.
    for (std::size_t i = 0; i < 4; ++i) order[i].second = made[made.size() - 4 + i].id;
    // The subtree's root has depth 0, a and b have 1, and c, inside a, has 2 and comes before b.
    EXPECT_EQ(order, (std::vector<std::pair<LONG, Guid>>{{0, ipm}, {1, a}, {2, c}, {1, b}}));
  }
}

// ---- The thread hop of every entry point

class ProbedStore : public vesk::testing::MapiPropsHopProbe<CDbMsgStore> {
 protected:
  // These overrides replace the implementations and just report to the probe, so the null and zero
  // arguments passed below are never used and no connection or database is needed.
  HRESULT AS_openEntry(GUID, ULONG, IDbMapiProps**) override { return probe.ran("openEntry"); }
  HRESULT AS_openRootFolder(ULONG, IDbFolder**) override { return probe.ran("openRootFolder"); }
  HRESULT AS_undeleteObject(GUID) override { return probe.ran("undeleteObject"); }
  HRESULT AS_getCompleteHierarchy(ULONG, SRowSet**) override { return probe.ran("getCompleteHierarchy"); }
  HRESULT AS_setEntryID(ULONG, BYTE*) override { return probe.ran("setEntryID"); }
  HRESULT AS_getObjectIdFromSID(const char*, GUID*) override { return probe.ran("getObjectIdFromSID"); }
  HRESULT AS_getSyncInfo(ULONG, const char**, ULONG*, _SyncInfo**) override { return probe.ran("getSyncInfo"); }
  HRESULT AS_performPresearch() override { return probe.ran("performPresearch"); }
};

// Sets up COM alone, with no profile or store.
class MsgStoreHopTest : public ::testing::Test {
 protected:
  // The property object's stream convertor is a COM object.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  // Balances SetUp. The test's store pointer is a local variable, so the object is gone before COM
  // is closed.
  void TearDown() override { CoUninitialize(); }
};

// Calls every entry point through the probe. A new method of IDbMsgStore needs both an override in
// ProbedStore and a row in this table to be covered.
TEST_F(MsgStoreHopTest, EveryEntryPointRunsOnAProgramThread) {
  ComPtr<ComObject<ProbedStore>> store;
  ASSERT_EQ(ComObject<ProbedStore>::create(store), S_OK);
  // Starts with the entry points shared by all property objects; the store's own eight are added
  // after them.
  auto table = vesk::testing::mapiPropsEntryPoints<ProbedStore>();
  table.insert(table.end(),
               {
                   {"openEntry", [](ProbedStore& s) { return s.openEntry(GUID{}, 0, nullptr); }},
                   {"openRootFolder", [](ProbedStore& s) { return s.openRootFolder(0, nullptr); }},
                   {"undeleteObject", [](ProbedStore& s) { return s.undeleteObject(GUID{}); }},
                   {"getCompleteHierarchy", [](ProbedStore& s) { return s.getCompleteHierarchy(0, nullptr); }},
                   {"setEntryID", [](ProbedStore& s) { return s.setEntryID(0, nullptr); }},
                   {"getObjectIdFromSID", [](ProbedStore& s) { return s.getObjectIdFromSID(nullptr, nullptr); }},
                   {"getSyncInfo", [](ProbedStore& s) { return s.getSyncInfo(0, nullptr, nullptr, nullptr); }},
                   {"performPresearch", [](ProbedStore& s) { return s.performPresearch(); }},
               });
  // The names in the table must equal those the overrides pass to probe.ran, so that a call can be
  // matched with its run.
  vesk::testing::expectEveryEntryPointHops<ProbedStore>(*store, store->probe, table);
}

}  // namespace
