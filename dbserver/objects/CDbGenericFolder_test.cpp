// The generic folder and the folder base over a real profile: the root folder, the
// folder tree, folder copies, moves, deletions and emptying with their events, the
// message operations on messages made by the store procedures, and the table seams.

#include <gtest/gtest.h>

#include <thread>

#include "comsupport/DataStream.h"
#include "comsupport/EntryId.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/namedprops/DbNamedPropTags.h"
#include "dbserver/namedprops/NamedPropDefinitions.h"
#include "dbserver/objects/testing/FolderTesting.h"
#include "dbserver/objects/testing/MapiPropsHopProbe.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"
#include "dbserver/server/testing/ServerTesting.h"
#include "dbserver/tables/DbTableDataSource.h"
#include "platform/hresults.h"

namespace {

using vesk::testing::lastErrorText;
using vesk::testing::longProp;
using vesk::testing::testGuid;
using vesk::testing::textProp;

// Looks for a part of the text, since messages may carry ids or a prefix around it. The recorded
// text is printed on a mismatch, because the bool alone would not show what was found.
bool hasError(IDbMapiProps& object, HRESULT hr, const std::wstring& text) {
  const std::wstring recorded = lastErrorText(object, hr);
  if (recorded.find(text) != std::wstring::npos) return true;
  ADD_FAILURE() << utf::wideToUtf8(recorded);
  return false;
}

// In these tags the low half is the type: 0x001F is a Unicode string, 0x0003 a 32-bit integer and
// 0x0102 binary.
constexpr ULONG kPrDisplayName = 0x3001001F;
constexpr ULONG kPrContentCount = 0x36020003;
constexpr ULONG kPrContentUnread = 0x36030003;
constexpr ULONG kPrIpmAppointmentEntryId = 0x36D00102;

class GenericFolderTest : public vesk::testing::StoreConnectionFixture {
 protected:
  // The base fixture has to run first because it provides the store. If opening the root fails
  // here, the test body is not run.
  void SetUp() override {
    StoreConnectionFixture::SetUp();
    ASSERT_EQ(store->openRootFolder(0x10, root.put()), S_OK);
  }
  void TearDown() override {
    // A test that never subscribed has no engine and a cookie of 0. The subscription ends before
    // the sink is released, and the held objects go before the base fixture takes the store down.
    if (engine && cookie != 0) engine->unsubscribe(cookie);
    sink.reset();
    engine.reset();
    root.reset();
    StoreConnectionFixture::TearDown();
  }

  // Events of the store from now on, delivered at once.
  void subscribe() {
    // Tests call this after their preparations, so that events of the setup do not mix with those
    // under test.
    ASSERT_EQ(hard->getNotificationEngine(engine.put()), S_OK);
    ComObject<vesk::testing::RecordingAdviseSink>::create(sink);
    // The key names the store, so one subscription covers its folders and messages; the mask has
    // every bit set and leaves no event type out.
    ASSERT_EQ(engine->subscribe(notificationKey(otStore, storeId).c_str(), 0xFFFFFFFF, sink.get(), 1, &cookie), S_OK);
  }
  // The object ids of the events of a type received so far.
  std::vector<Guid> events(int type) {
    // Keeps the order of arrival and does not drop duplicates, so a comparison with an exact list
    // also detects an event sent twice.
    std::vector<Guid> ids;
    for (const auto& call : sink->calls()) {
      for (const auto& record : call.records) {
        if (record.eventType == static_cast<ULONG>(type)) ids.emplace_back(record.entryId.getObjectGuid());
      }
    }
    return ids;
  }
  // The default mode 0x1 asks for write access and fails without it. Mode 0 opens read-only, and
  // 0x11 asks for write access but accepts a read-only folder.
  ComPtr<IDbFolder> open(IAppConnection& connection, const Guid& id, ULONG mode = 0x1) {
    ComPtr<IDbFolder> folder;
    EXPECT_EQ(connection.openFolder(id, storeId, mode, folder.put()), S_OK);
    return folder;
  }
  static Guid idOf(IDbMapiProps& object) {
    GUID id{};
    EXPECT_EQ(object.getId(&id), S_OK);
    return Guid(id);
  }
  // The expected code is checked in here, so a caller that expects a failure can ignore the
  // result. Callers that go on to use the folder still test the pointer, because EXPECT_EQ does
  // not stop the test.
  ComPtr<IDbFolder> create(IDbFolder& parent, const wchar_t* name, HRESULT expected = S_OK, const Guid* id = nullptr,
                           bool openIfExists = false) {
    ComPtr<IDbFolder> made;
    // createFolder takes non-const pointers, so the id and the name are passed as local copies.
    GUID given = id != nullptr ? GUID(*id) : GUID{};
    std::wstring text(name);
    EXPECT_EQ(parent.createFolder(id != nullptr ? &given : nullptr, text.data(), openIfExists ? 1 : 0, 0, made.put()),
              expected)
        << utf::wideToUtf8(name);
    return made;
  }
  // A message in the folder with a status and message flags.
  void message(const Guid& id, const Guid& folder, long flags = 0) {
    // The callback writes to the new message's version: 0x40 as the status (0x0E17) and the given
    // message flags (0x0E07). With flags 0 the message counts as unread.
    makeMessage(id, folder, std::string(), [flags](DbTransaction& transaction, std::int64_t version) {
      vesk::testing::writeNumber(transaction, version, 0x0E17, 3, 0x40);
      vesk::testing::writeNumber(transaction, version, 0x0E07, 3, flags);
    });
  }
  // The stored rights of the folder.
  void setRights(const Guid& folder, std::int64_t rights) {
    // Written directly to the database, so a test calls this before it opens the folder whose
    // rights it wants to see. The rights hang on the object version, which is therefore looked up
    // first.
    const auto transaction = storeTransaction();
    std::int64_t version = 0;
    transaction->dbProc_get_object_visible_version(folder, version);
    vesk::testing::writeNumber(*transaction, version, 0xAF0A, 3, rights);
    transaction->commit();
  }
  // An entry-id property written on the synchronizator's connection.
  void setEntryIdProp(IDbMapiProps& object, ULONG tag, const Guid& target) {
    const EntryId entryId = EntryId::fromComponents(storeId, otFolder, target);
    // The property value points into this string, so it has to live until setProps has returned.
    std::string bytes = entryId.bytes();
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin.cb = static_cast<ULONG>(bytes.size());
    value.Value.bin.lpb = reinterpret_cast<LPBYTE>(bytes.data());
    // An array of one, pointing at the local value.
    _SPropValueArray values{1, &value};
    SPropProblemArray* problems = nullptr;
    ASSERT_EQ(object.setProps(&values, &problems), S_OK);
    // A property that could not be set would be listed here even though the call itself succeeded.
    EXPECT_EQ(problems, nullptr);
  }
  // Content and unread counts as a freshly opened folder shows them.
  std::pair<long, long> counts(const Guid& folder) {
    // Opens the folder anew for each call, because the folder objects a test already holds were
    // loaded before the change it wants to measure.
    const ComPtr<IDbFolder> opened = open(*soft, folder, 0);
    return {longProp(*opened, kPrContentCount), longProp(*opened, kPrContentUnread)};
  }

