// The mail server's part of running searches in online mode on a real profile: the
// hits table and its helpers, the questions the synchronizator receives, the hits and
// markers an answer leaves, failures with their growing waits, splits by folders and
// the mail-folder test.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/Registry/RegistryConfig.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/db/ConnectionStoreMap.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "dbserver/query/testing/RestrictionBuilder.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/RunningSearchStrategy.h"
#include "dbserver/search/SearchHitsTable.h"
#include "dbserver/search/ServerSearchConditions.h"
#include "dbserver/search/testing/RunningSearchFixture.h"
#include "platform/kernel/Clock.h"
#include "platform/kernel/ManualClock.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/syncengine/SyncEngineStandIn.h"
#include "platform/testing/WaitBound.h"

// The search's server members, called under its search lock as its thread calls them.
class RunningSearchServerProbe {
 public:
  // Keeps a reference, so the search must outlive the probe.
  explicit RunningSearchServerProbe(RunningSearch& search) : search_(search) {}

  HRESULT requestServerHits(const std::vector<Guid>& folders, const std::vector<std::string>* textIds,
                            std::vector<searchHits::Hit>& hits, bool& exact, std::vector<Guid>* exactFolders) {
    CLockGuard guard(search_.searchLock_);
    // Runs on the test's own thread; the lock keeps the search's thread out for the length of the
    // question.
    return search_.requestServerHits(folders, textIds, hits, exact, exactFolders);
  }
  bool mailFolderScope(const std::vector<Guid>& folders, std::vector<Guid>& out, bool& allMail) {
    CLockGuard guard(search_.searchLock_);
    return search_.mailFolderScope(&folders, out, &allMail);
  }
  void markServerAnswerMissing(HRESULT hr) {
    CLockGuard guard(search_.searchLock_);
    // Passes false for noMarker, so the marker row is written as well.
    search_.markServerAnswerMissing(hr, false);
  }
  // Returns once the search's thread has left the pass it is in (it runs a pass under
  // the search lock): what the pass records after its last write is then recorded.
  void waitUntilPassEnds() { CLockGuard guard(search_.searchLock_); }
  void retryServerAnswer() {
    CLockGuard guard(search_.searchLock_);
    search_.retryServerAnswer();
  }
  DWORD retryDelay() {
    CLockGuard guard(search_.searchLock_);
    return search_.retryDelay_;
  }
  bool serverAnswered() {
    CLockGuard guard(search_.searchLock_);
    return search_.serverConditions_ && search_.serverConditions_->serverAnswered();
  }
  bool hasServerConditions() {
    CLockGuard guard(search_.searchLock_);
    return static_cast<bool>(search_.serverConditions_);
  }
  // The server-list subquery and the FROM text of the search's base query while the
  // server has named that many messages.
  struct BaseQuery {
    std::string subquery;
    std::string from;
  };
  // Sets the number of named messages for the two texts and puts the old one back before the lock
  // is released, so the search's own thread does not see the invented number.
  BaseQuery baseQueryWithNamed(std::uint64_t named) {
    CLockGuard guard(search_.searchLock_);
    const std::uint64_t kept = search_.serverNamedCount_;
    search_.serverNamedCount_ = named;
    BaseQuery query{search_.serverListSubquery(), fromText(true)};
    search_.serverNamedCount_ = kept;
    return query;
  }
  // The FROM text of the base query that does not look at the server's hits.
  std::string storeOnlyFrom() {
    CLockGuard guard(search_.searchLock_);
    return fromText(false);
  }
  // The messages join the batch, which is then asked about; answers the batch left.
  std::size_t processNewMessages(const std::vector<Guid>& messages) {
    CLockGuard guard(search_.searchLock_);
    // The batch is a set of ids, so an empty list adds nothing and simply processes what an
    // earlier call left behind.
    search_.pendingNewMessages_.insert(messages.begin(), messages.end());
    search_.processNewMessages();
    return search_.pendingNewMessages_.size();
  }
  HRESULT fillAddition(const std::vector<Guid>& added) {
    CLockGuard guard(search_.searchLock_);
    // Passing the added folders limits the fill to them; the existing lists of the other folders
    // stay part of the search.
    return search_.fillServerHits(&added);
  }
  bool listsForAllFolders() {
    CLockGuard guard(search_.searchLock_);
    return search_.serverConditions_->listsForAllFolders();
  }
  bool listsPerMailFolder() {
    CLockGuard guard(search_.searchLock_);
    return search_.serverConditions_->listsPerMailFolder();
  }
  void createTable() {
    CLockGuard guard(search_.searchLock_);
    searchHits::createTable(search_.accessor_);
  }
  bool ownAnswersMarked() {
    CLockGuard guard(search_.searchLock_);
    return search_.serverConditions_->ownAnswersMarked();
  }
  bool listsExact() {
    CLockGuard guard(search_.searchLock_);
    return search_.serverConditions_->listsExact();
  }
  std::size_t pendingNewMessages() {
    CLockGuard guard(search_.searchLock_);
    return search_.pendingNewMessages_.size();
  }

 private:
  std::string fromText(bool serverHits) {
    const auto strategy = RunningSearchStrategy::create(search_, nullptr, serverHits, false);
    // The counter starts at 0 in every call, so that texts made by two calls can be compared
    // without differing in a running number.
    std::uint32_t counter = 0;
    const JoinerPtr joiner = strategy->doCreateObjectQuery(2, &counter, SqlAstFactory::createAndNode());
    std::string text;
    joiner->appendJoinsSql(text);
    return text;
  }

  RunningSearch& search_;
};

namespace {

// The upper half is the property id and the lower half its type: addServerMessage writes the same
// property as id 0x1000 with type 0x1F.
constexpr ULONG kBody = 0x1000001F;
constexpr ULONG kAttachments = 0x0E13000D;
constexpr ULONG kFileName = 0x3707001F;
constexpr HRESULT kFailed = static_cast<HRESULT>(0x80004005);

using SyncEngine::TextSearchAnswer;

class RunningSearchServerTest : public vesk::testing::RunningSearchFixture {
 protected:
  void SetUp() override {
    SyncEngine::standIn::reset();
    RunningSearchFixture::SetUp();
    seed::createKey(HKEY_CURRENT_USER,
                    RegistryConfig::instance().getProfilesRoot() + L"\\" + group->getMapiProfileName());
    VeskRegistryUtils::setDwordProp(group->getMapiProfileName(), 0, 0x672C000B, 1);
    ASSERT_TRUE(group->isProfileFlagSet());
    ASSERT_EQ(soft->getSynchronizator(0, synchronizator.put()), S_OK);
  }
  void TearDown() override {
    // The manual clock goes first, so the base fixture is taken down on the normal clock and does
    // not wait for a time that nobody advances.
    clockOverride_.reset();
    synchronizator.reset();
    RunningSearchFixture::TearDown();
    SyncEngine::standIn::reset();
  }

