// The search folder through a client connection on a real store, with a recording
// running search, a criteria format of the test's own and the search results entered
// into search_results by hand.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/IRunningSearch.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/objects/CDbSearchFolder.h"
#include "dbserver/objects/testing/FolderTesting.h"
#include "dbserver/search/SearchCriteria.h"
#include "dbserver/server/AppServerGroupFactory.h"
#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using vesk::testing::lastErrorText;
using vesk::testing::testGuid;

// Restrictions returned by getSearchCriteria are freed through this, so it has to be the same
// family of functions that the folder copies them with.
const MapiAllocFunctions& allocator() { return MapiAlloc::taskMemoryFunctions(); }

// Stands in for the real search and notes each notification in order, so that a test can compare
// the whole history. It finds nothing itself, hence the results entered by hand.
class RecordingRunningSearch : public IRunningSearch {
 public:
  bool isStopped() const override { return false; }
  const CLock& getLock() const override { return lock_; }
  void onUpdateSearchCriteria() override {
    record("update");
    // The call is recorded before the refusal, so a refused update still shows up in calls().
    if (refuse) {
      throw DbUtilities::TooComplexException(MAPI_E_TOO_COMPLEX, __FILE__, __LINE__, "onUpdateSearchCriteria",
                                             L"too complex");
    }
  }
  void onStopSearch() override { record("stop"); }
  std::vector<std::string> calls() {
    const std::lock_guard guard(mutex_);
    return calls_;
  }
  bool refuse = false;

 private:
  void record(const char* call) {
    const std::lock_guard guard(mutex_);
    calls_.push_back(call);
  }
  CLock lock_;
  // Separate from lock_, which the folder holds while it calls in here. The test can therefore
  // read the calls without touching the folder's lock.
  std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

// Keeps one search for each folder id and returns it again on later requests, so the test can
// reach the very object that the folder notifies.
class SearchingGroupFactory : public AppServerGroupFactory {
 public:
  boost::shared_ptr<IRunningSearch> createRunningSearch(const boost::shared_ptr<ConnectionGroup>&,
                                                        const VersionedId& folder, const VersionedId&) override {
    const std::lock_guard guard(mutex);
    // The lookup adds an empty slot for a folder not seen before, and the next line fills it.
    auto& search = searches[folder.id];
    if (!search) search = boost::make_shared<RecordingRunningSearch>();
    return search;
  }
  std::mutex mutex;
  std::map<Guid, boost::shared_ptr<RecordingRunningSearch>> searches;  // guarded by mutex
};

class SearchFolderTest : public vesk::testing::StoreConnectionFixture {
 protected:
  void SetUp() override {
    indexing = boost::make_shared<vesk::testing::RecordingIndexingService>();
    // Installed before the base SetUp and put back after the base TearDown, so the recording
    // service is in place for the server's whole life and the next test finds the earlier creator
    // again.
    previousIndexing_ = FTSIndexingService::installCreator([this](const auto&) { return indexing; });
    AppServerFixture::SetUp();
    // The factory has to be set before the connections below are made, because the group they join
    // gets its running searches from it.
    global_->setConnectionGroupFactory(factory_);
    ASSERT_EQ(create({}, soft, CAppConnection::kCreateCommonDatabase), S_OK);
    ASSERT_EQ(connect({}, hard, 0, connectionHard), S_OK);
    group = global_->findConnectionGroup(L"Home", 1);
    ASSERT_TRUE(group);
    // createStore takes pointers to non-const GUIDs, so it is given copies and the fixture's ids
    // stay as they are.
    GUID storeGuid = storeId;
    GUID rootGuid = rootId;
    ASSERT_EQ(hard->createStore(&storeGuid, &rootGuid, _StoreTypes{}, L"owner@example.com", 0, store.put()), S_OK);
    makeFolder(inbox, "Inbox");
    makeFolder(archive, "Archive");
    ASSERT_EQ(soft->openFolder(rootId, storeId, 0x1, root.put()), S_OK);
    // The last 1 asks for a search folder. No id is passed, so the one the store chose is read
    // back below; searchCalls and enterResult depend on it.
    ASSERT_EQ(root->createFolder(nullptr, const_cast<wchar_t*>(L"Found"), 0, 1, search.put()), S_OK);
    GUID id{};
    ASSERT_EQ(search->getId(&id), S_OK);
    searchId = id;
  }
  void TearDown() override {
    // The folders are let go before the base takes down the connections they were opened through.
    search.reset();
    root.reset();
    StoreConnectionFixture::TearDown();
    FTSIndexingService::installCreator(previousIndexing_);
  }