  ComPtr<IDbFolder> root;
  ComPtr<IDbNotificationEngine> engine;
  ComPtr<ComObject<vesk::testing::RecordingAdviseSink>> sink;
  // 0 means that there is no subscription to end.
  unsigned long long cookie = 0;
};

// ---- The root folder and the folder tree

TEST_F(GenericFolderTest, TheRootFolderFollowsTheStoresAccess) {
  EXPECT_EQ(idOf(*root), rootId);
  // S_FALSE is the plain answer "no" here, not a failure.
  EXPECT_EQ(root->isReadOnly(), S_FALSE);
  _ObjectType type = otUnknown;
  EXPECT_EQ(root->getType(&type), S_OK);
  EXPECT_EQ(type, otFolder);
  ComPtr<IDbMsgStore> readOnlyStore;
  // The store is opened without write access. The root is then asked for with the same flags as in
  // SetUp and still comes out read-only, so the store's access sets the limit.
  ASSERT_EQ(soft->openStore(storeId, 0, readOnlyStore.put()), S_OK);
  ComPtr<IDbFolder> readOnlyRoot;
  ASSERT_EQ(readOnlyStore->openRootFolder(0x10, readOnlyRoot.put()), S_OK);
  EXPECT_EQ(readOnlyRoot->isReadOnly(), S_OK);
  // Null arguments do not matter, since the refusal comes before they are used.
  EXPECT_EQ(root->setSearchCriteria(nullptr, 0, nullptr, 0), MAPI_E_NO_SUPPORT);
  EXPECT_TRUE(hasError(*root, MAPI_E_NO_SUPPORT, L"setSearchCriteria cannot be used in generic folder"));
  EXPECT_EQ(root->getSearchCriteria(nullptr, nullptr, nullptr, nullptr), MAPI_E_NO_SUPPORT);
  EXPECT_TRUE(hasError(*root, MAPI_E_NO_SUPPORT, L"getSearchCriteria cannot be used in generic folder"));
}

// The second root is written through the database procedure with the store as its parent, as
// createFolder can only add folders below a folder. The bind reads the first row, finds another
// one and gives up.
TEST_F(GenericFolderTest, AStoreWithTwoRootsIsCorrupt) {
  const auto transaction = storeTransaction();
  transaction->execProc("create_folder", testGuid(0x5F), storeId, std::string("Second root"), std::int32_t{1}, false);
  transaction->commit();
  ComPtr<IDbFolder> again;
  EXPECT_EQ(store->openRootFolder(0, again.put()), MAPI_E_CORRUPT_STORE);
  // The text is asked from the store, although the folder recorded it: it has to survive the
  // release of the folder that failed to bind.
  EXPECT_NE(lastErrorText(*store, MAPI_E_CORRUPT_STORE).find(L"Inconsistence in database detected: store with id="),
            std::wstring::npos);
}

// Covers ids given and generated, opening by name, collisions, name cleaning and the clash between
// folder types, all below one root.
TEST_F(GenericFolderTest, FolderTreeWithIdsNamesAndCollisions) {
  subscribe();
  const Guid mailId = testGuid(0x70);
  const ComPtr<IDbFolder> mail = create(*root, L"Mail", S_OK, &mailId);
  ASSERT_TRUE(mail);
  EXPECT_EQ(idOf(*mail), mailId);
  // Exactly one event, and it carries the id the caller chose.
  EXPECT_EQ(events(dbEvent::created), std::vector<Guid>{mailId});
  const ComPtr<IDbFolder> fresh = create(*mail, L"Fresh");
  ASSERT_TRUE(fresh);
  // Without a given id the folder must get one of its own.
  EXPECT_TRUE(idOf(*fresh).isSet());
  EXPECT_NE(idOf(*fresh), mailId);

  // Open-if-exists gives the existing folder; the given id is not used.
  const Guid other = testGuid(0x71);
  // The lookup ignores case, so "MAIL" finds "Mail". The result has the id of the existing folder,
  // not the one passed in.
  const ComPtr<IDbFolder> existing = create(*root, L"MAIL", VESK_W_EXISTS, &other, true);
  ASSERT_TRUE(existing);
  EXPECT_EQ(idOf(*existing), mailId);
  // The same name without open-if-exists is a collision, and the parent the caller used must hold
  // the text for it.
  create(*root, L"Mail", MAPI_E_COLLISION);
  EXPECT_NE(lastErrorText(*root, MAPI_E_COLLISION).find(L"Subfolder with name Mail already exist"), std::wstring::npos);

  // The name is stored and found sanitised.
  const ComPtr<IDbFolder> odd = create(*root, L"a/b:c");
  ASSERT_TRUE(odd);
  // The slash and the colon each become an underscore.
  EXPECT_EQ(textProp(*odd, kPrDisplayName), L"a_b_c");
  // Finds the folder by its stored name, which shows that no second folder was made.
  EXPECT_EQ(idOf(*create(*root, L"a_b_c", VESK_W_EXISTS, nullptr, true)), idOf(*odd));

  // Search folders: a folder of the other type collides.
  std::wstring name = L"Mail";
  ComPtr<IDbFolder> made;
  std::wstring newName = L"Searching";
  // Installing a maker hands back the one before it, which is put back below so that other tests
  // are not affected.
  const SearchFolderChildMaker previous =
      CDbFolder::installSearchFolderChildMaker([](BasePropsObject& parent) -> ComPtr<CDbFolder> {
        // Makes an unbound child below the parent, as the generic branch of doCreateFolder does;
        // binding stays with the caller.
        ComPtr<vesk::testing::SearchFolderStandIn> folder;
        CDbFolder::doCreate(parent, &folder, otFolder);
        return CDbFolder::implementation(static_cast<IDbFolder*>(folder.get()));
      });
  // "Mail" exists as a generic folder (1) and is asked for as a search folder (2). Open-if-exists
  // must not hand out the wrong type, and it must not create a second folder of that name either.
  EXPECT_EQ(root->createFolder(nullptr, name.data(), 1, 1, made.put()), MAPI_E_COLLISION);
  EXPECT_NE(lastErrorText(*root, MAPI_E_COLLISION).find(L"found, but has conflicting type: requested=2, actual=1"),
            std::wstring::npos);
  CDbFolder::installSearchFolderChildMaker(previous);
  // S_OK and not VESK_W_EXISTS, although open-if-exists is set, because no folder of this name is
  // there yet.
  EXPECT_EQ(root->createFolder(nullptr, newName.data(), 1, 0, made.put()), S_OK) << "nothing was created before";

  // A missing name and a missing output pointer have different codes, and both are refused before
  // a folder is made.
  EXPECT_EQ(root->createFolder(nullptr, nullptr, 0, 0, made.put()), E_INVALIDARG);
  EXPECT_EQ(root->createFolder(nullptr, name.data(), 0, 0, nullptr), E_POINTER);
}

TEST_F(GenericFolderTest, PropertiesReadAndWrittenAsStreams) {
  const ComPtr<IDbFolder> mail = create(*root, L"Mail");
  ASSERT_TRUE(mail);
  ComPtr<IUnknown> opened;
  // Opened with zero flags, that is without asking for write access, which is why the Write
  // further down has to fail.
  ASSERT_EQ(mail->openProperty(kPrDisplayName, IID_IStream, 0, 0, 0, opened.put()), S_OK);
  ComPtr<IStream> stream;
  ASSERT_EQ(opened->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.put())), S_OK);
  // Room for 8 characters, or 16 bytes. The read gives 8 bytes for "Mail", and done / 2 = 4 cuts
  // the string to its real length.
  std::u16string name(8, u'\0');
  ULONG done = 0;
  ASSERT_EQ(stream->Read(name.data(), static_cast<ULONG>(name.size() * 2), &done), S_OK);
  name.resize(done / 2);
  EXPECT_EQ(name, u"Mail");
  EXPECT_TRUE(FAILED(stream->Write(u"x", 2, &done)));

  constexpr ULONG kPrComment = 0x3004001F;
  ComPtr<IStream> comment;
  const std::u16string text = u"Kept by stream";
  // The size is in bytes: 14 characters of two bytes each make 28, without a terminating zero.
  ASSERT_EQ(DataStream::create(StreamStorageKind::Memory, false, false, false, comment.put(), text.data(),
                               static_cast<ULONG>(text.size() * 2)),
            S_OK);
  // The other direction: the property takes its value from a stream and is then read back as
  // ordinary text.
  ASSERT_EQ(mail->setStreamProp(kPrComment, comment.get()), S_OK);
  EXPECT_EQ(textProp(*mail, kPrComment), L"Kept by stream");
}

