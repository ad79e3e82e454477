// The property operations over the fixture's folder and store opened as property objects
// on a client and a synchronizator connection of a real connection group: the lists
// from the cache and from the database, reads of all and of chosen properties, writes
// and deletes with their problems, the changed lists, the events of client writes, a
// lock conflict tried again, and the refusals of bad input.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/ObjectTypes.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/props/StoreProps.h"
#include "dbserver/props/testing/PropsObjectTesting.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"

namespace {

using namespace vesk::testing;

constexpr ULONG kComment = 0x3004001F;            // PR_COMMENT_W, not on a new folder
constexpr ULONG kOther = 0x6701001F;              // another property a new folder lacks
constexpr ULONG kDisplayName = 0x3001001F;        // PR_DISPLAY_NAME_W
constexpr ULONG kEntryId = 0x0FFF0102;            // computed, listed
constexpr ULONG kObjectType = 0x0FFE0003;         // computed, listed
constexpr ULONG kIsIpmSubtree = 0xAF13000B;       // computed, not listed
constexpr ULONG kHierarchy = 0x360E000D;          // object-valued
constexpr ULONG kHierarchyAsBinary = 0x360E0102;  // the object-valued id with another type
constexpr ULONG kFolderType = 0x36010003;         // own store, not handled by the folder
constexpr ULONG kNotFound = 0x6702001F;

// Restores the process's cache switch.
class CacheSwitch {
 public:
  // The old setting is saved in the initializer list, which runs before the body overwrites it.
  // The switch belongs to the whole process, so the destructor has to put it back even when a
  // failed assertion leaves the test early.
  explicit CacheSwitch(bool disabled) : previous_(DbCache::isCacheDisabled()) { DbCache::setCacheDisabled(disabled); }
  ~CacheSwitch() { DbCache::setCacheDisabled(previous_); }
  CacheSwitch(const CacheSwitch&) = delete;
  CacheSwitch& operator=(const CacheSwitch&) = delete;

 private:
  bool previous_;
};

class PropertyOperationsTest : public PropsObjectFixture {
 protected:
  // The helpers that return a value use EXPECT, because a fatal googletest assertion can only
  // stand in a function that returns void. After a failed call the test goes on with whatever the
  // holder contains.
  std::vector<ULONG> propList(BasePropsObject& object) {
    MapiBufferHolder<SPropTagArray> list(taskFree());
    EXPECT_EQ(object.getPropList(list.out()), S_OK);
    return tagsOf(list.get());
  }

  // The changed and deleted lists as the synchronizator reads them.
  std::pair<std::vector<ULONG>, std::vector<ULONG>> changedLists(BasePropsObject& object) {
    MapiBufferHolder<SPropTagArray> changed(taskFree());
    MapiBufferHolder<SPropTagArray> deleted(taskFree());
    EXPECT_EQ(object.getChangedPropList(changed.out(), deleted.out()), S_OK);
    return {tagsOf(changed.get()), tagsOf(deleted.get())};
  }

  std::vector<PropProblem> write(BasePropsObject& object, ValueArray& values, bool synchronizing = false,
                                 HRESULT expected = S_OK) {
    // The pointer must start as null. setProps leaves it untouched when there are no problems, so
    // an uninitialized one would reach problemsOf as garbage.
    SPropProblemArray* problems = nullptr;
    EXPECT_EQ(object.setProps(values.get(), &problems, synchronizing), expected);
    return problemsOf(problems);
  }

  std::vector<PropProblem> remove(BasePropsObject& object, const TagArray& tags, bool synchronizing = false) {
    SPropProblemArray* problems = nullptr;
    // S_OK is expected even when some tags could not be deleted. Such failures show only in the
    // returned problems, so a caller has to look at that vector and not just at the result code.
    EXPECT_EQ(object.deleteProps(tags.get(), &problems, synchronizing), S_OK);
    return problemsOf(problems);
  }