  std::vector<std::string> searchCalls() {
    const std::lock_guard guard(factory_->mutex);
    const auto found = factory_->searches.find(searchId);
    // A folder for which no search was created gives an empty list, so a comparison fails with a
    // readable difference instead of a crash.
    return found != factory_->searches.end() ? found->second->calls() : std::vector<std::string>();
  }
  boost::shared_ptr<RecordingRunningSearch> runningSearch() {
    const std::lock_guard guard(factory_->mutex);
    // To be called only once the folder is bound: for an unknown id this would add an empty
    // pointer and return it.
    return factory_->searches[searchId];
  }
  // Writes the row a real search would have written. The message must already exist in parent; the
  // search folder then lists it as found.
  void enterResult(const Guid& message, const Guid& parent) {
    const auto transaction = storeTransaction();
    sqlClientUtils::bindAndExecute(
        transaction->prepare(
            "insert into search_results (folder_id, parent_id, result_id, unread) values (?, ?, ?, 'F')"),
        searchId, parent, message);
    transaction->commit();
  }
  void setFolderRights(const Guid& folder, std::int64_t rights) {
    const auto transaction = storeTransaction();
    std::int64_t version = 0;
    // The rights are a property of the folder's visible version, so that version is looked up
    // first and the number is written to it.
    transaction->dbProc_get_object_visible_version(folder, version);
    vesk::testing::writeNumber(*transaction, version, 0xAF0A, PT_LONG, rights);
    transaction->commit();
  }
  // Whether the client still sees the message.
  bool exists(const Guid& message) {
    DbTransaction transaction(group->getDbConnection(storeId, true, true));
    // Asks the visible view, so a message the view no longer shows counts as gone, whether or not
    // a row of it is still stored.
    const SqlClient::IStatementPtr rows =
        sqlClientUtils::bindAndExecute(transaction.prepare("select id from object_visible_view where id = ?"), message);
    const bool found = rows->Fetch();
    transaction.commit();
    return found;
  }

  Guid inbox = testGuid(0x60);
  Guid archive = testGuid(0x61);
  Guid searchId;
  ComPtr<IDbFolder> root;
  ComPtr<IDbFolder> search;