TEST_F(GenericFolderTest, LocalFoldersNeedOnlyAWritableParent) {
  const Guid limited = testGuid(0x72);
  makeFolder(limited, "Limited");
  // 0x1B is 0x01 + 0x02 + 0x08 + 0x10. The folder is therefore writable while the right to create
  // subfolders is missing, the one case in which the two creation calls differ.
  setRights(limited, 0x1B);  // lookup, read, write, insert: no create right
  const ComPtr<IDbFolder> parent = open(*soft, limited);
  ASSERT_EQ(parent->isReadOnly(), S_FALSE);
  std::wstring name = L"Here";
  ComPtr<IDbFolder> made;
  // The refusal comes from the missing create right, since the line above has shown that the
  // parent is not read-only.
  EXPECT_EQ(parent->createFolder(nullptr, name.data(), 0, 0, made.put()), E_ACCESSDENIED);
  EXPECT_TRUE(hasError(*parent, E_ACCESSDENIED, L"Cannot create folder in read-only folder"));
  EXPECT_EQ(parent->createLocalFolder(nullptr, name.data(), 0, made.put()), S_OK);

  const Guid readable = testGuid(0x73);
  makeFolder(readable, "Readable");
  // Only lookup and read remain, so opening with mode 0x1 fails and mode 0x11 gives a read-only
  // folder. The rights are set before the folder is opened for the first time.
  setRights(readable, 0x3);
  ComPtr<IDbFolder> opened;
  EXPECT_EQ(soft->openFolder(readable, storeId, 0x1, opened.put()), E_ACCESSDENIED);
  ComPtr<IDbMapiProps> object;
  EXPECT_EQ(soft->openObject(readable, storeId, 0x1, object.put()), E_ACCESSDENIED);
  ASSERT_EQ(soft->openFolder(readable, storeId, 0x11, opened.put()), S_OK);
  EXPECT_EQ(opened->isReadOnly(), S_OK);
  // A local folder needs no create right but does need a writable parent.
  EXPECT_EQ(opened->createLocalFolder(nullptr, name.data(), 0, made.put()), E_ACCESSDENIED);
  // The access check comes before the folder is looked up, so it does not matter whether that
  // folder lies below this one.
  EXPECT_EQ(opened->deleteFolder(limited, 0, 0), E_ACCESSDENIED);
  EXPECT_EQ(opened->emptyFolder(0), E_ACCESSDENIED);
  EXPECT_TRUE(hasError(*opened, E_ACCESSDENIED, L"Cannot empty read-only folder"));
  // A move needs a writable source, and a copy needs a writable destination. Both cases give the
  // partial-completion warning where the deletions above gave an error.
  EXPECT_EQ(opened->copyFolder(limited, root.get(), nullptr, 0, 1), MAPI_W_PARTIAL_COMPLETION);
  EXPECT_EQ(root->copyFolder(limited, opened.get(), nullptr, 0, 0), MAPI_W_PARTIAL_COMPLETION);
}