  static bool contains(const std::vector<ULONG>& tags, ULONG tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  }
};

TEST_F(PropertyOperationsTest, TheListHoldsListedComputedObjectValuedAndStoredTagsAlikeFromCacheAndDatabase) {
  const auto folder = openFolder(true, folderId);
  ASSERT_TRUE(folder);
  ValueArray values;
  ASSERT_TRUE(write(*folder, values.text(kComment, u"note")).empty());

  const std::vector<ULONG> cached = propList(*folder);
  // Sorting puts equal tags next to each other, so the adjacent_find check that follows proves
  // that no tag appears twice anywhere in the list.
  EXPECT_TRUE(std::is_sorted(cached.begin(), cached.end()));
  EXPECT_EQ(std::adjacent_find(cached.begin(), cached.end()), cached.end());
  for (const ULONG tag : {kEntryId, kObjectType, kHierarchy, kDisplayName, kComment})
    EXPECT_TRUE(contains(cached, tag)) << std::hex << tag;
  EXPECT_FALSE(contains(cached, kIsIpmSubtree));

  {
    // The cache is turned off before the second folder object is opened, and the guard's block
    // ends before the remaining reads, which run with the earlier setting again.
    const CacheSwitch off(true);
    const auto uncached = openFolder(true, folderId);
    // Comparing the vectors checks the order as well as the content, so the database path has to
    // return the same ascending list as the cache path.
    EXPECT_EQ(propList(*uncached), cached);
  }

  // All properties: every listed tag has a value, and the call succeeds although some
  // values are errors.
  MapiArrayHolder<_SPropValueArray> all(taskFree());
  EXPECT_EQ(folder->getProps(nullptr, all.out()), S_OK);
  ASSERT_TRUE(all);
  // The count is only bounded from below, so a result with more values than the list has tags is
  // accepted too.
  EXPECT_GE(all->count, cached.size());
  const SPropValue* comment = findValue(all.get(), kComment);
  ASSERT_NE(comment, nullptr);
  EXPECT_EQ(std::u16string(comment->Value.lpszW), u"note");

  // Chosen properties: a hidden computed tag is still read, an absent one is an error.
  MapiArrayHolder<_SPropValueArray> chosen(taskFree());
  const TagArray tags{kIsIpmSubtree, kNotFound, kHierarchy};
  // One missing tag turns the result into a warning, not a failure: the array is still returned
  // with one entry per requested tag, in the order of the request.
  EXPECT_EQ(folder->getProps(tags.get(), chosen.out()), MAPI_W_ERRORS_RETURNED);
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->count, 3U);
  EXPECT_EQ(chosen->props[0].ulPropTag, kIsIpmSubtree);
  // An entry that could not be read keeps its property id and changes its type to PT_ERROR, so
  // 0x6702001F comes back as 0x6702000A with the error code in Value.err.
  EXPECT_EQ(chosen->props[1].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(kNotFound)));
  EXPECT_EQ(chosen->props[1].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(chosen->props[2].ulPropTag, kHierarchy);

  const auto store = openStore(false);
  const std::vector<ULONG> storeList = propList(*store);
  EXPECT_TRUE(contains(storeList, kObjectType));
  EXPECT_FALSE(contains(storeList, 0xAF120003));  // not listed on the store
}

TEST_F(PropertyOperationsTest, WritesAndDeletesReportTheirProblemsAndKeepTheOtherValues) {
  const auto folder = openFolder(true, folderId);
  ASSERT_TRUE(folder);
  const std::int64_t version = folder->getObjectIdRef().version;
  ValueArray values;
  // The two refused values stand between two good ones. Problems carry the position in this array,
  // here 1 and 2, and the value at position 3 shows that writing goes on after a refusal.
  values.text(kComment, u"kept").binary(kHierarchyAsBinary, "xy").number(kFolderType, 2).text(kOther, u"other");
  // 0x360E0102 is refused although the object-valued tag is 0x360E000D: both have the id 0x360E,
  // and the type does not matter. The problem reports the tag as the caller passed it.
  EXPECT_EQ(write(*folder, values),
            (std::vector<PropProblem>{{1, kHierarchyAsBinary, MAPI_E_COMPUTED}, {2, kFolderType, MAPI_E_COMPUTED}}));
  EXPECT_EQ(storedCount(version, kComment), 1);
  EXPECT_EQ(storedCount(version, kOther), 1);
  std::u16string text;
  readOne(*folder, kComment, &text);
  EXPECT_EQ(text, u"kept");

  // Without problems the problem pointer is left as it was.
  SPropProblemArray sentinel{};
  // The pointer starts at a local object, not at null, so that a pointer left alone can be told
  // from one that was set to null.
  SPropProblemArray* problems = &sentinel;
  ValueArray again;
  EXPECT_EQ(folder->setProps(again.text(kComment, u"again").get(), &problems, false), S_OK);
  EXPECT_EQ(problems, &sentinel);

  // The object-valued tag gives E_ACCESSDENIED on a delete, where a write gives MAPI_E_COMPUTED.
  // kOther at position 2 has no problem entry and is really gone, as the next two checks show.
  EXPECT_EQ(remove(*folder, TagArray{kNotFound, kHierarchy, kOther}),
            (std::vector<PropProblem>{{0, kNotFound, MAPI_E_NOT_FOUND}, {1, kHierarchy, E_ACCESSDENIED}}));
  EXPECT_EQ(readOne(*folder, kOther).ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(kOther)));
  EXPECT_FALSE(contains(propList(*folder), kOther));
  // A caller that does not want the problems may pass null for them, at least when the delete has
  // none to report.
  EXPECT_EQ(folder->deleteProps(TagArray{kComment}.get(), nullptr, false), S_OK);
}