 private:
  boost::shared_ptr<SearchingGroupFactory> factory_ = boost::make_shared<SearchingGroupFactory>();
  FTSIndexingService::Creator previousIndexing_;
};

// One setSearchCriteria call and what must follow from it. A null searchCall means that the search
// must not be told anything, and a null text means that no error text is compared.
struct CriteriaCase {
  const char* name;
  bool withRestriction;
  ULONG folderCount;
  bool withFolders;
  ULONG flags;
  HRESULT expected;
  ULONG stateAfter;  // when expected is S_OK
  const char* searchCall;
  const wchar_t* text;
};

TEST_F(SearchFolderTest, CriteriaAreMergedStoredAndHandedToTheSearch) {
  SRestriction restriction{};
  restriction.rt = RES_EXIST;
  restriction.res.resExist.ulPropTag = 0x0037001F;
  GUID folders[2] = {inbox, archive};

  // Nothing is stored yet, which getSearchCriteria reports even when no out is asked for.
  EXPECT_EQ(search->getSearchCriteria(nullptr, nullptr, nullptr, nullptr), MAPI_E_NOT_INITIALIZED);
  // Each case builds on the criteria the ones before stored.
  const CriteriaCase cases[] = {
      {"partial criteria", true, 0, false, 0, MAPI_E_NOT_INITIALIZED, 0, nullptr,
       L"Search criteria are only partially initialized"},
      {"a first call without restart", true, 2, true, 0, S_OK, 0x0, "stop", nullptr},
      {"restart", false, 0, false, 0x2, S_OK, 0x1, "update", nullptr},
      {"no flags on running criteria", false, 0, false, 0, S_OK, 0x1, "update", nullptr},
      {"recursive", false, 0, false, 0x4, S_OK, 0x5, "update", nullptr},
      {"then shallow alone", false, 0, false, 0x8, S_OK, 0x1, "update", nullptr},
      {"null ids with count 5 keep the list", false, 5, false, 0, S_OK, 0x1, "update", nullptr},
      {"ids with count 0", false, 0, true, 0, E_INVALIDARG, 0, nullptr, L"folderIdList != NULL, but folderCount == 0"},
      {"both of shallow and recursive", false, 0, false, 0xC, E_INVALIDARG, 0, nullptr,
       L"Both SHALLOW_SEARCH and RECURSIVE_SEARCH are set"},
      {"both of restart and stop", false, 0, false, 0x3, E_INVALIDARG, 0, nullptr,
       L"Both RESTART_SEARCH and STOP_SEARCH are set"},
      {"stop alone on running criteria", false, 0, false, 0x1, S_OK, 0x0, "stop", nullptr},
  };
  // Grows over all the cases and is compared whole each time, so a refused case that notified the
  // search after all would show up as an extra entry.
  std::vector<std::string> expectedCalls;
  ULONG state = 0;
  for (const CriteriaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HRESULT hr = search->setSearchCriteria(c.withRestriction ? &restriction : nullptr, c.folderCount,
                                                 c.withFolders ? folders : nullptr, c.flags);
    EXPECT_EQ(hr, c.expected);
    if (c.text != nullptr) {
      EXPECT_NE(lastErrorText(*search, hr).find(c.text), std::wstring::npos);
    }
    if (c.searchCall != nullptr) expectedCalls.push_back(c.searchCall);
    // A refused case leaves the expected state alone, so the read below proves that nothing was
    // stored. After flags 0xC are refused, for example, the state must still be the 0x1 of the
    // case before.
    if (hr == S_OK) state = c.stateAfter;
    EXPECT_EQ(searchCalls(), expectedCalls);
    // Only the first case ends this way. It stores nothing, so there are no criteria to read back.
    if (c.expected == MAPI_E_NOT_INITIALIZED) continue;
    SRestriction* stored = nullptr;
    ULONG count = 0;
    GUID* ids = nullptr;
    // Starts with a value that no case expects, so an out that was never written is noticed.
    ULONG storedState = 0xFF;
    ASSERT_EQ(search->getSearchCriteria(&stored, &count, &ids, &storedState), S_OK);
    EXPECT_EQ(storedState, state);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->rt, RES_EXIST);
    EXPECT_EQ(stored->res.resExist.ulPropTag, 0x0037001Fu);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Guid(ids[0]), inbox);
    EXPECT_EQ(Guid(ids[1]), archive);
    allocator().freeBuffer(stored);
    CoTaskMemFree(ids);
  }
  ULONG onlyState = 0;
  EXPECT_EQ(search->getSearchCriteria(nullptr, nullptr, nullptr, &onlyState), S_OK) << "every out is optional";

  // Criteria the search refuses are reported and kept as stopped.
  runningSearch()->refuse = true;
  // The criteria were stopped by the last case, so the restart first stores the running bit, the
  // search refuses, and the folder stores them again with the bit cleared.
  EXPECT_EQ(search->setSearchCriteria(nullptr, 0, nullptr, 0x2), MAPI_E_TOO_COMPLEX);
  EXPECT_NE(lastErrorText(*search, MAPI_E_TOO_COMPLEX)
                .find(L"\nYour search includes too many words or text fields.\nPlease retry with fewer words."),
            std::wstring::npos);
  EXPECT_EQ(search->getSearchCriteria(nullptr, nullptr, nullptr, &onlyState), S_OK);
  // Only the running bit is looked at, since the refusal says nothing about the others.
  EXPECT_EQ(onlyState & 0x1, 0u);

  // A hard connection holds no running search and sets no criteria.
  ComPtr<IDbFolder> viaHard;
  ASSERT_EQ(hard->openFolder(searchId, storeId, 0x1, viaHard.put()), S_OK);
  EXPECT_EQ(viaHard->setSearchCriteria(&restriction, 2, folders, 0x2), MAPI_E_NO_SUPPORT);
  // Reading needs no running search, so the connection that may not set criteria can still get
  // them.
  EXPECT_EQ(viaHard->getSearchCriteria(nullptr, nullptr, nullptr, &onlyState), S_OK);
}