  // Body text "hello" or an attachment named "report...".
  SRestriction* bodyOrAttachment() {
    return b.orOf({b.content(FL_SUBSTRING | FL_IGNORECASE, kBody, b.str(kBody, "hello")),
                   b.sub(kAttachments, b.content(FL_PREFIX, kFileName, b.str(kFileName, "report")))});
  }
  // Starts the search over the folders and waits for its first full search.
  boost::shared_ptr<RunningSearch> start(std::vector<GUID> folders, SRestriction* restriction = nullptr) {
    if (restriction == nullptr) restriction = bodyOrAttachment();
    EXPECT_EQ(search->setSearchCriteria(restriction, static_cast<ULONG>(folders.size()), folders.data(), 0x2 | 0x8),
              S_OK);
    boost::shared_ptr<RunningSearch> running;
    EXPECT_TRUE(eventually([&] {
      running = runningSearch();
      return running && !SyncEngine::standIn::textSearchQuestions().empty();
    }));
    return running;
  }
  // Starts the search over the folders and waits until its full search has left the
  // marker row (cond); null when either does not come.
  boost::shared_ptr<RunningSearch> startUntil(int marker, std::vector<GUID> folders,
                                              SRestriction* restriction = nullptr) {
    const auto running = start(std::move(folders), restriction);
    if (!running || !eventually([&] { return count(marker) == 1; })) return nullptr;
    return running;
  }
  // The clock of the waits, moved only by the test, for the rest of the test.
  std::shared_ptr<vesk::kernel::ManualClock> useManualClock() {
    auto clock = std::make_shared<vesk::kernel::ManualClock>(1000000);
    clockOverride_.emplace(clock);
    return clock;
  }

  // A message kept as headers (the marker property with its flag 0x2 clear) or held
  // completely, with its server text id and its body.
  Guid addServerMessage(const Guid& folder, const std::string& sid, bool headersOnly, std::size_t bodyBytes = 0) {
    const Guid id = Guid::create();
    makeMessage(id, folder, sid, [&](DbTransaction& transaction, std::int64_t version) {
      const SqlClient::IStatementPtr insert = transaction.prepare(
          "insert into property (object_version, prop_id, mv_index, prop_type, flags, number, long_string) values "
          "(?, ?, 0, ?, 0, ?, ?)");
      // The value 1 leaves flag 0x2 clear, which means headers only. A message held completely
      // gets no such property at all.
      if (headersOnly) {
        sqlClientUtils::bindAndExecute(insert, version, std::int32_t{-20721}, std::int32_t{3}, std::int32_t{1},
                                       sqlClientUtils::NullParam{});
      }
      // Zero bytes write no body property, which differs from writing an empty body.
      if (bodyBytes > 0) {
        sqlClientUtils::bindAndExecute(insert, version, std::int32_t{0x1000}, std::int32_t{0x1F},
                                       sqlClientUtils::NullParam{}, std::string(bodyBytes, 'x'));
      }
    });
    return id;
  }

  // The rows of search_hits of the search folder: cond to object ids.
  std::multimap<int, Guid> hitRows() {
    const auto transaction = storeTransaction();
    const SqlClient::IStatementPtr rows = sqlClientUtils::bindAndExecute(
        transaction->prepare("select cond, object_id from search_hits where folder_id = ?"), searchId);
    std::multimap<int, Guid> found;
    while (rows->Fetch()) {
      std::int32_t cond = 0;
      Guid id;
      sqlClientUtils::getNotNull(rows, "cond", cond, E_FAIL);
      sqlClientUtils::getNotNull(rows, "object_id", id, E_FAIL);
      found.emplace(cond, id);
    }
    transaction->commit();
    return found;
  }
  std::size_t count(int cond) {
    const auto rows = hitRows();
    return rows.count(cond);
  }
  // A new folder below the root whose container class is given.
  void makeFolderOfClass(const Guid& folder, const std::string& name, const std::string& containerClass) {
    makeFolder(folder, name);
    setContainerClass(folder, containerClass);
  }
  void setContainerClass(const Guid& folder, const std::string& containerClass) {
    // Properties belong to a version of an object, so the folder's current version has to be read
    // before the class can be attached to it.
    const std::int64_t version = versionOf(folder).version;
    const auto transaction = storeTransaction();
    sqlClientUtils::bindAndExecute(
        transaction->prepare("insert into property (object_version, prop_id, mv_index, prop_type, flags, string) "
                             "values (?, 13843, 0, 31, 0, ?)"),
        version, containerClass);
    transaction->commit();
  }
  // Keeps the order of the question and leaves the prefix letter on the items.
  static std::vector<std::string> itemsOf(const SyncEngine::TextSearchQuestion& question, char prefix) {
    std::vector<std::string> found;
    for (const std::string& item : question.items) {
      if (!item.empty() && item[0] == prefix) found.push_back(item);
    }
    return found;
  }

  // A new message posted as the store notifies it; returns once the search holds it in
  // its batch and waits for the batch's deadline on the clock.
  void arrive(const Guid& message, RunningSearchServerProbe& probe, const vesk::kernel::ManualClock& clock) {
    // Counts the waits already running on the clock: the loop goes on while at least one more
    // waiter is there, and ends with their number.
    std::size_t others = 0;
    while (clock.awaitTimedWaiters(others + 1, std::chrono::milliseconds(0))) ++others;
    postMessageEvent(notificationKeyR(otMessage, inbox), 0x04, message);
    ASSERT_TRUE(eventually([&] { return probe.pendingNewMessages() == 1; }));
    // One waiter more than before means that the batch's deadline is set. Advancing the clock
    // earlier would let the search compute its deadline from the later time, and the test's
    // milliseconds would no longer fit.
    ASSERT_TRUE(clock.awaitTimedWaiters(others + 1, vesk::testing::kWaitBound));
  }

  vesk::testing::RestrictionBuilder b;
  ComPtr<SyncEngine::ISynchronizator> synchronizator;

