// The connection's store operations and the opening of objects by id over a real
// profile, reached from the test's (foreign) thread.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/DbError.h"
#include "config/Registry/RegistryConfig.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/objects/testing/StoreTesting.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"

namespace {

using vesk::testing::MadeObject;
using vesk::testing::RecordingMaker;
using vesk::testing::testGuid;

class AppConnectionStoresTest : public vesk::testing::StoreConnectionFixture {
 protected:
  static std::wstring lastError(IAppConnection& connection, HRESULT hr) {
    _DbError* error = nullptr;
    // The error record belongs to the test, which copies the text before freeing it. Without a
    // record the result is empty, so a search for the expected text fails instead of crashing.
    EXPECT_EQ(connection.getLastError(hr, &error), S_OK);
    if (error == nullptr) return {};
    std::wstring text = error->message != nullptr ? utf::utf16ToWide(error->message) : std::wstring();
    freeDbError(error);
    return text;
  }
  std::vector<Guid> stores(ULONG flags) {
    ULONG count = 0;
    GUID* ids = nullptr;
    EXPECT_EQ(soft->getStores(flags, &count, &ids), S_OK);
    // The ids are copied before the block is freed. If getStores fails, count and pointer keep
    // their initial 0 and null, and the list is empty.
    std::vector<Guid> out(ids, ids + count);
    CoTaskMemFree(ids);
    return out;
  }
  std::size_t databaseFiles() {
    std::size_t count = 0;
    // Counts the files directly in the profile folder; subfolders are not entered.
    for (const auto& entry : std::filesystem::directory_iterator(profileFolder()))
      if (entry.path().extension() == ".fdb") ++count;
    return count;
  }