TEST_F(GenericFolderTest, CompleteHierarchyAndCalendarFolder) {
  // Builds four folders: the root at depth 0, Mail and Calendar at depth 1 and Inbox at depth 2.
  const ComPtr<IDbFolder> mail = create(*root, L"Mail");
  const ComPtr<IDbFolder> inbox = create(*mail, L"Inbox");
  const ComPtr<IDbFolder> calendar = create(*root, L"Calendar");
  // The store names the root as its IPM subtree.
  const auto transaction = storeTransaction();
  std::int64_t storeVersion = 0;
  transaction->dbProc_get_object_visible_version(storeId, storeVersion);
  // Written straight to the store's current version as a binary property (type 0x102).
  vesk::testing::writeBinary(*transaction, storeVersion, 0x35E0, 0x102,
                             EntryId::fromComponents(storeId, otFolder, rootId).bytes());
  transaction->commit();
  // Pairs of flags and expected columns per row. 0x1 changes nothing, 0x2 reduces a row to 3
  // columns and 0x4 adds one to the usual 18, with or without 0x1.
  for (const auto& [flags, values] :
       std::vector<std::pair<ULONG, ULONG>>{{0, 18}, {0x1, 18}, {0x2, 3}, {0x4, 19}, {0x5, 19}}) {
    SCOPED_TRACE(flags);
    SRowSet* rows = nullptr;
    ASSERT_EQ(store->getCompleteHierarchy(flags, &rows), S_OK);
    // Frees the row set at the end of each round, also when an assertion below leaves the test
    // early.
    const RowSetHolder held(MapiAlloc::taskMemoryFunctions().freeBuffer, rows);
    ASSERT_EQ(rows->cRows, 4u);
    for (ULONG i = 0; i < rows->cRows; ++i) EXPECT_EQ(rows->aRow[i].cValues, values);
    std::vector<long> depths;
    // The depth is the first column with each of these flag values, which is what lets one check
    // serve them all.
    for (ULONG i = 0; i < rows->cRows; ++i) depths.push_back(rows->aRow[i].lpProps[0].Value.l);
    EXPECT_EQ(depths[0], 0) << "the root first, at depth 0";
    EXPECT_EQ(std::count(depths.begin(), depths.end(), 2), 1) << "the inbox below the mail folder";
  }

  // With no calendar entry stored the lookup has to fail, which shows that the later answers come
  // from the properties set below.
  GUID found{};
  EXPECT_EQ(soft->getCalendarFolderId(storeId, &found), MAPI_E_NOT_FOUND) << "no calendar entry id anywhere";
  // Through the inbox named by the store's "Inbox entryid" property.
  const ULONG inboxTag = DbNamedPropTags::getPropertyTag(NamedPropDefinitions::inboxEntryId, hard.get());
  ASSERT_NE(inboxTag, 0u);
  // Keeps the property id in the upper half of the tag and replaces the type in the lower half
  // with binary, 0x102.
  setEntryIdProp(*store, (inboxTag & 0xFFFF0000) | 0x102, idOf(*inbox));
  // Completes the chain from the store to the inbox and from there to the calendar folder.
  setEntryIdProp(*inbox, kPrIpmAppointmentEntryId, idOf(*calendar));
  ASSERT_EQ(soft->getCalendarFolderId(storeId, &found), S_OK);
  EXPECT_EQ(Guid(found), idOf(*calendar));
  // The root folder's own entry comes first.
  setEntryIdProp(*root, kPrIpmAppointmentEntryId, idOf(*mail));
  ASSERT_EQ(soft->getCalendarFolderId(storeId, &found), S_OK);
  EXPECT_EQ(Guid(found), idOf(*mail));
}

// ---- Copies, moves, deletions and emptying

TEST_F(GenericFolderTest, CopyMoveDeleteAndEmptyWithTheirEvents) {
  // A has one subfolder and B is empty. The subscription comes after these folders are made, so
  // their creation events are not counted.
  const ComPtr<IDbFolder> a = create(*root, L"A");
  const ComPtr<IDbFolder> b = create(*root, L"B");
  const ComPtr<IDbFolder> child = create(*a, L"Child");
  const Guid aId = idOf(*a);
  const Guid bId = idOf(*b);
  const Guid childId = idOf(*child);
  subscribe();

  // The slash shows that copying cleans the name as creation does: the copy is found below as
  // "Copy_1".
  std::wstring copyName = L"Copy/1";
  ASSERT_EQ(root->copyFolder(aId, b.get(), copyName.data(), 1, 0), S_OK);
  EXPECT_EQ(events(dbEvent::copied).size(), 2u) << "the folder and its subfolder";
  ComPtr<IDbFolder> copy;
  std::wstring found = L"Copy_1";
  // Opening by name serves as the proof that the copy exists; a missing one would be created and
  // give S_OK.
  ASSERT_EQ(b->createFolder(nullptr, found.data(), 1, 0, copy.put()), VESK_W_EXISTS);

  // Moving A below its own child would cut both off from the tree.
  EXPECT_EQ(root->copyFolder(aId, child.get(), nullptr, 1, 1), MAPI_E_FOLDER_CYCLE);
  // The id exists nowhere, so the statement reports it as not found.
  EXPECT_EQ(a->copyFolder(testGuid(0x99), b.get(), nullptr, 0, 1), MAPI_E_NOT_FOUND);
  // The move is called on A, the present parent. A moved folder keeps its id, so the event names
  // the same one.
  ASSERT_EQ(a->copyFolder(childId, b.get(), nullptr, 0, 1), S_OK);
  EXPECT_EQ(events(dbEvent::moved), std::vector<Guid>{childId});

  // B now holds the copy and the moved child, and without the flag for subfolders nothing may be
  // deleted.
  EXPECT_EQ(root->deleteFolder(bId, 0, 0), MAPI_E_HAS_FOLDERS);
  // A has lost its subfolder to B, so the message is the only thing left that can block the
  // deletion.
  message(testGuid(0x80), aId);
  EXPECT_EQ(root->deleteFolder(aId, 0, 0), MAPI_E_HAS_MESSAGES);
  // Both flags are set, so nothing can block the deletion and the missing folder is the only
  // reason left.
  EXPECT_EQ(root->deleteFolder(testGuid(0x99), 1, 1), MAPI_E_NOT_FOUND);
  ASSERT_EQ(root->deleteFolder(bId, 1, 1), S_OK);
  const auto deleted = events(dbEvent::deleted);
  // Looks for B among the events and does not compare the whole list, because the folders below B
  // are deleted with it.
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), bId), deleted.end());

  // Counts from here, as the deletion of B has already left events behind.
  const std::size_t before = events(dbEvent::deleted).size();
  ASSERT_EQ(a->emptyFolder(0), S_OK);
  EXPECT_EQ(counts(aId).first, 0);
  EXPECT_EQ(events(dbEvent::deleted).size(), before + 1) << "the message";
  // The same call failed with MAPI_E_HAS_MESSAGES before the folder was emptied.
  ASSERT_EQ(root->deleteFolder(aId, 0, 0), S_OK) << "empty now";

  // A second store with a root of its own gives a destination that is writable but foreign, so the
  // store comparison and not the access check decides.
  ComPtr<IDbMsgStore> second;
  GUID secondId = testGuid(0x90);
  GUID secondRoot = testGuid(0x91);
  ASSERT_EQ(hard->createStore(&secondId, &secondRoot, _StoreTypes{}, L"x@example.com", 0, second.put()), S_OK);
  ComPtr<IDbFolder> foreign;
  ASSERT_EQ(second->openRootFolder(0x1, foreign.put()), S_OK);
  const ComPtr<IDbFolder> c = create(*root, L"C");
  EXPECT_EQ(root->copyFolder(idOf(*c), foreign.get(), nullptr, 0, 0), MAPI_E_INVALID_OBJECT);
}