TEST_F(PropertyOperationsTest, ClientChangesAreListedForTheSynchronizatorUntilItClearsThem) {
  const auto client = openFolder(true, folderId);
  // Both objects stand for the same folder, one on each kind of connection, so what the client
  // changes can be read back through the synchronizator's object.
  const auto hard = openFolder(false, folderId);
  ASSERT_TRUE(client && hard);
  ValueArray values;
  ASSERT_TRUE(write(*client, values.text(kComment, u"changed").text(kOther, u"gone")).empty());
  // kOther is written and then deleted, so it must end up in the deleted list alone. A tag is not
  // reported as changed and deleted at once.
  ASSERT_TRUE(remove(*client, TagArray{kOther}).empty());

  auto [changed, deleted] = changedLists(*hard);
  EXPECT_TRUE(contains(changed, kComment));
  EXPECT_FALSE(contains(changed, kOther));
  EXPECT_EQ(deleted, std::vector<ULONG>{kOther});
  {
    const CacheSwitch off(true);
    const auto uncached = openFolder(false, folderId);
    // The pair holds the lists just read with the cache setting as it was, so this compares both
    // lists of the two read paths in one step.
    EXPECT_EQ(changedLists(*uncached), std::make_pair(changed, deleted));
  }
  // Only the existence is checked when no list is asked for.
  EXPECT_EQ(hard->getChangedPropList(nullptr, nullptr), S_OK);

  // The synchronizator's own writes are not marks of the client.
  ValueArray own;
  // Despite its name, kNotFound is given a value here. It is a tag the client has not touched, so
  // finding it among the changed tags could only come from this write.
  ASSERT_TRUE(write(*hard, own.text(kNotFound, u"server"), true).empty());
  EXPECT_FALSE(contains(changedLists(*hard).first, kNotFound));

  EXPECT_EQ(hard->clearChangedPropList(0, 0, 1), S_OK);
  // The tie assigns to the variables bound above, so from here on changed and deleted hold the
  // lists as they are after the clearing.
  std::tie(changed, deleted) = changedLists(*hard);
  EXPECT_FALSE(contains(changed, kComment));
  EXPECT_TRUE(deleted.empty());
  // Clearing takes away only the mark: the comment itself is still a property of the folder.
  EXPECT_TRUE(contains(propList(*hard), kComment));

  // Neither list is open to a client.
  SPropTagArray* list = nullptr;
  // Asking for just one of the lists is enough to be refused, and the output pointer stays null.
  EXPECT_EQ(client->getChangedPropList(&list, nullptr), E_ACCESSDENIED);
  EXPECT_EQ(list, nullptr);
  EXPECT_NE(lastError(*client, E_ACCESSDENIED).find(L"getChangedPropList cannot be used in client connections"),
            std::wstring::npos);
  EXPECT_EQ(client->clearChangedPropList(0, 0, 1), E_ACCESSDENIED);
  EXPECT_NE(lastError(*client, E_ACCESSDENIED).find(L"clearChangedPropList cannot be used in client connections"),
            std::wstring::npos);
}