 private:
  // Optional because most tests run on the normal clock; TearDown ends the override.
  std::optional<vesk::kernel::ClockOverride> clockOverride_;
};

// Calls the helpers of the hits table directly, with 120 hits of condition 0 and 8 of condition 1,
// and checks the number of statements as well as the rows.
TEST_F(RunningSearchServerTest, HitsGoInBatchesOfFiftyOfOneConditionAndHelpersWriteEachRowOnce) {
  SyncEngine::standIn::scriptTextSearch({});
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  probe.createTable();
  // The second call must accept the table that the first one, or the search itself, has made.
  probe.createTable();
  std::vector<searchHits::Hit> hits;
  std::vector<Guid> messages;
  for (int i = 0; i < 120; ++i) {
    const std::string sid = "t" + std::to_string(1000 + i) + "/00000001N";
    messages.push_back(addServerMessage(inbox, sid, true));
    hits.emplace_back(0, sid);
    if (i < 7) hits.emplace_back(1, sid);
  }
  // No message has this text id. It still travels in the batch of condition 1, which holds 7 + 1 =
  // 8 ids, but gives no row.
  hits.emplace_back(1, "without/00000009N");
  // Sorting groups the hits by condition, as requestServerHits returns them. A batch holds one
  // condition, so 120 hits need three statements and the 8 others a fourth.
  std::sort(hits.begin(), hits.end());
  const Guid other = Guid::create();
  {
    const auto transaction = storeTransaction();
    EXPECT_EQ(searchHits::insertBySid(*transaction, searchId, hits, false), 4u) << "50, 50, 20 and 8 text ids";
    // The last argument asks for a guard against rows that exist already: the same four statements
    // run, yet the counts below stay at 120 and 7.
    EXPECT_EQ(searchHits::insertBySid(*transaction, searchId, hits, true), 4u);
    searchHits::insertMarker(*transaction, searchId, searchHits::kNoAnswerMarker);
    searchHits::insertMarker(*transaction, searchId, searchHits::kNoAnswerMarker);
    searchHits::insertMailFolderRows(*transaction, searchId, {inbox, archive});
    // The inbox is already named by the call before, so two rows remain, one for each folder.
    searchHits::insertMailFolderRows(*transaction, searchId, {inbox});
    // Belongs to a different search folder and must not appear in the counts, which look at this
    // search's rows only.
    searchHits::insertMarker(*transaction, other, searchHits::kNoAnswerMarker);
    transaction->commit();
  }
  EXPECT_EQ(count(0), 120u) << "the guarded run adds nothing";
  EXPECT_EQ(count(1), 7u) << "a text id without a message adds nothing";
  EXPECT_EQ(count(-4), 1u);
  EXPECT_EQ(count(-5), 2u);
  const auto rows = hitRows();
  const auto first = rows.equal_range(1);
  std::set<Guid> named;
  for (auto row = first.first; row != first.second; ++row) named.insert(row->second);
  EXPECT_EQ(named, std::set<Guid>(messages.begin(), messages.begin() + 7));
}

// Of four messages with long bodies just one may be marked: it lies in the searched folder, is
// held completely and its body is over the limit.
TEST_F(RunningSearchServerTest, LongBodiesOfMessagesHeldCompletelyInExactFoldersTakeTheStoresAnswer) {
  const Guid longHeld = addServerMessage(inbox, "a/00000001N", false, 400000);
  // 393216 bytes is exactly the limit, 384 times 1024, and a body of that size is not yet long.
  addServerMessage(inbox, "b/00000001N", false, 393216);
  addServerMessage(inbox, "c/00000001N", true, 400000);
  addServerMessage(archive, "d/00000001N", false, 400000);
  // A scripted answer consists of the result code, the exact flag and the hits. This one is a
  // successful exact answer that names no message.
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  // The exact answer about the inbox gives the long body held completely its own answer.
  ASSERT_TRUE(eventually([&] { return count(-1) == 1; }));
  {
    const auto rows = hitRows();
    ASSERT_EQ(rows.count(-3), 1u);
    EXPECT_EQ(rows.find(-3)->second, longHeld);
    EXPECT_TRUE(RunningSearchServerProbe(*running).ownAnswersMarked());
  }
  // Both ways of finding the long bodies must mark the same message. Each round deletes this
  // search's rows first, so the mark of the earlier round cannot hide a miss.
  for (const bool byIndex : {true, false}) {
    SCOPED_TRACE(byIndex ? "through the index" : "folder by folder");
    const auto transaction = storeTransaction();
    sqlClientUtils::bindAndExecute(transaction->prepare("delete from search_hits where folder_id = ?"), searchId);
    EXPECT_EQ(searchHits::markLongBodyOwnAnswers(*transaction, searchId, {inbox}, byIndex), 1);
    // The message has its row by now, so the second call adds none and returns 0.
    EXPECT_EQ(searchHits::markLongBodyOwnAnswers(*transaction, searchId, {inbox}, byIndex), 0);
    transaction->commit();
    const auto rows = hitRows();
    ASSERT_EQ(rows.count(-3), 1u);
    EXPECT_EQ(rows.find(-3)->second, longHeld);
  }
}

// Follows one full search from the question through the stored rows to the results.
TEST_F(RunningSearchServerTest, TheServersAnswerLandsInTheHitsWithItsMarkersAndAnswersForHeaders) {
  const Guid named = addServerMessage(inbox, "abc/00000001N", true);
  const Guid silent = addServerMessage(inbox, "xyz/00000001N", true);
  // The first hit comes twice and must give one row. The third becomes "nosid/00000002N", which no
  // message has, so condition 1 stays without rows.
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {{0, "abc", 1}, {0, "abc", 1}, {1, "nosid", 2}}});
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  const auto questions = SyncEngine::standIn::textSearchQuestions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_FALSE(questions[0].ownMailbox);
  EXPECT_EQ(questions[0].mailbox, L"owner@example.com") << "the store's base name in the store map";
  std::vector<std::string> expected;
  // The expected keys come from a second, equal restriction instead of fixed text, so the test
  // checks what is sent and in which order, not how a key is spelled.
  const ServerSearchConditions conditions(searchId, bodyOrAttachment());
  for (const ServerTextCriterion& criterion : conditions.getCriteria()) {
    expected.push_back("C" + ServerSearchConditions::criterionKey(criterion));
  }
  ASSERT_EQ(expected.size(), 2u);
  expected.push_back("F" + inbox.toPlainString());
  EXPECT_EQ(questions[0].items, expected);
  // The items travel as C strings, which end at a zero byte; this separator passes through
  // unharmed.
  EXPECT_NE(expected[0].find('\x1F'), std::string::npos) << "keys keep their separators";
  EXPECT_TRUE(eventually([&] { return count(-1) == 1 && count(-2) == 1; })) << "exact lists of mail folders only";
  const auto rows = hitRows();
  EXPECT_EQ(rows.count(0), 1u);
  EXPECT_EQ(rows.find(0)->second, named);
  EXPECT_EQ(rows.count(1), 0u);
  EXPECT_EQ(rows.count(-4), 0u);
  // Both messages are kept as headers, so the server's list decides: the one it names is found and
  // the other is not.
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{named}; })) << "not " << silent.toString();
}