// ---- Message operations

TEST_F(GenericFolderTest, MessageStatusThroughItsFolderOnly) {
  // Two folders and one message in the first, so that an existing message can be asked for through
  // the wrong folder.
  const ComPtr<IDbFolder> a = create(*root, L"A");
  const ComPtr<IDbFolder> b = create(*root, L"B");
  const Guid m = testGuid(0x80);
  message(m, idOf(*a));
  ULONG status = 0;
  ASSERT_EQ(a->getMessageStatus(m, &status), S_OK);
  // The value the fixture's message helper has stored.
  EXPECT_EQ(status, 0x40u);
  EXPECT_EQ(b->getMessageStatus(m, &status), MAPI_E_NOT_FOUND);
  EXPECT_NE(lastErrorText(*b, MAPI_E_NOT_FOUND).find(L"not found in folder id="), std::wstring::npos);
  EXPECT_EQ(a->getMessageStatus(m, nullptr), E_POINTER);
  ULONG old = 0;
  // Mask 0x41 lets bits 0x40 and 0x01 change. From the old 0x40 the mask leaves 0, and the new 0x3
  // adds only 0x1, so the status becomes 0x1; bit 0x02 lies outside the mask and is dropped.
  ASSERT_EQ(a->setMessageStatus(m, 0x3, 0x41, &old), S_OK);
  EXPECT_EQ(old, 0x40u);
  ASSERT_EQ(a->getMessageStatus(m, &status), S_OK);
  EXPECT_EQ(status, 0x1u);
  // Even with an empty mask, where no bit would change, the message must lie in the folder.
  EXPECT_EQ(b->setMessageStatus(m, 0, 0, &old), MAPI_E_NOT_FOUND);
}

TEST_F(GenericFolderTest, DeleteMessagesWithOneElsewhere) {
  const ComPtr<IDbFolder> a = create(*root, L"A");
  const ComPtr<IDbFolder> b = create(*root, L"B");
  // The message in B stands in the middle of the list, so the test also shows that the work goes
  // on after an id that does not fit.
  GUID ids[] = {testGuid(0x80), testGuid(0x81), testGuid(0x82)};
  message(ids[0], idOf(*a));
  message(ids[1], idOf(*b));
  message(ids[2], idOf(*a));
  // Two messages, both unread, because they were made with flags 0.
  EXPECT_EQ(counts(idOf(*a)), (std::pair<long, long>{2, 2}));
  subscribe();
  // A count without a list is an error, while a list with count 0 is a request to do nothing.
  EXPECT_EQ(a->deleteMessages(3, nullptr, 0, 0), E_INVALIDARG);
  EXPECT_EQ(a->deleteMessages(0, ids, 0, 0), S_OK);
  ASSERT_EQ(a->deleteMessages(3, ids, 0, 0), MAPI_W_PARTIAL_COMPLETION);
  EXPECT_EQ(counts(idOf(*a)), (std::pair<long, long>{0, 0}));
  EXPECT_EQ(counts(idOf(*b)), (std::pair<long, long>{1, 1}));
  const auto tasks = indexing->tasks();
  // One task for each message really deleted, in the order of the list; the one in B causes none.
  ASSERT_EQ(tasks.size(), 2u) << "only the deleted messages leave the index";
  EXPECT_EQ(tasks[0].objectId, Guid(ids[0]));
  EXPECT_EQ(tasks[1].objectId, Guid(ids[2]));
  ULONG status = 0;
  EXPECT_EQ(b->getMessageStatus(ids[1], &status), S_OK) << "the other folder's message stays";
}

