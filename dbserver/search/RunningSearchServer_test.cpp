// The mail server's part of running searches in online mode on a real profile: the
// hits table and its helpers, the questions the synchronizator receives, the hits and
// markers an answer leaves, failures with their growing waits, splits by folders and
// the mail-folder test.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "config/Registry/RegistryConfig.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/db/ConnectionStoreMap.h"
#include "dbserver/query/testing/RestrictionBuilder.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/SearchHitsTable.h"
#include "dbserver/search/ServerSearchConditions.h"
#include "dbserver/search/testing/RunningSearchFixture.h"
#include "platform/kernel/Clock.h"
#include "platform/kernel/ManualClock.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/syncengine/SyncEngineStandIn.h"

// The search's server members, called under its search lock as its thread calls them.
class RunningSearchServerProbe {
 public:
  explicit RunningSearchServerProbe(RunningSearch& search) : search_(search) {}

  HRESULT requestServerHits(const std::vector<Guid>& folders, const std::vector<std::string>* textIds,
                            std::vector<searchHits::Hit>& hits, bool& exact, std::vector<Guid>* exactFolders) {
    CLockGuard guard(search_.searchLock_);
    return search_.requestServerHits(folders, textIds, hits, exact, exactFolders);
  }
  bool mailFolderScope(const std::vector<Guid>& folders, std::vector<Guid>& out, bool& allMail) {
    CLockGuard guard(search_.searchLock_);
    return search_.mailFolderScope(&folders, out, &allMail);
  }
  void markServerAnswerMissing(HRESULT hr) {
    CLockGuard guard(search_.searchLock_);
    search_.markServerAnswerMissing(hr, false);
  }
  void retryServerAnswer() {
    CLockGuard guard(search_.searchLock_);
    search_.retryServerAnswer();
  }
  void markOwnAnswer(const Guid& message) {
    CLockGuard guard(search_.searchLock_);
    search_.markOwnAnswer(message);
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
  std::string subqueryWithNamed(std::uint64_t named) {
    CLockGuard guard(search_.searchLock_);
    const std::uint64_t kept = search_.serverNamedCount_;
    search_.serverNamedCount_ = named;
    std::string text = search_.serverListSubquery();
    search_.serverNamedCount_ = kept;
    return text;
  }
  // The messages join the batch, which is then asked about; answers the batch left.
  std::size_t processNewMessages(const std::vector<Guid>& messages) {
    CLockGuard guard(search_.searchLock_);
    search_.pendingNewMessages_.insert(messages.begin(), messages.end());
    search_.processNewMessages();
    return search_.pendingNewMessages_.size();
  }
  HRESULT fillAddition(const std::vector<Guid>& added) {
    CLockGuard guard(search_.searchLock_);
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

 private:
  RunningSearch& search_;
};

namespace {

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

  // A message kept as headers (the marker property with its flag 0x2 clear) or held
  // completely, with its server text id and its body.
  Guid addServerMessage(const Guid& folder, const std::string& sid, bool headersOnly, std::size_t bodyBytes = 0) {
    const Guid id = Guid::create();
    makeMessage(id, folder, sid, [&](DbTransaction& transaction, std::int64_t version) {
      const SqlClient::IStatementPtr insert = transaction.prepare(
          "insert into property (object_version, prop_id, mv_index, prop_type, flags, number, long_string) values "
          "(?, ?, 0, ?, 0, ?, ?)");
      if (headersOnly) {
        sqlClientUtils::bindAndExecute(insert, version, std::int32_t{-20721}, std::int32_t{3}, std::int32_t{1},
                                       sqlClientUtils::NullParam{});
      }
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
  void setContainerClass(const Guid& folder, const std::string& containerClass) {
    const std::int64_t version = versionOf(folder).version;
    const auto transaction = storeTransaction();
    sqlClientUtils::bindAndExecute(
        transaction->prepare("insert into property (object_version, prop_id, mv_index, prop_type, flags, string) "
                             "values (?, 13843, 0, 31, 0, ?)"),
        version, containerClass);
    transaction->commit();
  }
  static std::vector<std::string> itemsOf(const SyncEngine::TextSearchQuestion& question, char prefix) {
    std::vector<std::string> found;
    for (const std::string& item : question.items) {
      if (!item.empty() && item[0] == prefix) found.push_back(item);
    }
    return found;
  }

  vesk::testing::RestrictionBuilder b;
  ComPtr<SyncEngine::ISynchronizator> synchronizator;
};

TEST_F(RunningSearchServerTest, HitsGoInBatchesOfFiftyOfOneConditionAndHelpersWriteEachRowOnce) {
  SyncEngine::standIn::scriptTextSearch({});
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  probe.createTable();
  probe.createTable();
  std::vector<searchHits::Hit> hits;
  std::vector<Guid> messages;
  for (int i = 0; i < 120; ++i) {
    const std::string sid = "t" + std::to_string(1000 + i) + "/00000001N";
    messages.push_back(addServerMessage(inbox, sid, true));
    hits.emplace_back(0, sid);
    if (i < 7) hits.emplace_back(1, sid);
  }
  hits.emplace_back(1, "without/00000009N");
  std::sort(hits.begin(), hits.end());
  const Guid other = Guid::create();
  {
    const auto transaction = storeTransaction();
    EXPECT_EQ(searchHits::insertBySid(*transaction, searchId, hits, false), 4u) << "50, 50, 20 and 8 text ids";
    EXPECT_EQ(searchHits::insertBySid(*transaction, searchId, hits, true), 4u);
    searchHits::insertMarker(*transaction, searchId, searchHits::kNoAnswerMarker);
    searchHits::insertMarker(*transaction, searchId, searchHits::kNoAnswerMarker);
    searchHits::insertMailFolderRows(*transaction, searchId, {inbox, archive});
    searchHits::insertMailFolderRows(*transaction, searchId, {inbox});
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

TEST_F(RunningSearchServerTest, LongBodiesOfMessagesHeldCompletelyInExactFoldersTakeTheStoresAnswer) {
  SyncEngine::standIn::scriptTextSearch({});
  ASSERT_TRUE(start({inbox}));
  const Guid longHeld = addServerMessage(inbox, "a/00000001N", false, 400000);
  addServerMessage(inbox, "b/00000001N", false, 393216);
  addServerMessage(inbox, "c/00000001N", true, 400000);
  addServerMessage(archive, "d/00000001N", false, 400000);
  for (const bool byIndex : {true, false}) {
    SCOPED_TRACE(byIndex ? "through the index" : "folder by folder");
    const auto transaction = storeTransaction();
    sqlClientUtils::bindAndExecute(transaction->prepare("delete from search_hits where folder_id = ?"), searchId);
    EXPECT_EQ(searchHits::markLongBodyOwnAnswers(*transaction, searchId, {inbox}, byIndex), 1);
    EXPECT_EQ(searchHits::markLongBodyOwnAnswers(*transaction, searchId, {inbox}, byIndex), 0);
    transaction->commit();
    const auto rows = hitRows();
    ASSERT_EQ(rows.count(-3), 1u);
    EXPECT_EQ(rows.find(-3)->second, longHeld);
  }
}

TEST_F(RunningSearchServerTest, TheServersAnswerLandsInTheHitsWithItsMarkersAndAnswersForHeaders) {
  const Guid named = addServerMessage(inbox, "abc/00000001N", true);
  const Guid silent = addServerMessage(inbox, "xyz/00000001N", true);
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {{0, "abc", 1}, {0, "abc", 1}, {1, "nosid", 2}}});
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  const auto questions = SyncEngine::standIn::textSearchQuestions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_FALSE(questions[0].ownMailbox);
  EXPECT_EQ(questions[0].mailbox, L"owner@example.com") << "the store's base name in the store map";
  std::vector<std::string> expected;
  const ServerSearchConditions conditions(searchId, bodyOrAttachment());
  for (const ServerTextCriterion& criterion : conditions.getCriteria()) {
    expected.push_back("C" + ServerSearchConditions::criterionKey(criterion));
  }
  ASSERT_EQ(expected.size(), 2u);
  expected.push_back("F" + inbox.toPlainString());
  EXPECT_EQ(questions[0].items, expected);
  EXPECT_NE(expected[0].find('\x1F'), std::string::npos) << "keys keep their separators";
  EXPECT_TRUE(eventually([&] { return count(-1) == 1 && count(-2) == 1; })) << "exact lists of mail folders only";
  const auto rows = hitRows();
  EXPECT_EQ(rows.count(0), 1u);
  EXPECT_EQ(rows.find(0)->second, named);
  EXPECT_EQ(rows.count(1), 0u);
  EXPECT_EQ(rows.count(-4), 0u);
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{named}; })) << "not " << silent.toString();

  RunningSearchServerProbe probe(*running);
  // The own mailbox has no base name: it is asked about with a null name.
  const auto stores = group->getConnectionStoreMap();
  StoreRecord own;
  own.storeGuid = storeId;
  ASSERT_TRUE(stores->getProviderId(storeId, own.providerGuid));
  ASSERT_TRUE(stores->getStoreFlags(storeId, own.storeFlags));
  for (ULONG number = 1; number < 1000 && own.storeNumber == 0; ++number) {
    Guid found;
    if (stores->hasStoreNumber(number, found) && found == storeId) own.storeNumber = static_cast<std::int32_t>(number);
  }
  ASSERT_TRUE(stores->appendStore(own, true));
  SyncEngine::standIn::reset();
  std::vector<searchHits::Hit> hits;
  bool exact = false;
  ASSERT_EQ(probe.requestServerHits({inbox}, nullptr, hits, exact, nullptr), S_OK);
  ASSERT_EQ(SyncEngine::standIn::textSearchQuestions().size(), 1u);
  EXPECT_TRUE(SyncEngine::standIn::textSearchQuestions()[0].ownMailbox);
}

TEST_F(RunningSearchServerTest, TheServerListSubqueryNamesAtMost5000Messages) {
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  const auto running = start({inbox}, b.content(FL_SUBSTRING | FL_IGNORECASE, kBody, b.str(kBody, "hello")));
  ASSERT_TRUE(running);
  ASSERT_TRUE(eventually([&] { return count(-2) == 1; }));
  RunningSearchServerProbe probe(*running);
  const std::string subquery = probe.subqueryWithNamed(5000);
  EXPECT_NE(subquery.find("FROM search_hits sh WHERE sh.folder_id = x'"), std::string::npos) << subquery;
  EXPECT_TRUE(probe.subqueryWithNamed(5001).empty());
}

TEST_F(RunningSearchServerTest, AFailedAnswerLeavesTheNoAnswerMarkerAndTheQuestionComesAgainAfterGrowingWaits) {
  SyncEngine::standIn::scriptTextSearch({kFailed, 0, {}});
  auto clock = std::make_shared<vesk::kernel::ManualClock>(1000000);
  const vesk::kernel::ClockOverride override(clock);
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  EXPECT_TRUE(eventually([&] { return count(-4) == 1; }));
  EXPECT_EQ(hitRows().size(), 1u) << "only the marker";
  EXPECT_FALSE(probe.serverAnswered());
  EXPECT_EQ(probe.retryDelay(), 60000u);
  std::size_t asked = SyncEngine::standIn::textSearchQuestions().size();
  for (const DWORD wait : {120000u, 240000u, 480000u, 600000u, 600000u}) {
    const DWORD before = probe.retryDelay();
    clock->advance(before - 1);
    probe.retryServerAnswer();
    EXPECT_EQ(SyncEngine::standIn::textSearchQuestions().size(), asked) << "not yet after " << before - 1 << " ms";
    clock->advance(1);
    probe.retryServerAnswer();
    EXPECT_EQ(SyncEngine::standIn::textSearchQuestions().size(), ++asked);
    EXPECT_EQ(probe.retryDelay(), wait);
  }
  EXPECT_EQ(count(-4), 1u);

  // A success runs the search with the lists and resets the wait.
  SyncEngine::standIn::reset();
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  clock->advance(600000);
  probe.retryServerAnswer();
  EXPECT_TRUE(probe.serverAnswered());
  EXPECT_EQ(probe.retryDelay(), 60000u);
  EXPECT_EQ(count(-4), 0u);
  EXPECT_EQ(count(-1), 1u);
}

TEST_F(RunningSearchServerTest, ARestartedGroupReadsTheStateBackFromTheMarkers) {
  SyncEngine::standIn::scriptTextSearch({kFailed, 0, {}});
  ASSERT_TRUE(start({inbox}));
  ASSERT_TRUE(eventually([&] { return count(-4) == 1; }));
  // Criteria read again (as by a new process) take the state over from the table.
  SyncEngine::standIn::scriptTextSearch({S_OK, 0, {}});
  const auto fresh = RunningSearch::create(group, versionOf(searchId), {storeId});
  RunningSearchServerProbe probe(*fresh);
  EXPECT_TRUE(probe.hasServerConditions());
  EXPECT_FALSE(probe.serverAnswered());
  fresh->stop();
}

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
  TextSearchAnswer nullText{S_OK, 1, {{0, "abc", 1}, {0, "", 2, true}}};
  const Case cases[] = {{"numbers", noNumbers}, {"texts", noTexts}, {"conditions", noConditions}, {"a text", nullText}};
  SyncEngine::standIn::scriptTextSearch({});
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncEngine::standIn::reset();
    SyncEngine::standIn::scriptTextSearch(c.answer);
    std::vector<searchHits::Hit> hits{{5, "kept"}};
    bool exact = true;
    EXPECT_TRUE(FAILED(probe.requestServerHits({inbox}, nullptr, hits, exact, nullptr)));
    EXPECT_TRUE(hits.empty());
    EXPECT_FALSE(exact);
  }
}