  RecordingMaker messages;
};

TEST_F(AppConnectionStoresTest, CreateListOpenAndDeleteStores) {
  // Taken before the creation because the fixture's own store may already have files here.
  const std::size_t files = databaseFiles();
  ComPtr<IDbMsgStore> made;
  ASSERT_EQ(soft->createStore(nullptr, nullptr, _StoreTypes{}, L"second@example.com", 0, made.put()), S_OK);
  GUID madeId{};
  // The id was passed as null and generated, so the store has to be asked for it.
  ASSERT_EQ(made->getId(&madeId), S_OK);
  EXPECT_NE(Guid(madeId), storeId);
  EXPECT_EQ(databaseFiles(), files + 1) << "the new store has its database";
  // Gives the two stores different flags, so that the filtered lists below can tell them apart.
  ASSERT_TRUE(group->setStoreFlags(Guid(madeId), 2));
  EXPECT_GE(indexing->groupCount(), 1u) << "the group is registered with the indexing service";

  // The owner is valid here, so the null out pointer alone causes the refusal.
  EXPECT_EQ(soft->createStore(nullptr, nullptr, _StoreTypes{}, L"x", 0, nullptr), E_POINTER);
  EXPECT_NE(lastError(*soft, E_POINTER).find(L"newStore pointer is NULL"), std::wstring::npos);
  ComPtr<IDbMsgStore> none;
  EXPECT_EQ(soft->createStore(nullptr, nullptr, _StoreTypes{}, L"", 0, none.put()), E_INVALIDARG);
  EXPECT_NE(lastError(*soft, E_INVALIDARG).find(L"store owner name is not specified"), std::wstring::npos);

  const std::vector<Guid> all = stores(0);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(stores(0x1), std::vector<Guid>{storeId}) << "store flags 0";
  EXPECT_EQ(stores(0x2), std::vector<Guid>{Guid(madeId)}) << "store flag bit 1";
  ULONG count = 0;
  EXPECT_EQ(soft->getStores(0, &count, nullptr), E_POINTER);

  ComPtr<IDbMsgStore> opened;
  // With 0x200 the store must be in the group's map; the remaining 0x1 asks for writing, hence
  // S_FALSE from isReadOnly.
  ASSERT_EQ(soft->openStore(madeId, 0x200 | 0x1, opened.put()), S_OK);
  EXPECT_EQ(opened->isReadOnly(), S_FALSE);
  // Both references to the store are dropped before it is deleted.
  opened.reset();
  made.reset();

  ASSERT_EQ(soft->deleteStore(madeId), S_OK);
  EXPECT_EQ(stores(0), std::vector<Guid>{storeId});
  EXPECT_EQ(soft->openStore(madeId, 0x200, opened.put()), MAPI_E_NOT_FOUND);
  // This text comes from the check against the store map, which shows that 0x200 stopped the call
  // before a row was looked for.
  EXPECT_NE(lastError(*soft, MAPI_E_NOT_FOUND).find(L"Trying to access non-existing store " + Guid(madeId).toWString()),
            std::wstring::npos);
  EXPECT_EQ(soft->openStore(madeId, 0, nullptr), E_POINTER);
}

TEST_F(AppConnectionStoresTest, OpeningObjectsByTheirRows) {
  // The registration lasts for this test's scope, and messages notes what the maker is given.
  const ScopedObjectMaker registered(ObjectKind::message, messages.maker());
  // A kind without a maker: generic folders here.
  const ScopedObjectMaker noFolders(ObjectKind::genericFolder, ObjectMaker());
  const Guid folder = testGuid(0x60);
  const Guid message = testGuid(0x61);
  makeFolder(folder, "Inbox");
  makeMessage(message, folder);

  // A store row through openObject is a store object; the store's own id is no store
  // when asked of another store.
  ComPtr<IDbMapiProps> object;
  ASSERT_EQ(soft->openObject(storeId, storeId, 0, object.put()), S_OK);
  _ObjectType type = otUnknown;
  EXPECT_EQ(object->getType(&type), S_OK);
  EXPECT_EQ(type, otStore);
  // A folder's or a message's id opens no store; an id no object has is not found.
  for (const Guid& id : {folder, message}) {
    ComPtr<IDbMsgStore> notAStore;
    // Neither id is in the store map, so the connection searches its stores, finds the row and
    // reports its type as wrong.
    EXPECT_EQ(soft->openStore(id, 0, notAStore.put()), E_INVALIDARG);
    EXPECT_FALSE(notAStore);
    EXPECT_NE(lastError(*soft, E_INVALIDARG).find(L"Object " + id.toWString() + L" is not store"), std::wstring::npos);
  }
  ComPtr<IDbMsgStore> unknown;
  // The search finds nothing and leaves the answer to the load of the store row, which gives not
  // found instead of an invalid argument.
  EXPECT_EQ(soft->openStore(testGuid(0x62), 0, unknown.put()), MAPI_E_NOT_FOUND);

  // Mode 1 on an object that reports itself read-only is refused; 0x11 opens it.
  messages.readOnlyAlways = true;
  // The refusal comes after the maker has run, because the object itself must say that it is
  // read-only.
  EXPECT_EQ(soft->openObject(message, storeId, 0x1, object.put()), E_ACCESSDENIED);
  EXPECT_NE(lastError(*soft, E_ACCESSDENIED).find(L"Read-only object cannot be opened as read-write"),
            std::wstring::npos);
  ASSERT_EQ(soft->openObject(message, storeId, 0x11, object.put()), S_OK);
  object.reset();
  messages.readOnlyAlways = false;
  const auto made = messages.made();
  // Both opens reached the maker: made[0] is the refused one and made[1] the one with 0x11.
  ASSERT_EQ(made.size(), 2u);
  // The record shows what was requested, not what the object reports: 0x11 asks for writing
  // although readOnlyAlways was set.
  EXPECT_FALSE(made[1].readOnly);
  EXPECT_TRUE(made[1].carriesGuard) << "the opening guard goes with the message's row";

  // Kinds without a class yet, and sub-objects of messages.
  const auto transaction = storeTransaction();
  transaction->execProc("create_visible_object", testGuid(0x62), message, std::string("at"));
  transaction->execProc("create_visible_object", testGuid(0x63), message, std::string("em"));
  // Committed so that the connection's own read transactions see the new rows.
  transaction->commit();
  // The first two types have no case in the switch of AS_openObject; the folder has one but meets
  // the empty maker. Both ways end in E_NOTIMPL.
  for (const Guid& id : {testGuid(0x62), testGuid(0x63), folder}) {
    SCOPED_TRACE(id.toString());
    EXPECT_EQ(soft->openObject(id, storeId, 0, object.put()), E_NOTIMPL);
    EXPECT_NE(lastError(*soft, E_NOTIMPL).find(L"not implemented"), std::wstring::npos);
  }
  ComPtr<IDbFolder> asFolder;
  // The message itself opens; the query for the folder interface is what fails.
  EXPECT_EQ(soft->openFolder(message, storeId, 0, asFolder.put()), E_NOINTERFACE);
  EXPECT_EQ(soft->openObject(testGuid(0x99), storeId, 0, object.put()), MAPI_E_NOT_FOUND);
  EXPECT_EQ(soft->openObject(message, storeId, 0, nullptr), E_POINTER);
}

TEST_F(AppConnectionStoresTest, HeadersOnlyMessagesAreFetchedByTheSynchronizator) {
  const ScopedObjectMaker registered(ObjectKind::message, messages.maker());
  const Guid folder = testGuid(0x60);
  makeFolder(folder, "Inbox");
  const auto headersOnly = [&](std::int64_t value) {
    // The value is captured by copy because the returned writer runs after headersOnly has
    // returned.
    return [value](DbTransaction& transaction, std::int64_t version) {
      vesk::testing::writeNumber(transaction, version, 0xAF0F, 3, value);
    };
  };
  const Guid withTextBody = testGuid(0x61);
  const Guid plain = testGuid(0x62);
  // Value 2 is the one that allows opening with the text body; value 1 below does not, whatever
  // the profile says.
  makeMessage(withTextBody, folder, std::string(), headersOnly(2));
  makeMessage(plain, folder, std::string(), headersOnly(1));
  const std::wstring& profile = group->getMapiProfileName();
  seed::createKey(HKEY_CURRENT_USER, RegistryConfig::instance().getProfilesRoot() + L"\\" + profile);
  // Any value but 0 turns the option on.
  VeskRegistryUtils::setDwordProp(profile, group->getServiceNumber(), 0x67300003, 1);
  const auto fetches = [] { return SyncEngine::standIn::callsOf("queueObjectRequestEx"); };

  ComPtr<IDbMapiProps> object;
  // Value 2 with the profile's DWORD: read-only at once, fetched in the background.
  ASSERT_EQ(soft->openObject(withTextBody, storeId, 0x100, object.put()), S_OK);
  ASSERT_EQ(fetches().size(), 1u);
  // The third argument, 0, is the background fetch; a fetch before the reopen has 8 there.
  EXPECT_EQ(fetches()[0].arguments, withTextBody.toString() + ", " + storeId.toString() + ", 0, 4, 1");
  auto made = messages.made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].readOnly);
  EXPECT_TRUE(made[0].headersOnly);

  // Another value, or writing asked: fetched now and opened again (the stand-in
  // downloads nothing, so the reopen opens the headers read-only).
  for (const auto& [id, mode] : {std::pair{plain, 0x100u}, std::pair{withTextBody, 0x101u}}) {
    SCOPED_TRACE(mode);
    const std::size_t before = fetches().size();
    const HRESULT hr = soft->openObject(id, storeId, mode, object.put());
    // Exactly one more call shows that the reopen, which goes without 0x100, does not fetch again.
    ASSERT_EQ(fetches().size(), before + 1);
    EXPECT_EQ(fetches().back().arguments, id.toString() + ", " + storeId.toString() + ", 8, 4, 1");
    EXPECT_EQ(hr, mode == 0x100 ? S_OK : E_ACCESSDENIED);
  }

  // Without 0x100: no fetch; writing is refused on the soft connection, granted on the hard.
  const std::size_t before = fetches().size();
  EXPECT_EQ(soft->openObject(plain, storeId, 0x1, object.put()), E_ACCESSDENIED);
  EXPECT_NE(lastError(*soft, E_ACCESSDENIED).find(L"Cannot open headers-only message for write"), std::wstring::npos);
  object.reset();
  // The same mode succeeds here because the headers-only branch applies to soft connections alone.
  ASSERT_EQ(hard->openObject(plain, storeId, 0x1, object.put()), S_OK);
  EXPECT_FALSE(messages.made().back().readOnly);
  object.reset();
  EXPECT_EQ(fetches().size(), before);
}