TEST_F(GenericFolderTest, CopyAndMoveMessages) {
  const ComPtr<IDbFolder> a = create(*root, L"A");
  const ComPtr<IDbFolder> b = create(*root, L"B");
  GUID ids[] = {testGuid(0x80), testGuid(0x81)};
  message(ids[0], idOf(*a));
  message(ids[1], idOf(*a));
  subscribe();

  // Preset to a recognisable value, so that the checks below can tell whether the call wrote to
  // it.
  GUID newId = testGuid(0xEE);
  ASSERT_EQ(a->copyMessage(ids[0], b.get(), &newId), S_OK);
  EXPECT_NE(Guid(newId), testGuid(0xEE));
  EXPECT_NE(Guid(newId), Guid(ids[0]));
  EXPECT_EQ(counts(idOf(*b)).first, 1);
  GUID untouched = testGuid(0xEE);
  // No message has this id, so nothing is copied and the output keeps its preset value.
  EXPECT_EQ(b->copyMessage(testGuid(0x99), a.get(), &untouched), MAPI_W_PARTIAL_COMPLETION);
  EXPECT_EQ(Guid(untouched), testGuid(0xEE)) << "no copy, no new id";

  ASSERT_EQ(a->copyMessages(2, ids, b.get(), 1), S_OK);
  EXPECT_EQ(counts(idOf(*a)).first, 0);
  // One copy from before and two messages moved now make three.
  EXPECT_EQ(counts(idOf(*b)).first, 3);
  EXPECT_EQ(events(dbEvent::moved).size(), 2u);
  const auto tasks = indexing->tasks();
  // One task for the copy and two for the moves. The failed copy in between must leave no trace.
  ASSERT_EQ(tasks.size(), 3u) << "the copy, then the two moves; nothing for the missing message";
  EXPECT_EQ(tasks[0].operation, FTSIndexingTask::copyOrMove);

  EXPECT_EQ(a->copyMessages(1, ids, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(a->copyMessages(1, nullptr, b.get(), 0), E_INVALIDARG);

  // Into another store: nothing is copied.
  ComPtr<IDbMsgStore> second;
  GUID secondId = testGuid(0x90);
  GUID secondRoot = testGuid(0x91);
  ASSERT_EQ(hard->createStore(&secondId, &secondRoot, _StoreTypes{}, L"x@example.com", 0, second.put()), S_OK);
  ComPtr<IDbFolder> foreign;
  ASSERT_EQ(second->openRootFolder(0x1, foreign.put()), S_OK);
  // The messages do lie in B, so only the foreign destination can be the reason for the warning.
  // The count after it shows that B lost nothing.
  EXPECT_EQ(b->copyMessages(2, ids, foreign.get(), 0), MAPI_W_PARTIAL_COMPLETION);
  EXPECT_EQ(counts(idOf(*b)).first, 3);

  // Out of a read-only folder: a move is refused with the recorded text, a copy works.
  const ComPtr<IDbFolder> readOnlyB = open(*soft, idOf(*b), 0);
  ASSERT_EQ(readOnlyB->isReadOnly(), S_OK);
  // The first message now lies in B. The same call is made as a move and then as a copy, and only
  // the move would have to change the read-only source.
  EXPECT_EQ(readOnlyB->copyMessages(1, ids, a.get(), 1), MAPI_W_PARTIAL_COMPLETION);
  EXPECT_EQ(lastErrorText(*readOnlyB, MAPI_W_PARTIAL_COMPLETION),
            L"CopyMessages: Cannot move messages from read-only folder.");
  EXPECT_EQ(readOnlyB->copyMessages(1, ids, a.get(), 0), S_OK);
  EXPECT_EQ(counts(idOf(*a)).first, 1);
  EXPECT_EQ(a->copyMessages(1, ids, readOnlyB.get(), 0), MAPI_W_PARTIAL_COMPLETION);
}

TEST_F(GenericFolderTest, ReadFlagsForAllAndForAListWithReports) {
  // Puts a test object in the place of the message class, so that the folder can open messages for
  // their reports; the scope ends with the test.
  const ScopedObjectMaker messages(ObjectKind::message, [](const ObjectMakeRequest& request) {
    ComPtr<ComObject<vesk::testing::ReportedMessage>> made;
    EXPECT_EQ(ComObject<vesk::testing::ReportedMessage>::create(made), S_OK);
    // The id is copied from the requested row, so that a recorded report can be matched with its
    // message.
    made->id = request.row.object.id;
    return ComPtr<IDbMapiProps>(static_cast<IDbMapiProps*>(made.get()));
  });
  const ComPtr<IDbFolder> a = create(*root, L"A");
  const Guid folder = idOf(*a);
  GUID ids[] = {testGuid(0x80), testGuid(0x81), testGuid(0x82)};
  // The first and the third message have a pending report and the second has none, so the reports
  // show which messages were handled.
  message(ids[0], folder, 0x100);  // a read report is pending
  message(ids[1], folder);
  message(ids[2], folder, 0x100);
  EXPECT_EQ(counts(folder).second, 3);

  // A list with count 0 and a count without a list are both refused. Only null together with 0
  // means the whole folder.
  EXPECT_EQ(a->setReadFlags(0, ids, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(a->setReadFlags(2, nullptr, 0, nullptr), E_INVALIDARG);
  vesk::testing::RecordingReportSender sender;
  // Starts at the second element, so only the message without a pending report is marked as read
  // and the unread count goes from 3 to 2.
  ASSERT_EQ(a->setReadFlags(1, ids + 1, 0, &sender), S_OK);
  EXPECT_EQ(counts(folder).second, 2);
  EXPECT_TRUE(sender.reports.empty()) << "no report was pending";
  // 0x0A is 0x02 + 0x08, so the call acts like one with flags 0 on the whole folder. The two
  // messages with a pending report are still unread and report now.
  ASSERT_EQ(a->setReadFlags(0, nullptr, 0x0A, &sender), S_OK) << "bits 0x02 and 0x08 are ignored";
  EXPECT_EQ(counts(folder).second, 0);
  EXPECT_EQ(sender.reports, (std::vector<std::pair<Guid, bool>>{{Guid(ids[0]), false}, {Guid(ids[2]), false}}));
  // 0x04 takes the read mark away again, so the three messages count as unread.
  ASSERT_EQ(a->setReadFlags(0, nullptr, 0x04, nullptr), S_OK);
  EXPECT_EQ(counts(folder).second, 3);
  GUID missing = testGuid(0x99);
  EXPECT_EQ(a->setReadFlags(1, &missing, 0, nullptr), MAPI_W_PARTIAL_COMPLETION);
  const ComPtr<IDbFolder> again = open(*soft, folder, 0);
  // Read flags must not change the number of messages, not even after the call with a missing id.
  EXPECT_EQ(longProp(*again, kPrContentCount), 3);
}

TEST_F(GenericFolderTest, ALockConflictResumesAtTheFailingMessage) {
  const ComPtr<IDbFolder> a = create(*root, L"A");
  GUID ids[] = {testGuid(0x80), testGuid(0x81), testGuid(0x82)};
  for (const GUID& id : ids) message(id, idOf(*a));
  subscribe();
  // The second message's row is held by another writer for a moment.
  auto locker = storeTransaction();
  std::int64_t version = 0;
  locker->dbProc_get_object_visible_version(ids[1], version);
  sqlClientUtils::bindAndExecute(locker->prepare("update object set is_visible = is_visible where object_version = ?"),
                                 version);
  // Ends the lock from a second thread while deleteMessages is waiting on this one. The
  // transaction is not touched here again after the thread has started.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    locker->rollback();
  });
  // Measured from after the start of the thread, so the wait can be a little shorter than 200 ms;
  // the check asks for 150.
  const auto started = std::chrono::steady_clock::now();
  const HRESULT hr = a->deleteMessages(3, ids, 0, 0);
  const auto waited = std::chrono::steady_clock::now() - started;
  // A std::thread that is still joinable must not be destroyed, so it is joined before the checks.
  release.join();
  EXPECT_GE(waited, std::chrono::milliseconds(150)) << "the second message waited for the other writer";
  EXPECT_EQ(hr, S_OK);
  // The order is not under test, so the ids are sorted. The comparison is exact: had the first
  // message been announced again after the conflict, there would be four entries.
  auto deleted = events(dbEvent::deleted);
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<Guid>{Guid(ids[0]), Guid(ids[1]), Guid(ids[2])})) << "each once";
  // The index tasks must not be doubled by the repeated work either.
  EXPECT_EQ(indexing->tasks().size(), 3u);
  EXPECT_EQ(counts(idOf(*a)).first, 0);
}

// ---- Tables