// The OR of two text conditions needs no numbered request, while a text condition with a subject
// condition beside it in an AND gives one. That item has to stand between the conditions and the
// folders.
TEST_F(RunningSearchServerTest, TheQuestionNamesTheConditionsTheNarrowedRequestsAndTheFoldersInOrder) {
  constexpr ULONG kSubject = 0x0037001F;
  struct Case {
    const char* name;
    SRestriction* restriction;
    std::size_t requests;
  };
  const Case cases[] = {
      {"alternatives", bodyOrAttachment(), 0},
      {"with an AND sibling",
       b.andOf({b.content(FL_SUBSTRING | FL_IGNORECASE, kBody, b.str(kBody, "hello")),
                b.content(FL_SUBSTRING, kSubject, b.str(kSubject, "weekly"))}),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the question of the case before. Otherwise start would return at once and the count
    // of one question below would fail.
    SyncEngine::standIn::reset();
    SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
    ASSERT_TRUE(start({inbox}, c.restriction));
    const ServerSearchConditions conditions(searchId, c.restriction);
    std::vector<std::string> expected;
    for (const ServerTextCriterion& criterion : conditions.getCriteria()) {
      expected.push_back("C" + ServerSearchConditions::criterionKey(criterion));
    }
    const auto requests = conditions.collectRequests(c.restriction, nullptr);
    ASSERT_EQ(requests.size(), c.requests);
    for (const auto& [number, text] : requests) {
      expected.push_back("N" + ServerSearchConditions::numberedKey(number, text));
    }
    expected.push_back("F" + inbox.toPlainString());
    const auto questions = SyncEngine::standIn::textSearchQuestions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].items, expected);
  }
}

// Runs four answers over the same search folder. The marker -1 stands for exact lists, -2 for
// lists of every searched folder, -5 for each mail folder covered when others are not mail, and -4
// for no answer.
TEST_F(RunningSearchServerTest, TheMarkersFollowTheAnswer) {
  const Guid contacts = vesk::testing::testGuid(0x75);
  makeFolderOfClass(contacts, "Contacts", "IPF.Contact");
  struct Case {
    const char* name;
    TextSearchAnswer answer;
    std::vector<GUID> folders;
    std::multiset<int> markers;
  };
  const Case cases[] = {
      {"exact lists of mail folders", {S_OK, 1, {}}, {inbox}, {-1, -2}},
      {"word-search lists of mail folders", {S_OK, 0, {}}, {inbox}, {-2}},
      {"exact lists beside a folder that is not mail", {S_OK, 1, {}}, {inbox, contacts}, {-1, -5}},
      {"no answer", {kFailed, 0, {}}, {inbox, contacts}, {-4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncEngine::standIn::reset();
    SyncEngine::standIn::scriptTextSearch(c.answer);
    ASSERT_TRUE(start(c.folders));
    // Compares the whole set of markers, so a case also fails when a marker of the case before is
    // left in the table.
    const auto markers = [&] {
      std::multiset<int> found;
      for (const auto& [cond, id] : hitRows()) {
        if (cond < 0) found.insert(cond);
      }
      return found;
    };
    // Polls because start returns at the question; until the new answer is written, the table may
    // still hold the rows of the previous case.
    EXPECT_TRUE(eventually([&] { return markers() == c.markers; }));
  }
  EXPECT_EQ(hitRows().size(), 1u) << "no answer leaves the marker alone";
}

TEST_F(RunningSearchServerTest, TheServerIsAskedAboutAnotherStoreByItsBaseNameAndTheOwnOneWithoutAName) {
  // The fixture's store stands for the profile's own mailbox, whose record has no base
  // name; a second store of the profile caches another mailbox.
  const auto stores = group->getConnectionStoreMap();
  std::vector<StoreRecord> records;
  stores->getStores(0, records);
  const auto ownRecord = std::find_if(records.begin(), records.end(),
                                      [&](const StoreRecord& record) { return record.storeGuid == storeId; });
  ASSERT_NE(ownRecord, records.end());
  StoreRecord own = *ownRecord;
  // An empty name makes the request pass null for the mailbox, which stands for the profile's own
  // one.
  own.mailboxName.clear();
  ASSERT_TRUE(stores->appendStore(own, true));
  const Guid otherStore = vesk::testing::testGuid(0x81);
  const Guid otherRoot = vesk::testing::testGuid(0x82);
  const Guid shared = vesk::testing::testGuid(0x83);
  // Plain copies, because createStore takes pointers to identifiers that can be changed.
  GUID storeGuid = otherStore;
  GUID rootGuid = otherRoot;
  ComPtr<IDbMsgStore> otherStoreObject;
  ASSERT_EQ(hard->createStore(&storeGuid, &rootGuid, _StoreTypes{}, L"shared@example.com", 0, otherStoreObject.put()),
            S_OK);
  {
    // The folder is created in the other store's own database, so it needs a transaction on that
    // store's connection and not the fixture's.
    DbTransaction transaction(group->getDbConnection(otherStore, false, true));
    transaction.execProc("create_folder", shared, otherRoot, std::string("Shared"), std::int32_t{1}, false);
    transaction.commit();
  }
  ComPtr<IDbFolder> otherRootFolder;
  ComPtr<IDbFolder> otherSearch;
  ASSERT_EQ(soft->openFolder(otherRoot, otherStore, 0x1, otherRootFolder.put()), S_OK);
  ASSERT_EQ(otherRootFolder->createFolder(nullptr, const_cast<wchar_t*>(L"Found"), 0, 1, otherSearch.put()), S_OK);

  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  std::vector<GUID> ownFolders{inbox};
  std::vector<GUID> otherFolders{shared};
  ASSERT_EQ(search->setSearchCriteria(bodyOrAttachment(), 1, ownFolders.data(), 0x2 | 0x8), S_OK);
  ASSERT_EQ(otherSearch->setSearchCriteria(bodyOrAttachment(), 1, otherFolders.data(), 0x2 | 0x8), S_OK);
  // Two searches run and each asks once. Their order is not fixed, so the questions are told apart
  // below by the folder they name.
  ASSERT_TRUE(eventually([&] { return SyncEngine::standIn::textSearchQuestions().size() >= 2; }));
  struct Case {
    const char* name;
    Guid folder;
    bool ownMailbox;
    std::wstring mailbox;
  };
  const auto questions = SyncEngine::standIn::textSearchQuestions();
  for (const Case& c :
       {Case{"own store", inbox, true, L""}, Case{"other store", shared, false, L"shared@example.com"}}) {
    SCOPED_TRACE(c.name);
    const auto asked = std::find_if(questions.begin(), questions.end(), [&](const SyncEngine::TextSearchQuestion& q) {
      return itemsOf(q, 'F') == std::vector<std::string>{"F" + c.folder.toPlainString()};
    });
    ASSERT_NE(asked, questions.end());
    EXPECT_EQ(asked->ownMailbox, c.ownMailbox);
    EXPECT_EQ(asked->mailbox, c.mailbox);
  }
  // These objects belong to the second store and are released before the fixture takes the group
  // down.
  otherSearch.reset();
  otherRootFolder.reset();
  otherStoreObject.reset();
}

// Each message combines three things: named by the server or not, kept as headers or held
// completely, and a body that matches or not. The bodies are chosen against the server's list, so
// the results show which side answered.
TEST_F(RunningSearchServerTest, TheResultsTakeTheListsForHeadersTheStoreForChangedMessagesAndFoldersThatAreNotMail) {
  const Guid contacts = vesk::testing::testGuid(0x76);
  makeFolderOfClass(contacts, "Contacts", "IPF.Contact");
  // Bodies of 5 bytes: "hello" matches the search's body condition, "plain" does not.
  auto message = [&](const Guid& folder, const std::string& sid, bool headersOnly, const std::string& body) {
    const Guid id = Guid::create();
    makeMessage(id, folder, sid, [&](DbTransaction& transaction, std::int64_t version) {
      const SqlClient::IStatementPtr insert = transaction.prepare(
          "insert into property (object_version, prop_id, mv_index, prop_type, flags, number, long_string) values "
          "(?, ?, 0, ?, 0, ?, ?)");
      if (headersOnly) {
        sqlClientUtils::bindAndExecute(insert, version, std::int32_t{-20721}, std::int32_t{3}, std::int32_t{1},
                                       sqlClientUtils::NullParam{});
      }
      sqlClientUtils::bindAndExecute(insert, version, std::int32_t{0x1000}, std::int32_t{0x1F},
                                     sqlClientUtils::NullParam{}, body);
    });
    return id;
  };
  const Guid namedHeaders = message(inbox, "nh/00000001N", true, "plain");
  const Guid silentHeaders = message(inbox, "sh/00000001N", true, "hello");
  const Guid namedHeld = message(inbox, "nc/00000001N", false, "plain");
  const Guid silentHeld = message(inbox, "sc/00000001N", false, "hello");
  const Guid contactHeaders = message(contacts, "ch/00000001N", true, "hello");
  const Guid contactHeld = message(contacts, "cc/00000001N", false, "hello");
  // Names "nh/00000001N" and "nc/00000001N", the two messages of the inbox whose body does not
  // match.
  const TextSearchAnswer answer{S_OK, 1, {{0, "nh", 1}, {0, "nc", 1}}};

  // Lists of every folder answer for every unchanged message.
  SyncEngine::standIn::scriptTextSearch(answer);
  const auto running = startUntil(-2, {inbox});
  ASSERT_TRUE(running);
  // Both named messages are found despite the body "plain", and the silent ones are left out
  // despite "hello": the lists alone decide.
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{namedHeaders, namedHeld}; }));
  // A modified message held completely takes the store's answer; one kept as headers
  // keeps the lists'.
  for (const Guid& changed : {namedHeld, silentHeld, silentHeaders}) {
    postMessageEvent(notificationKeyR(otMessage, inbox), 0x10, changed);
  }
  // After the change the store judges the two held messages: "plain" drops out and "hello" comes
  // in. The silent message kept as headers still follows the list and stays out.
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{namedHeaders, silentHeld}; }));

  // Beside a folder that is not mail the lists answer for the mail folder; in the other
  // the lists answer for messages kept as headers and the store for those held completely.
  SyncEngine::standIn::reset();
  SyncEngine::standIn::scriptTextSearch(answer);
  ASSERT_TRUE(start({inbox, contacts}));
  // Waiting for -5 together with the absence of -2 makes sure that the rows are those of the
  // second search.
  EXPECT_TRUE(eventually([&] { return count(-5) == 1 && count(-2) == 0; }));
  // The full search has replaced the rows of the changed messages, so the lists decide in the
  // inbox again. Of the contacts, the held one matches in the store, while the one kept as headers
  // is not named by the server.
  EXPECT_TRUE(eventually([&] {
    return resultIds() == std::set<Guid>{namedHeaders, namedHeld, contactHeld};
  })) << "not "
      << contactHeaders.toString();
}