TEST_F(PropertyOperationsTest, OnlyClientWritesThatChangedSomethingSendTheModifiedEvent) {
  ComPtr<IDbNotificationEngine> engine;
  ASSERT_EQ(group->getNotificationEngine(engine.put()), S_OK);
  ComPtr<ComObject<RecordingAdviseSink>> sink;
  ASSERT_EQ(ComObject<RecordingAdviseSink>::create(sink), S_OK);
  unsigned long long cookie = 0;
  // The subscription is on the store's key, yet it also receives the folder's event, which is why
  // one sink can observe both writes and their order.
  ASSERT_EQ(engine->subscribe(notificationKey(otStore, storeId).c_str(), 0xFFFFFFFF, sink.get(), 1, &cookie), S_OK);

  const auto client = openFolder(true, folderId);
  const auto hard = openFolder(false, folderId);
  const auto store = openStore(true);
  // Each write gets its own array because the builder adds to the values it already holds; a
  // shared one would send the earlier values again.
  ValueArray synchronized, refused, marker, changed, deleted;
  ASSERT_TRUE(write(*hard, synchronized.text(kComment, u"sync"), true).empty());
  EXPECT_TRUE(remove(*hard, TagArray{kComment}, true).empty());
  // The only value is refused, so the call succeeds with one problem and changes nothing. The
  // delete of an absent tag below is the same case for deletes.
  EXPECT_EQ(write(*client, refused.number(kFolderType, 3)).size(), 1U);
  EXPECT_EQ(remove(*client, TagArray{kNotFound}).size(), 1U);
  // The store's event comes first unless one of the writes above sent one.
  ASSERT_TRUE(write(*store, marker.text(kComment, u"marker")).empty());
  // Waiting for the store's event before writing the folder keeps the two events apart, so each is
  // expected as a call of its own with a single record.
  ASSERT_TRUE(sink->waitForCalls(1));
  ASSERT_TRUE(write(*client, changed.text(kComment, u"client")).empty());
  ASSERT_TRUE(sink->waitForCalls(2));

  const auto calls = sink->calls();
  // Four operations that must stay silent came before the marker. An event from one of them would
  // add a call or put a folder record in the first place.
  ASSERT_EQ(calls.size(), 2U);
  ASSERT_EQ(calls[0].records.size(), 1U);
  EXPECT_EQ(calls[0].records[0].objType, static_cast<ULONG>(MAPI_STORE));
  ASSERT_EQ(calls[1].records.size(), 1U);
  EXPECT_EQ(calls[1].records[0].objType, static_cast<ULONG>(MAPI_FOLDER));
  EXPECT_EQ(calls[1].records[0].eventType, static_cast<ULONG>(dbEvent::modified));
  EXPECT_EQ(engine->unsubscribe(cookie), S_OK);
}

TEST_F(PropertyOperationsTest, ALockConflictWithAnotherConnectionIsTriedAgain) {
  const auto folder = openFolder(true, folderId);
  ASSERT_TRUE(folder);
  const std::int64_t version = folder->getObjectIdRef().version;
  // Another connection holds the folder's comment until it commits.
  auto holder = std::make_unique<DbTransaction>(storeConnection(false));
  ValueArray held;
  // The StoreProps object is a temporary, but the row stays locked after this statement because
  // the write belongs to the transaction in holder, which has not been committed yet.
  ASSERT_EQ(StoreProps(version, holder.get(), folder->getLogger(), folder->getErrorReporter())
                .storeProp(&held.text(kComment, u"held").get()->props[0], 2),
            S_OK);
  std::atomic<bool> released{false};
  // The thread uses holder and released by reference, so it must be joined before they go out of
  // scope.
  std::thread release([&] {
    // The pause gives the write on the main thread time to run into the lock. With an immediate
    // commit the test could pass without any conflict.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder->commit();
    released = true;
  });
  ValueArray values;
  const auto problems = write(*folder, values.text(kComment, u"after the conflict"));
  // The write could finish only once the other connection let the row go.
  EXPECT_TRUE(released);
  // The checks before this line are not fatal on purpose of the join: returning with the thread
  // still joinable would end the process through std::terminate.
  release.join();
  // A conflict that was overcome by trying again leaves no trace for the caller, neither in the
  // result code nor as a problem.
  EXPECT_TRUE(problems.empty());
  std::u16string text;
  readOne(*folder, kComment, &text);
  // The folder's value wins over "held" because it was written after the other transaction had
  // committed.
  EXPECT_EQ(text, u"after the conflict");
}