TEST_F(SearchFolderTest, RefusalsOfTheHierarchyAndOfNormalMessages) {
  const struct {
    std::function<HRESULT()> call;
    const wchar_t* text;
  } refusals[] = {
      {[&] { return search->getHierarchyTable(0, nullptr); }, L"getHierarchyTable cannot be used in search folder"},
      {[&] { return search->createFolder(nullptr, nullptr, 0, 0, nullptr); },
       L"createFolder cannot be used in search folder"},
      {[&] { return search->createLocalFolder(nullptr, nullptr, 0, nullptr); },
       L"createLocalFolder cannot be used in search folder"},
      {[&] { return search->copyFolder(inbox, root.get(), nullptr, 0, 0); },
       L"copyFolder cannot be used in search folder"},
      {[&] { return search->deleteFolder(inbox, 0, 0); }, L"deleteFolder cannot be used in search folder"},
      {[&] { return search->createMessage(nullptr, 0, 0, nullptr); },
       L"Non-associated message cannot be created in search folder"},
  };
  // The calls pass null for names and outs, which also shows that the refusal comes before any
  // argument is used.
  for (const auto& refusal : refusals) {
    EXPECT_EQ(refusal.call(), MAPI_E_NO_SUPPORT);
    EXPECT_NE(lastErrorText(*search, MAPI_E_NO_SUPPORT).find(refusal.text), std::wstring::npos);
  }
}

TEST_F(SearchFolderTest, EmptyingDeletesTheFoundMessagesWhereTheyLive) {
  const Guid first = testGuid(0x70);
  const Guid second = testGuid(0x71);
  // Lies in the same folder as the first message but is not entered as a result. It would be lost
  // if emptying went by folder instead of by found message.
  const Guid kept = testGuid(0x72);
  makeMessage(first, inbox);
  makeMessage(second, archive);
  makeMessage(kept, inbox);
  enterResult(first, inbox);
  enterResult(second, archive);

  // Opened read-only, the folder refuses to empty itself.
  ComPtr<IDbFolder> readOnly;
  // Flags 0 open the folder read-only, where the 0x1 used elsewhere in these tests asks for a
  // writable one.
  ASSERT_EQ(soft->openFolder(searchId, storeId, 0, readOnly.put()), S_OK);
  EXPECT_EQ(readOnly->emptyFolder(0), E_ACCESSDENIED);
  EXPECT_TRUE(exists(first));

  ASSERT_EQ(search->emptyFolder(0), S_OK);
  EXPECT_FALSE(exists(first));
  EXPECT_FALSE(exists(second));
  EXPECT_TRUE(exists(kept)) << "not a result";
  // The found messages are gone by now, so this call runs the associated branch with no results
  // left to delete.
  EXPECT_EQ(search->emptyFolder(1), S_OK) << "the associated contents too";
}

TEST_F(SearchFolderTest, FoundMessagesKeepTheRightsOfTheirOwnFolders) {
  const Guid writable = testGuid(0x70);
  const Guid guarded = testGuid(0x71);
  makeMessage(writable, inbox);
  makeMessage(guarded, archive);
  // From here on the client may read the archive but not change it. The message was made first,
  // while the folder still had its former rights.
  setFolderRights(archive, 0x03);  // lookup and read: a read-only folder for the client
  GUID both[2] = {writable, guarded};

  ULONG old = 0;
  // With one id that is skipped, nothing is left to do and the partial answer is the whole result.
  // The same holds for the two calls below.
  EXPECT_EQ(search->setMessageStatus(guarded, 0x1000, 0x1000, &old), MAPI_W_PARTIAL_COMPLETION);
  EXPECT_EQ(search->setReadFlags(1, &both[1], 0, nullptr), MAPI_W_PARTIAL_COMPLETION);
  EXPECT_EQ(search->copyMessages(1, &both[1], root.get(), 1), MAPI_W_PARTIAL_COMPLETION) << "no move out of it";
  EXPECT_TRUE(exists(guarded));
  GUID copied{};
  // The same message and destination as the refused move: only the move flag makes the difference.
  EXPECT_EQ(search->copyMessage(guarded, root.get(), &copied), S_OK) << "copies still work";
  // Of the two ids only the writable one is handed to the base. Its S_OK turns into the partial
  // answer because the other was left out.
  EXPECT_EQ(search->deleteMessages(2, both, 0, 0), MAPI_W_PARTIAL_COMPLETION);
  EXPECT_FALSE(exists(writable));
  EXPECT_TRUE(exists(guarded));

  // The synchronizator's connection is not held to the client's rights.
  ComPtr<IDbFolder> viaHard;
  ASSERT_EQ(hard->openFolder(searchId, storeId, 0x1, viaHard.put()), S_OK);
  // The message the client could not delete goes here, as ids from a hard connection are not
  // filtered. This has to come last, since the checks above need the message alive.
  EXPECT_EQ(viaHard->deleteMessages(1, &both[1], 0, 0), S_OK);
  EXPECT_FALSE(exists(guarded));
}

}  // namespace