// Here the server's list is not enough to start from: the store answers the attachment condition
// for messages held completely, even when the server names them.
TEST_F(RunningSearchServerTest, AnAttachmentNameConditionAloneIsAskedButTheStoreAnswersForMessagesHeldCompletely) {
  const Guid headers = addServerMessage(inbox, "h/00000001N", true);
  const Guid held = addServerMessage(inbox, "c/00000001N", false);
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {{0, "h", 1}, {0, "c", 1}}});
  const auto running = start({inbox}, b.sub(kAttachments, b.content(FL_PREFIX, kFileName, b.str(kFileName, "report"))));
  ASSERT_TRUE(running);
  const auto questions = SyncEngine::standIn::textSearchQuestions();
  ASSERT_EQ(itemsOf(questions[0], 'C').size(), 1u);
  // rfind with position 0 tests for a prefix: the item letter C, then the kind of the condition,
  // then the separator.
  EXPECT_EQ(itemsOf(questions[0], 'C')[0].rfind("Cfilename\x1F", 0), 0u) << "the attachment name is asked about";
  // Both names are stored, so the single result below comes from how the query judges the held
  // message and not from a missing row.
  ASSERT_TRUE(eventually([&] { return count(0) == 2 && count(-2) == 1; }));
  // The server's names answer for the message kept as headers only: the message held
  // completely has no such attachment, so the lists cannot be where the search starts.
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{headers}; })) << "not " << held.toString();
  // Two named messages are far below the limit for starting from the list, so the empty subquery
  // is due to the kind of condition.
  EXPECT_TRUE(RunningSearchServerProbe(*running).baseQueryWithNamed(2).subquery.empty());
}

TEST_F(RunningSearchServerTest, TheBaseQueryStartsFromTheServersListOfAtMost5000Messages) {
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  // A body condition alone, because the lists can answer it for every message; with an attachment
  // condition the query would not start from them at any count.
  const auto running = startUntil(-2, {inbox}, b.content(FL_SUBSTRING | FL_IGNORECASE, kBody, b.str(kBody, "hello")));
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  // 5000 is the last count that still uses the list, and 5001 the first that reads the folders.
  // The probe sets the count, so no messages are needed.
  const auto listed = probe.baseQueryWithNamed(5000);
  EXPECT_NE(listed.subquery.find("FROM search_hits sh WHERE sh.folder_id = x'"), std::string::npos) << listed.subquery;
  // Position 0 means that the FROM text begins with the list and joins the rest to it.
  EXPECT_EQ(listed.from.find(listed.subquery), 0u) << listed.from;
  const auto folders = probe.baseQueryWithNamed(5001);
  EXPECT_TRUE(folders.subquery.empty());
  EXPECT_EQ(folders.from, probe.storeOnlyFrom()) << "the base query reads the folders";
  EXPECT_EQ(folders.from.find("search_hits"), std::string::npos) << folders.from;
}