TEST_F(RunningSearchServerTest, QuestionsAboutMoreThan2000FoldersAreSplitEvenly) {
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  struct Case {
    std::size_t folders;
    std::vector<std::size_t> parts;
  };
  for (const Case& c : {Case{2000, {2000}}, Case{2001, {1001, 1000}}, Case{4500, {1500, 1500, 1500}}}) {
    SCOPED_TRACE(c.folders);
    std::vector<Guid> folders;
    for (std::size_t i = 0; i < c.folders; ++i) folders.push_back(Guid::create());
    SyncEngine::standIn::reset();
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
    EXPECT_EQ(exactFolders.size(), c.folders);
    EXPECT_EQ(hits, (std::vector<searchHits::Hit>{{0, "abc/00000001N"}})) << "the parts' hits without duplicates";
  }
  // Messages go to their folder's part; one of a folder outside the search is not asked.
  std::vector<Guid> folders;
  for (int i = 0; i < 2001; ++i) folders.push_back(Guid::create());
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
  EXPECT_EQ(itemsOf(questions[0], 'I'), std::vector<std::string>{"I" + textIds[0]});
}

TEST_F(RunningSearchServerTest, MailFoldersAreThoseOfNoteClassesAndThoseWithoutAClass) {
  SyncEngine::standIn::scriptTextSearch({});
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  const Guid notes = vesk::testing::testGuid(0x70);
  const Guid lower = vesk::testing::testGuid(0x71);
  const Guid contacts = vesk::testing::testGuid(0x72);
  const Guid near = vesk::testing::testGuid(0x73);
  makeFolder(notes, "Notes");
  makeFolder(lower, "Lower");
  makeFolder(contacts, "Contacts");
  makeFolder(near, "Near");
  setContainerClass(notes, "IPF.Note.Sub");
  setContainerClass(lower, "ipf.note");
  setContainerClass(contacts, "IPF.Contact");
  setContainerClass(near, "IPF.Not");
  std::vector<Guid> mail;
  bool allMail = true;
  EXPECT_TRUE(probe.mailFolderScope({notes, lower, contacts, near, archive, notes}, mail, allMail));
  EXPECT_EQ(std::set<Guid>(mail.begin(), mail.end()), (std::set<Guid>{notes, lower, archive}));
  EXPECT_EQ(mail.size(), 3u) << "repeated folders once";
  EXPECT_FALSE(allMail);
  EXPECT_FALSE(probe.mailFolderScope({contacts}, mail, allMail));
  EXPECT_TRUE(probe.mailFolderScope({lower, archive}, mail, allMail));
  EXPECT_TRUE(allMail);
}