TEST_F(PropertyOperationsTest, BadInputIsRefusedAndWritesNothing) {
  const auto folder = openFolder(true, folderId);
  ASSERT_TRUE(folder);
  const std::int64_t version = folder->getObjectIdRef().version;
  // All the refused calls share this pointer, and the check near the end that it is still null
  // covers every one of them.
  SPropProblemArray* problems = nullptr;

  EXPECT_EQ(folder->getPropList(nullptr), E_POINTER);
  EXPECT_EQ(folder->getProps(TagArray{kComment}.get(), nullptr), E_POINTER);
  EXPECT_EQ(folder->setProps(nullptr, &problems, false), E_POINTER);
  EXPECT_EQ(folder->deleteProps(nullptr, &problems, false), E_POINTER);

  _SPropValueArray empty{0, nullptr};
  EXPECT_EQ(folder->setProps(&empty, &problems, false), E_INVALIDARG);
  _SPropValueArray countWithoutValues{2, nullptr};
  EXPECT_EQ(folder->setProps(&countWithoutValues, &problems, false), E_INVALIDARG);

  SPropValue emptyI8{};
  emptyI8.ulPropTag = PROP_TAG(PT_MV_I8, 0x6710);
  // The structure is zeroed, so cValues is 0. The pointer only has to be non-null, which leaves
  // the count as the single fault that can be reported.
  emptyI8.Value.MVli.lpli = reinterpret_cast<LARGE_INTEGER*>(&emptyI8);
  ValueArray malformed;
  // The valid value comes first, at index 0, and the malformed one at index 1. The stored count of
  // 0 checked below proves that the array is refused as a whole, not written up to the bad entry.
  EXPECT_EQ(folder->setProps(malformed.text(kOther, u"not written").raw(emptyI8).get(), &problems, false),
            E_INVALIDARG);
  EXPECT_NE(lastError(*folder, E_INVALIDARG).find(L"propValueArray.props[1]MVli.cValues is 0"), std::wstring::npos);

  ValueArray synchronized;
  EXPECT_EQ(folder->setProps(synchronized.text(kOther, u"not written").get(), &problems, true), E_ACCESSDENIED);
  EXPECT_NE(lastError(*folder, E_ACCESSDENIED).find(L"setSyncProps cannot be used in client connection"),
            std::wstring::npos);
  // The display name exists on the folder, so its stored count of 1 below shows that the refused
  // delete did not touch it.
  EXPECT_EQ(folder->deleteProps(TagArray{kDisplayName}.get(), &problems, true), E_ACCESSDENIED);
  EXPECT_NE(lastError(*folder, E_ACCESSDENIED).find(L"deleteSyncProps cannot be used in client connection"),
            std::wstring::npos);
  EXPECT_EQ(problems, nullptr);
  EXPECT_EQ(storedCount(version, kOther), 0);
  EXPECT_EQ(storedCount(version, kDisplayName), 1);

  // Reads of chosen properties need tags.
  SPropTagArray noTags{0, {0}};
  _SPropValueArray* values = nullptr;
  EXPECT_EQ(folder->getProps(&noTags, &values), E_INVALIDARG);
  const auto transaction = folder->getTransaction(TransactionKind::read);
  const ULONG tag = kComment;
  // Here the method is called directly with an open transaction and reports by throwing. Each of
  // the two calls has just one bad argument, so each message can be matched to its cause.
  const Raised none = raisedBy([&] { folder->getChosenProps(0, &tag, &values, *transaction); });
  EXPECT_EQ(none.hr, E_INVALIDARG);
  EXPECT_NE(none.message.find("propTagCount is 0"), std::string::npos);
  const Raised null = raisedBy([&] { folder->getChosenProps(1, nullptr, &values, *transaction); });
  EXPECT_NE(null.message.find("propTagArray is NULL"), std::string::npos);
  EXPECT_EQ(values, nullptr);
  // A subset outside the four is refused.
  PropTagSet set;
  // The valid subsets are 0 to 3, so 4 and -1 are the nearest values outside at either end.
  EXPECT_EQ(raisedBy([&] { folder->getStoredPropSetFromDatabase(set, 4, *transaction); }).hr, E_INVALIDARG);
  EXPECT_EQ(raisedBy([&] { folder->getStoredPropSetFromCache(set, -1, *transaction); }).hr, E_INVALIDARG);
}

}  // namespace