TEST_F(RunningSearchServerTest, AFailedAnswerLeavesTheNoAnswerMarkerAndTheQuestionComesAgainAfterGrowingWaits) {
  SyncEngine::standIn::scriptTextSearch({kFailed, 0, {}});
  const auto clock = useManualClock();
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  EXPECT_TRUE(eventually([&] { return count(-4) == 1; }));
  EXPECT_EQ(hitRows().size(), 1u) << "only the marker";
  EXPECT_FALSE(probe.serverAnswered());
  EXPECT_EQ(probe.retryDelay(), 60000u);
  std::size_t asked = SyncEngine::standIn::textSearchQuestions().size();
  // The waits expected after each further failure. 480000 is followed by 600000 instead of 960000,
  // and the last entry shows that the wait stays there.
  for (const DWORD wait : {120000u, 240000u, 480000u, 600000u, 600000u}) {
    const DWORD before = probe.retryDelay();
    // One millisecond short of the wait, retryServerAnswer must return without asking; the next
    // millisecond makes it due.
    clock->advance(before - 1);
    probe.retryServerAnswer();
    EXPECT_EQ(SyncEngine::standIn::textSearchQuestions().size(), asked) << "not yet after " << before - 1 << " ms";
    clock->advance(1);
    probe.retryServerAnswer();
    EXPECT_EQ(SyncEngine::standIn::textSearchQuestions().size(), ++asked);
    EXPECT_EQ(probe.retryDelay(), wait);
  }
  // Six failures have each written the marker, and still there is one row.
  EXPECT_EQ(count(-4), 1u);

  // A success runs the search with the lists and resets the wait.
  SyncEngine::standIn::reset();
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  // The wait has reached its longest value, so it takes the full 600000 ms until the next question
  // is due.
  clock->advance(600000);
  probe.retryServerAnswer();
  EXPECT_TRUE(probe.serverAnswered());
  // Back at the first wait, so a later failure starts the row of waits from the beginning.
  EXPECT_EQ(probe.retryDelay(), 60000u);
  EXPECT_EQ(count(-4), 0u);
  EXPECT_EQ(count(-1), 1u);
}

// The state of the server's answer has to survive the process, so it is read from the marker rows
// when a search object is created.
TEST_F(RunningSearchServerTest, ARestartedGroupReadsTheStateBackFromTheMarkers) {
  SyncEngine::standIn::scriptTextSearch({kFailed, 0, {}});
  ASSERT_TRUE(start({inbox}));
  ASSERT_TRUE(eventually([&] { return count(-4) == 1; }));
  // Criteria read again (as by a new process) take the state over from the table.
  SyncEngine::standIn::scriptTextSearch({S_OK, 0, {}});
  // A second object for the same search folder, which has asked nothing itself: what it knows
  // about the answer comes from the table.
  const auto fresh = RunningSearch::create(group, versionOf(searchId), {storeId});
  RunningSearchServerProbe probe(*fresh);
  EXPECT_TRUE(probe.hasServerConditions());
  EXPECT_FALSE(probe.serverAnswered());
  fresh->stop();
  // Every marker of an answer is read back into its flag.
  {
    const auto transaction = storeTransaction();
    // The no-answer marker is removed first, because the new object takes the state from the rows
    // it finds and this one says that no answer came.
    searchHits::deleteKind(*transaction, searchId, searchHits::kNoAnswerMarker);
    searchHits::insertMarker(*transaction, searchId, searchHits::kExactMarker);
    searchHits::insertMarker(*transaction, searchId, searchHits::kAllFoldersMarker);
    searchHits::insertMarker(*transaction, searchId, searchHits::kOwnAnswer);
    // The row of a mail folder sets listsPerMailFolder, as the other markers set the flags checked
    // below.
    searchHits::insertMailFolderRows(*transaction, searchId, {inbox});
    transaction->commit();
  }
  const auto answered = RunningSearch::create(group, versionOf(searchId), {storeId});
  RunningSearchServerProbe flags(*answered);
  EXPECT_TRUE(flags.serverAnswered());
  EXPECT_TRUE(flags.listsExact());
  EXPECT_TRUE(flags.listsForAllFolders());
  EXPECT_TRUE(flags.ownAnswersMarked());
  EXPECT_TRUE(flags.listsPerMailFolder());
  answered->stop();
}

// The arrays of an answer come separately from its count. If one array or a single text is
// missing, the whole answer is refused, including the hits that could be read.
TEST_F(RunningSearchServerTest, AnAnswerWhoseCountNamesMissingArraysOrTextsIsNoAnswer) {
  struct Case {
    const char* name;
    TextSearchAnswer answer;
  };
  TextSearchAnswer noNumbers{S_OK, 1, {{0, "abc", 1}}};
  noNumbers.withoutNumbers = true;
  TextSearchAnswer noTexts{S_OK, 1, {{0, "abc", 1}}};
  noTexts.withoutTexts = true;
  TextSearchAnswer noConditions{S_OK, 1, {{0, "abc", 1}}};
  noConditions.withoutConditions = true;
  // The second hit has a null text while the first one is complete, so the check has to look at
  // every text and not just at the array.
  TextSearchAnswer nullText{S_OK, 1, {{0, "abc", 1}, {0, "", 2, true}}};
  const Case cases[] = {{"numbers", noNumbers}, {"texts", noTexts}, {"conditions", noConditions}, {"a text", nullText}};
  // This message fits the readable hit of each case, so a row for condition 0 would show that part
  // of an answer had been used.
  addServerMessage(inbox, "abc/00000001N", true);
  // The full search's question is failed and asked again after the first wait.
  SyncEngine::standIn::scriptTextSearch(nullText);
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  ASSERT_TRUE(eventually([&] { return count(-4) == 1; }));
  EXPECT_EQ(hitRows().size(), 1u) << "only the marker";
  EXPECT_FALSE(probe.serverAnswered());
  EXPECT_EQ(probe.retryDelay(), 60000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncEngine::standIn::reset();
    SyncEngine::standIn::scriptTextSearch(c.answer);
    // Starts with a hit and with exact set, to prove that a refused answer clears both outputs and
    // does not leave them as they were.
    std::vector<searchHits::Hit> hits{{5, "kept"}};
    bool exact = true;
    EXPECT_TRUE(FAILED(probe.requestServerHits({inbox}, nullptr, hits, exact, nullptr)));
    EXPECT_TRUE(hits.empty());
    EXPECT_FALSE(exact);
  }
}