TEST_F(GenericFolderTest, TablesGetTheirKindStrategyAndColumns) {
  ComPtr<IDbTable> tables[3];
  ASSERT_EQ(root->getContentsTable(0, tables[0].put()), S_OK);
  // A flag other than 0 and 1 still means the associated contents.
  ASSERT_EQ(root->getContentsTable(7, tables[1].put()), S_OK);
  // The hierarchy table ignores its flags, so an arbitrary value must change nothing.
  ASSERT_EQ(root->getHierarchyTable(0x12345, tables[2].put()), S_OK);
  // In the order of the tables above: kind 2 for contents, 3 for associated contents and 1 for the
  // hierarchy.
  const struct {
    int kind;
    const SPropTagArray* columns;
  } expected[] = {{2, CDbGenericFolder::contentsColumns()},
                  {3, CDbGenericFolder::associatedContentsColumns()},
                  {1, CDbGenericFolder::hierarchyColumns()}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The interface does not show the strategy, so the test goes through the implementing object
    // and its data source.
    const ComPtr<CDbTable> table = CDbTable::implementation(tables[i].get());
    ASSERT_TRUE(table);
    EXPECT_EQ(table->getTableKind(), expected[i].kind);
    // A dynamic cast turns a wrong source class into a null pointer, which the next line reports.
    auto* source = dynamic_cast<DbTableDataSource*>(&table->dataSource());
    ASSERT_NE(source, nullptr);
    const auto* strategy = dynamic_cast<const CDbGenericTableStrategy*>(source->accessor().getStrategy().get());
    ASSERT_NE(strategy, nullptr);
    EXPECT_EQ(strategy->getKind(), strategyKind::generic);
    EXPECT_EQ(strategy->getObjectType(), expected[i].kind);
    EXPECT_EQ(strategy->getFolderId().id, rootId);
    EXPECT_EQ(strategy->getStoreId().id, storeId);
    SPropTagArray* columns = nullptr;
    ASSERT_EQ(tables[i]->queryColumns(1, &columns), S_OK);
    // Compares the tags together with their order and number.
    EXPECT_EQ(std::vector<ULONG>(columns->aulPropTag, columns->aulPropTag + columns->cValues),
              std::vector<ULONG>(expected[i].columns->aulPropTag,
                                 expected[i].columns->aulPropTag + expected[i].columns->cValues));
    // The column list belongs to the caller and is given back through the same allocator.
    MapiAlloc::taskMemoryFunctions().freeBuffer(columns);
    GUID owner{};
    ASSERT_EQ(tables[i]->getOwnerId(&owner), S_OK);
    EXPECT_EQ(Guid(owner), rootId);
  }
  // Spelled out as numbers because the loop takes its expectation from the same arrays and would
  // not notice a tag added or lost there.
  EXPECT_EQ(CDbGenericFolder::contentsColumns()->cValues, 28u);
  EXPECT_EQ(CDbGenericFolder::associatedContentsColumns()->cValues, 59u);
  EXPECT_EQ(CDbGenericFolder::hierarchyColumns()->cValues, 23u);
}

}  // namespace

namespace {

// X holds Y and Z, and Z holds a message. The test does not fix which folders go when messages may
// not be deleted; it demands that the events agree with what is gone.
TEST_F(GenericFolderTest, EveryCommittedFolderDeletionIsAnnounced) {
  const ComPtr<IDbFolder> x = create(*root, L"X");
  const ComPtr<IDbFolder> y = create(*x, L"Y");
  const ComPtr<IDbFolder> z = create(*x, L"Z");
  message(testGuid(0x80), idOf(*z));
  subscribe();
  EXPECT_EQ(root->deleteFolder(idOf(*x), 0, 0), MAPI_E_HAS_FOLDERS);
  // A refused deletion changes nothing, so it must not send an event.
  EXPECT_TRUE(events(dbEvent::deleted).empty());
  EXPECT_EQ(root->deleteFolder(idOf(*x), 1, 0), S_OK);
  const auto deleted = events(dbEvent::deleted);
  for (const Guid& id : {idOf(*x), idOf(*y), idOf(*z)}) {
    SCOPED_TRACE(id.toString());
    ComPtr<IDbFolder> opened;
    // Opening the folder tells whether it still exists in the database, independently of the
    // events.
    const bool gone = soft->openFolder(id, storeId, 0, opened.put()) == MAPI_E_NOT_FOUND;
    // Compares two truths, so it fails for a deletion without an event as well as for an event
    // without a deletion.
    EXPECT_EQ(gone, std::find(deleted.begin(), deleted.end(), id) != deleted.end())
        << "a committed deletion is announced, and only that";
  }
  EXPECT_EQ(z->emptyFolder(0), S_OK);
  // Nothing is left to delete the second time, and that is a success.
  EXPECT_EQ(z->emptyFolder(0), S_OK) << "an empty folder";
}

TEST_F(GenericFolderTest, NewMessagesComeFromTheMessageClass) {
  const ComPtr<IDbFolder> a = create(*root, L"A");
  ComPtr<IDbMessage> made;
  GUID id = testGuid(0x80);
  // An empty maker stands for a program without a message class. The former one is kept and put
  // back at the end of the test.
  const NewMessageMaker previous = CDbFolder::installNewMessageMaker({});
  EXPECT_EQ(a->createMessage(&id, 0, 0, made.put()), E_NOTIMPL) << "no message class";
  std::vector<NewMessageRequest> requests;
  // Captured by reference, so that the test can change the maker's answer later without installing
  // it again.
  HRESULT answer = S_OK;
  CDbFolder::installNewMessageMaker([&](const NewMessageRequest& request, ComPtr<IUnknown>& message) {
    requests.push_back(request);
    ComPtr<ComObject<vesk::testing::ReportedMessage>> object;
    EXPECT_EQ(ComObject<vesk::testing::ReportedMessage>::create(object), S_OK);
    object->id = request.id;
    message = ComPtr<IUnknown>(static_cast<IDbMapiProps*>(object.get()));
    return answer;
  });
  // Flags 0x3 set both createEvent and useCreationTransaction in the request.
  ASSERT_EQ(a->createMessage(&id, 0, 0x3, made.put()), S_OK);
  ASSERT_TRUE(made);
  // No id, the associated flag and flags 0: the request must have a generated id, the other type
  // code and no creation event.
  ASSERT_EQ(a->createMessage(nullptr, 1, 0, made.put()), S_OK);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].id, Guid(id));
  EXPECT_EQ(requests[0].typeCode, otMessage);
  EXPECT_TRUE(requests[0].createEvent);
  EXPECT_TRUE(requests[0].useCreationTransaction);
  EXPECT_EQ(requests[0].folderId, idOf(*a));
  EXPECT_EQ(requests[1].typeCode, otAssociatedMessage);
  EXPECT_TRUE(requests[1].id.isSet()) << "a new id";
  EXPECT_FALSE(requests[1].createEvent);
  // The maker now fails after having made an object; the folder has to pass the code on and record
  // a text of its own.
  answer = MAPI_E_COLLISION;
  EXPECT_EQ(a->createMessage(&id, 0, 0, made.put()), MAPI_E_COLLISION);
  EXPECT_TRUE(hasError(*a, MAPI_E_COLLISION, L"Collision when creating new message: folderId="));
  EXPECT_EQ(a->createMessage(&id, 0, 0, nullptr), E_POINTER);

  // Mode 0 gives the same folder read-only, and the refusal is recorded on that object, not on the
  // writable one.
  const ComPtr<IDbFolder> readOnly = open(*soft, idOf(*a), 0);
  EXPECT_EQ(readOnly->createMessage(&id, 0, 0, made.put()), E_ACCESSDENIED);
  EXPECT_TRUE(hasError(*readOnly, E_ACCESSDENIED, L"Cannot create message in read-only folder"));
  CDbFolder::installNewMessageMaker(previous);
}