TEST_F(RunningSearchServerTest, AChangedMessageHeldCompletelyGetsOneOwnAnswerRowOneKeptAsHeadersNone) {
  SyncEngine::standIn::scriptTextSearch({});
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  RunningSearchServerProbe probe(*running);
  const Guid held = addServerMessage(inbox, "a/00000001N", false);
  const Guid headers = addServerMessage(inbox, "b/00000001N", true);
  for (int i = 0; i < 2; ++i) {
    probe.markOwnAnswer(held);
    probe.markOwnAnswer(headers);
  }
  const auto rows = hitRows();
  ASSERT_EQ(rows.count(-3), 1u);
  EXPECT_EQ(rows.find(-3)->second, held);
}

TEST_F(RunningSearchServerTest, NewMessagesAreAskedAboutTwoSecondsAfterTheFirstWithExactLists) {
  const std::string text = inbox.toPlainString() + "/m1";
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {{0, text, 1}}});
  auto clock = std::make_shared<vesk::kernel::ManualClock>(1000000);
  const vesk::kernel::ClockOverride override(clock);
  ASSERT_TRUE(start({inbox}));
  ASSERT_TRUE(eventually([&] { return count(-1) == 1; }));
  const std::string sid = text + "/00000001N";
  const Guid m = addServerMessage(inbox, sid, true);
  postMessageEvent(notificationKeyR(otMessage, inbox), 0x04, m);
  // The search thread waits for the batch two seconds after the message came.
  ASSERT_TRUE(clock->awaitDeadline(1000000 + 2000, std::chrono::seconds(10)));
  clock->advance(1999);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SyncEngine::standIn::textSearchQuestions().size(), 1u) << "not before two seconds";
  clock->advance(1);
  ASSERT_TRUE(eventually([&] { return SyncEngine::standIn::textSearchQuestions().size() == 2; }));
  const auto question = SyncEngine::standIn::textSearchQuestions()[1];
  EXPECT_EQ(itemsOf(question, 'I'), std::vector<std::string>{"I" + sid});
  EXPECT_EQ(itemsOf(question, 'F'), std::vector<std::string>{"F" + inbox.toPlainString()});
  EXPECT_TRUE(eventually([&] {
    const auto rows = hitRows();
    return rows.count(0) == 1 && rows.find(0)->second == m;
  }));
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{m}; }));
}