// Calls requestServerHits with invented folders; the method puts their ids into the request
// without looking them up in the store.
TEST_F(RunningSearchServerTest, QuestionsAboutMoreThan2000FoldersAreSplitEvenly) {
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  struct Case {
    std::size_t folders;
    std::vector<std::size_t> parts;
  };
  // 2000 folders still fit one request. With one more, the even split gives 1001 and 1000 instead
  // of 2000 and 1.
  for (const Case& c : {Case{2000, {2000}}, Case{2001, {1001, 1000}}, Case{4500, {1500, 1500, 1500}}}) {
    SCOPED_TRACE(c.folders);
    std::vector<Guid> folders;
    for (std::size_t i = 0; i < c.folders; ++i) folders.push_back(Guid::create());
    SyncEngine::standIn::reset();
    // Every part receives this same answer, so the joined list would hold the hit up to three
    // times if duplicates were kept.
    SyncEngine::standIn::scriptTextSearch({S_OK, 1, {{0, "abc", 1}}});
    std::vector<searchHits::Hit> hits;
    bool exact = false;
    std::vector<Guid> exactFolders;
    ASSERT_EQ(probe.requestServerHits(folders, nullptr, hits, exact, &exactFolders), S_OK);
    std::vector<std::size_t> parts;
    for (const auto& question : SyncEngine::standIn::textSearchQuestions())
      parts.push_back(itemsOf(question, 'F').size());
    EXPECT_EQ(parts, c.parts);
    EXPECT_TRUE(exact);
    // All parts were matched exactly, so their folders together are the whole list again.
    EXPECT_EQ(exactFolders.size(), c.folders);
    EXPECT_EQ(hits, (std::vector<searchHits::Hit>{{0, "abc/00000001N"}})) << "the parts' hits without duplicates";
  }
  // Messages go to their folder's part; one of a folder outside the search is not asked.
  std::vector<Guid> folders;
  for (int i = 0; i < 2001; ++i) folders.push_back(Guid::create());
  // Index 2000 divided by 1001 gives part 1, the second one. The id is in upper case to show that
  // the folder is found whatever the letter case.
  const std::string upper = [&] {
    std::string text = folders[2000].toPlainString();
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
  }();
  const std::vector<std::string> textIds{upper + "/1", Guid::create().toPlainString() + "/2"};
  SyncEngine::standIn::reset();
  std::vector<searchHits::Hit> hits;
  bool exact = false;
  ASSERT_EQ(probe.requestServerHits(folders, &textIds, hits, exact, nullptr), S_OK);
  const auto questions = SyncEngine::standIn::textSearchQuestions();
  ASSERT_EQ(questions.size(), 1u) << "the part without messages is not asked";
  EXPECT_EQ(itemsOf(questions[0], 'F').size(), 1000u);
  // The text id is sent as it was given; lowering serves the search for its part only.
  EXPECT_EQ(itemsOf(questions[0], 'I'), std::vector<std::string>{"I" + textIds[0]});
}

TEST_F(RunningSearchServerTest, MailFoldersAreThoseOfNoteClassesAndThoseWithoutAClass) {
  SyncEngine::standIn::scriptTextSearch({});
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  // The classes cover a sub-class, the plain class in lower case, another class, and one that is a
  // letter too short.
  const Guid notes = vesk::testing::testGuid(0x70);
  const Guid lower = vesk::testing::testGuid(0x71);
  const Guid contacts = vesk::testing::testGuid(0x72);
  const Guid near = vesk::testing::testGuid(0x73);
  makeFolderOfClass(notes, "Notes", "IPF.Note.Sub");
  makeFolderOfClass(lower, "Lower", "ipf.note");
  makeFolderOfClass(contacts, "Contacts", "IPF.Contact");
  makeFolderOfClass(near, "Near", "IPF.Not");
  std::vector<Guid> mail;
  bool allMail = true;
  // The archive has no class and counts as mail. The notes folder is given twice but must come
  // back once.
  EXPECT_TRUE(probe.mailFolderScope({notes, lower, contacts, near, archive, notes}, mail, allMail));
  EXPECT_EQ(std::set<Guid>(mail.begin(), mail.end()), (std::set<Guid>{notes, lower, archive}));
  EXPECT_EQ(mail.size(), 3u) << "repeated folders once";
  EXPECT_FALSE(allMail);
  // No mail folder among them makes the method return false, which is how collectServerAnswer
  // knows that there is nothing to ask.
  EXPECT_FALSE(probe.mailFolderScope({contacts}, mail, allMail));
  EXPECT_TRUE(probe.mailFolderScope({lower, archive}, mail, allMail));
  EXPECT_TRUE(allMail);
}

// Where lists cover every folder, a changed message held completely needs a row of its own, so
// that the store's answer replaces the server's for it.
TEST_F(RunningSearchServerTest, AChangedMessageHeldCompletelyGetsOneOwnAnswerRowOneKeptAsHeadersNone) {
  SyncEngine::standIn::scriptTextSearch({});
  const auto running = startUntil(-2, {inbox});
  ASSERT_TRUE(running) << "the lists cover every folder";
  const Guid held = addServerMessage(inbox, "a/00000001N", false);
  const Guid headers = addServerMessage(inbox, "b/00000001N", true);
  const Guid last = addServerMessage(inbox, "c/00000001N", false);
  // Modifications as the store notifies them; the last one shows the others were handled.
  for (const Guid& message : {held, headers, held, headers, last}) {
    postMessageEvent(notificationKeyR(otMessage, inbox), 0x10, message);
  }
  ASSERT_TRUE(eventually([&] { return count(-3) == 2; }));
  const auto rows = hitRows();
  const auto own = rows.equal_range(-3);
  // A multiset keeps repeated rows visible, where a set would hide them.
  std::multiset<Guid> marked;
  for (auto row = own.first; row != own.second; ++row) marked.insert(row->second);
  EXPECT_EQ(marked, (std::multiset<Guid>{held, last}));
  EXPECT_TRUE(RunningSearchServerProbe(*running).ownAnswersMarked());
}

TEST_F(RunningSearchServerTest, NewMessagesAreAskedAboutTwoSecondsAfterTheFirstWithExactLists) {
  // The text id begins with the folder's id, because the part before the first "/" ties a message
  // to its folder.
  const std::string text = inbox.toPlainString() + "/m1";
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  // The scripted text and the number 1 become text + "/00000001N", exactly the id of the message
  // added below.
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {{0, text, 1}}});
  const auto clock = useManualClock();
  const auto running = startUntil(-1, {inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  const std::string sid = text + "/00000001N";
  const Guid m = addServerMessage(inbox, sid, true);
  arrive(m, probe, *clock);
  clock->advance(1999);
  // A short wait in real time: the manual clock stands still, so this gives the search's thread
  // the chance to ask too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SyncEngine::standIn::textSearchQuestions().size(), 1u) << "not before two seconds";
  clock->advance(1);
  ASSERT_TRUE(eventually([&] { return SyncEngine::standIn::textSearchQuestions().size() == 2; }));
  // Index 0 is the question of the full search; this is the one about the new message.
  const auto question = SyncEngine::standIn::textSearchQuestions()[1];
  EXPECT_EQ(itemsOf(question, 'I'), std::vector<std::string>{"I" + sid});
  // The folder is sent along with the message, so the question stays limited to the place the
  // message lies in.
  EXPECT_EQ(itemsOf(question, 'F'), std::vector<std::string>{"F" + inbox.toPlainString()});
  EXPECT_TRUE(eventually([&] {
    const auto rows = hitRows();
    return rows.count(0) == 1 && rows.find(0)->second == m;
  }));
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{m}; }));
}