// ---- The thread hop of every entry point

class ProbedFolder : public vesk::testing::MapiPropsHopProbe<CDbGenericFolder> {
 protected:
  // These overrides replace the work with a note of the name. The public methods stay those of the
  // real class, so the way from the call to the AS_ method is what gets tested. Arguments are not
  // touched, which is why the calls below can pass null.
  HRESULT AS_getContentsTable(int, IDbTable**) override { return probe.ran("getContentsTable"); }
  HRESULT AS_getHierarchyTable(int, IDbTable**) override { return probe.ran("getHierarchyTable"); }
  HRESULT AS_createFolder(GUID*, wchar_t*, int, int, IDbFolder**) override { return probe.ran("createFolder"); }
  HRESULT AS_createLocalFolder(GUID*, wchar_t*, int, IDbFolder**) override { return probe.ran("createLocalFolder"); }
  HRESULT AS_copyFolder(GUID, IDbFolder*, wchar_t*, int, int) override { return probe.ran("copyFolder"); }
  HRESULT AS_deleteFolder(GUID, int, int) override { return probe.ran("deleteFolder"); }
  HRESULT AS_emptyFolder(int) override { return probe.ran("emptyFolder"); }
  HRESULT AS_deleteMessages(ULONG, GUID*, int, int) override { return probe.ran("deleteMessages"); }
  HRESULT AS_createMessage(GUID*, int, ULONG, IDbMessage**) override { return probe.ran("createMessage"); }
  HRESULT AS_copyMessages(ULONG, GUID*, IDbFolder*, int) override { return probe.ran("copyMessages"); }
  HRESULT AS_copyMessage(GUID, IDbFolder*, GUID*) override { return probe.ran("copyMessage"); }
  HRESULT AS_getMessageStatus(GUID, ULONG*) override { return probe.ran("getMessageStatus"); }
  HRESULT AS_setMessageStatus(GUID, ULONG, ULONG, ULONG*) override { return probe.ran("setMessageStatus"); }
  HRESULT AS_setReadFlags(ULONG, GUID*, ULONG, IDbReportSender*) override { return probe.ran("setReadFlags"); }
  HRESULT AS_setSearchCriteria(_SRestrictionEx*, ULONG, GUID*, ULONG) override {
    return probe.ran("setSearchCriteria");
  }
  HRESULT AS_getSearchCriteria(_SRestrictionEx**, ULONG*, GUID**, ULONG*) override {
    return probe.ran("getSearchCriteria");
  }
};

TEST(GenericFolderHopTest, EveryEntryPointRunsOnAProgramThread) {
  // The property object's stream convertor is a COM object.
  const vesk::testing::ComApartment apartment;
  ComPtr<ComObject<ProbedFolder>> folder;
  ASSERT_EQ(ComObject<ProbedFolder>::create(folder), S_OK);
  // Starts with the entry points that the property base provides; those of the folder are added
  // behind them.
  auto table = vesk::testing::mapiPropsEntryPoints<ProbedFolder>();
  // Each name must match the one its override passes to probe.ran, since that name is how a call
  // is recognised. A new entry point needs both an override above and a line here.
  table.insert(
      table.end(),
      {
          {"getContentsTable", [](ProbedFolder& f) { return f.getContentsTable(0, nullptr); }},
          {"getHierarchyTable", [](ProbedFolder& f) { return f.getHierarchyTable(0, nullptr); }},
          {"createFolder", [](ProbedFolder& f) { return f.createFolder(nullptr, nullptr, 0, 0, nullptr); }},
          {"createLocalFolder", [](ProbedFolder& f) { return f.createLocalFolder(nullptr, nullptr, 0, nullptr); }},
          {"copyFolder", [](ProbedFolder& f) { return f.copyFolder(GUID{}, nullptr, nullptr, 0, 0); }},
          {"deleteFolder", [](ProbedFolder& f) { return f.deleteFolder(GUID{}, 0, 0); }},
          {"emptyFolder", [](ProbedFolder& f) { return f.emptyFolder(0); }},
          {"deleteMessages", [](ProbedFolder& f) { return f.deleteMessages(0, nullptr, 0, 0); }},
          {"createMessage", [](ProbedFolder& f) { return f.createMessage(nullptr, 0, 0, nullptr); }},
          {"copyMessages", [](ProbedFolder& f) { return f.copyMessages(0, nullptr, nullptr, 0); }},
          {"copyMessage", [](ProbedFolder& f) { return f.copyMessage(GUID{}, nullptr, nullptr); }},
          {"getMessageStatus", [](ProbedFolder& f) { return f.getMessageStatus(GUID{}, nullptr); }},
          {"setMessageStatus", [](ProbedFolder& f) { return f.setMessageStatus(GUID{}, 0, 0, nullptr); }},
          {"setReadFlags", [](ProbedFolder& f) { return f.setReadFlags(0, nullptr, 0, nullptr); }},
          {"setSearchCriteria", [](ProbedFolder& f) { return f.setSearchCriteria(nullptr, 0, nullptr, 0); }},
          {"getSearchCriteria",
           [](ProbedFolder& f) { return f.getSearchCriteria(nullptr, nullptr, nullptr, nullptr); }},
      });
  // Calls each entry of the table on the folder and uses the probe to check that its work ran
  // after the change of thread.
  vesk::testing::expectEveryEntryPointHops<ProbedFolder>(*folder, folder->probe, table);
}

}  // namespace