TEST_F(AppConnectionStoresTest, MessageAccessIsRecordedOnlyWith0x100OnASoftConnection) {
  const ScopedObjectMaker registered(ObjectKind::message, messages.maker());
  const Guid folder = testGuid(0x60);
  const Guid message = testGuid(0x61);
  makeFolder(folder, "Inbox");
  makeMessage(message, folder);
  ComPtr<IDbMapiProps> object;
  // Each of these two opens misses one condition: the first lacks 0x100, the second is on the hard
  // connection.
  ASSERT_EQ(soft->openObject(message, storeId, 0, object.put()), S_OK);
  ASSERT_EQ(hard->openObject(message, storeId, 0x100, object.put()), S_OK);
  ConnectionGroup::StoreAccessTimes times;
  group->takeMessageAccessTimes(times);
  // Indexing adds an empty entry for a store that is absent, so nothing recorded reads as empty.
  EXPECT_TRUE(times[storeId].empty());
  ASSERT_EQ(soft->openObject(message, storeId, 0x100, object.put()), S_OK);
  group->takeMessageAccessTimes(times);
  ASSERT_EQ(times[storeId].size(), 1u);
  // The entries are keyed by the message's id.
  EXPECT_EQ(times[storeId].begin()->first, message);
}

}  // namespace