TEST_F(RunningSearchServerTest, ANewMessageWithoutItsTextIdGoesBackIntoTheBatchAtMost15Times) {
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  ASSERT_TRUE(eventually([&] { return count(-1) == 1; }));
  RunningSearchServerProbe probe(*running);
  const Guid m = addServerMessage(inbox, "", true);
  for (int round = 1; round <= 15; ++round)
    EXPECT_EQ(probe.processNewMessages(round == 1 ? std::vector<Guid>{m} : std::vector<Guid>{}), 1u) << round;
  EXPECT_EQ(probe.processNewMessages({}), 0u) << "dropped the sixteenth time";
  EXPECT_EQ(SyncEngine::standIn::textSearchQuestions().size(), 1u) << "nothing asked about it";
}

TEST_F(RunningSearchServerTest, AddingNonMailFoldersToListsOfEveryFolderNamesTheMailFolders) {
  SyncEngine::standIn::scriptTextSearch({S_OK, 1, {}});
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  ASSERT_TRUE(eventually([&] { return count(-2) == 1; }));
  RunningSearchServerProbe probe(*running);
  ASSERT_TRUE(probe.listsForAllFolders());
  const Guid contacts = vesk::testing::testGuid(0x74);
  makeFolder(contacts, "Contacts");
  setContainerClass(contacts, "IPF.Contact");
  const std::size_t asked = SyncEngine::standIn::textSearchQuestions().size();
  EXPECT_EQ(probe.fillAddition({contacts}), S_OK);
  EXPECT_EQ(SyncEngine::standIn::textSearchQuestions().size(), asked) << "no mail folder to ask about";
  const auto rows = hitRows();
  EXPECT_EQ(rows.count(-2), 0u);
  ASSERT_EQ(rows.count(-5), 1u);
  EXPECT_EQ(rows.find(-5)->second, inbox);
  EXPECT_FALSE(probe.listsForAllFolders());
  EXPECT_TRUE(probe.listsPerMailFolder());
}

TEST_F(RunningSearchServerTest, AClientStoppingTheSearchDuringTheQuestionDropsTheAnswer) {
  SyncEngine::standIn::scriptTextSearch({kFailed, 0, {}});
  auto clock = std::make_shared<vesk::kernel::ManualClock>(1000000);
  const vesk::kernel::ClockOverride override(clock);
  const auto running = start({inbox});
  ASSERT_TRUE(running);
  ASSERT_TRUE(eventually([&] { return count(-4) == 1; }));
  RunningSearchServerProbe probe(*running);
  SyncEngine::standIn::reset();
  TextSearchAnswer answer{S_OK, 1, {}};
  answer.whileAsked = [&] { running->onStopSearch(); };
  SyncEngine::standIn::scriptTextSearch(answer);
  clock->advance(60000);
  probe.retryServerAnswer();
  EXPECT_EQ(SyncEngine::standIn::textSearchQuestions().size(), 1u);
  EXPECT_FALSE(probe.serverAnswered());
  EXPECT_EQ(count(-4), 1u);
  EXPECT_EQ(count(-1), 0u) << "the search did not run with the answer";
}

}  // namespace