// Times on the manual clock count from the added folder: the first answer comes at 15 seconds,
// inside the one-minute interval, the second at 15 + 45 + 15 = 75 seconds, after it.
TEST_F(RunningSearchServerTest, WithWordSearchListsNewMessagesWait15SecondsAndAnExactAnswerRerunsAfterTheInterval) {
  const std::string first = inbox.toPlainString() + "/m1";
  const std::string second = inbox.toPlainString() + "/m2";
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});                // the full search: exact
  SyncEngine::standIn::scriptTextSearch({S_OK, 0, {}});                // an added folder: word search
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {{0, first, 1}}});   // the first new message
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {{0, second, 1}}});  // the second, then the full search again
  const auto clock = useManualClock();
  const auto running = startUntil(-1, {inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  // The word-search answer about an added folder mixes the lists: the rerun interval
  // (one minute) starts.
  ASSERT_EQ(probe.fillAddition({archive}), S_OK);
  EXPECT_FALSE(probe.listsExact());
  EXPECT_EQ(count(-1), 0u);

  const Guid m1 = addServerMessage(inbox, first + "/00000001N", true);
  arrive(m1, probe, *clock);
  clock->advance(14999);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SyncEngine::standIn::textSearchQuestions().size(), 2u) << "not before 15 seconds";
  clock->advance(1);
  ASSERT_TRUE(eventually([&] {
    const auto rows = hitRows();
    return rows.count(0) == 1 && rows.find(0)->second == m1;
  })) << "the exact answer inside the interval is stored";
  auto questions = SyncEngine::standIn::textSearchQuestions();
  // The three are the full search, the added folder and the first new message.
  ASSERT_EQ(questions.size(), 3u) << "no new search";
  EXPECT_EQ(itemsOf(questions[2], 'I'), std::vector<std::string>{"I" + first + "/00000001N"});
  // One exact answer about a single message does not make lists exact that came in part from a
  // word search.
  EXPECT_FALSE(probe.listsExact());

  // After the interval an exact answer runs the search again, which makes the lists exact.
  clock->advance(45000);
  const Guid m2 = addServerMessage(inbox, second + "/00000001N", true);
  arrive(m2, probe, *clock);
  clock->advance(15000);
  ASSERT_TRUE(eventually([&] { return count(-1) == 1; }));
  questions = SyncEngine::standIn::textSearchQuestions();
  // The fourth question is about the second message, and its exact answer sets off the fifth, a
  // new full search.
  ASSERT_EQ(questions.size(), 5u);
  EXPECT_EQ(itemsOf(questions[3], 'I'), std::vector<std::string>{"I" + second + "/00000001N"});
  EXPECT_TRUE(itemsOf(questions[4], 'I').empty()) << "the full search asks about the folders";
  EXPECT_TRUE(probe.listsExact());
  // The last scripted answer is given again to the full search and names the second message alone,
  // so the first one loses its hit and leaves the results.
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{m2}; }));
}

// A new message can arrive before it has its server text id. Without the id there is nothing to
// ask about, so it waits in the batch, but not for ever.
TEST_F(RunningSearchServerTest, ANewMessageWithoutItsTextIdGoesBackIntoTheBatchAtMost15Times) {
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  const auto running = startUntil(-1, {inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  const Guid m = addServerMessage(inbox, "", true);
  // The message is passed in the first round only. In the following rounds it must still be in the
  // batch from the round before, so the size stays 1 fifteen times.
  for (int round = 1; round <= 15; ++round)
    EXPECT_EQ(probe.processNewMessages(round == 1 ? std::vector<Guid>{m} : std::vector<Guid>{}), 1u) << round;
  EXPECT_EQ(probe.processNewMessages({}), 0u) << "dropped the sixteenth time";
  EXPECT_EQ(SyncEngine::standIn::textSearchQuestions().size(), 1u) << "nothing asked about it";
}

// The marker for every folder would become false once a folder that is not mail joins. It is
// replaced by one row for each mail folder that the lists already cover.
TEST_F(RunningSearchServerTest, AddingNonMailFoldersToListsOfEveryFolderNamesTheMailFolders) {
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  const auto running = startUntil(-2, {inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  ASSERT_TRUE(probe.listsForAllFolders());
  const Guid contacts = vesk::testing::testGuid(0x74);
  makeFolderOfClass(contacts, "Contacts", "IPF.Contact");
  const std::size_t asked = SyncEngine::standIn::textSearchQuestions().size();
  // The addition holds no mail folder, so the call succeeds without asking and merely rewrites the
  // markers.
  EXPECT_EQ(probe.fillAddition({contacts}), S_OK);
  EXPECT_EQ(SyncEngine::standIn::textSearchQuestions().size(), asked) << "no mail folder to ask about";
  const auto rows = hitRows();
  EXPECT_EQ(rows.count(-2), 0u);
  ASSERT_EQ(rows.count(-5), 1u);
  // The row names the folder searched from the start; the added contacts folder gets none.
  EXPECT_EQ(rows.find(-5)->second, inbox);
  EXPECT_FALSE(probe.listsForAllFolders());
  EXPECT_TRUE(probe.listsPerMailFolder());
}

TEST_F(RunningSearchServerTest, AClientStoppingTheSearchDuringTheQuestionDropsTheAnswer) {
  SyncEngine::standIn::scriptTextSearch({kFailed, 0, {}});
  const auto clock = useManualClock();
  // The first question fails, which leaves a wait of 60 seconds and a search that
  // retryServerAnswer may ask about again.
  const auto running = startUntil(-4, {inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  // The pass that wrote the marker schedules its retry from the clock's time after the
  // marker is in the table; the clock moves on only once it has.
  probe.waitUntilPassEnds();
  SyncEngine::standIn::reset();
  TextSearchAnswer answer{S_OK, 1, {}};
  // Runs inside the question, so the stop comes after the first check of retryServerAnswer and
  // before its second one.
  answer.whileAsked = [&] { running->onStopSearch(); };
  SyncEngine::standIn::scriptTextSearch(answer);
  // Exactly the first wait, so the next call is due and does ask.
  clock->advance(60000);
  probe.retryServerAnswer();
  EXPECT_EQ(SyncEngine::standIn::textSearchQuestions().size(), 1u);
  EXPECT_FALSE(probe.serverAnswered());
  // The retry returned before running the search, so the marker of the earlier failure is still
  // there and the state stays unanswered.
  EXPECT_EQ(count(-4), 1u);
  EXPECT_EQ(count(-1), 0u) << "the search did not run with the answer";
}

}  // namespace
