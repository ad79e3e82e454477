// Running searches whose full searches use the full-text index: the messages of a real
// store paged into the search daemon stand-in by the indexing service, a table of
// restrictions whose results are the evaluator's with the index and without it (no
// usable text, a failed daemon query), the open contents table of the search folder,
// the single-message statement's check, changes that arrive while a full search runs,
// and client threads during the full searches of two search folders.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "dbserver/query/testing/RestrictionBuilder.h"
#include "dbserver/search/RunningSearch.h"
#include "dbserver/search/RunningSearchStrategy.h"
#include "dbserver/search/SearchCandidates.h"
#include "dbserver/search/testing/IndexedSearchFixture.h"
#include "dbserver/tables/QueryConstructor.h"
#include "platform/hresults.h"
#include "platform/testing/WaitBound.h"
#include "platform/testing/Watchdog.h"

// The single-message statement of a search, keyed on the parent folder instead of the
// message: every message of the folder answers, as from a store whose view gives two
// rows for one message; and the step of a full search between its new subscriptions and
// the drop of its old ones.
class RunningSearchProbe {
 public:
  explicit RunningSearchProbe(RunningSearch& search) : search_(search) {}

  // Run by the search's next full searches on their thread at that step; empty: none.
  void betweenSubscriptions(std::function<void()> hook) {
    CLockGuard guard(search_.searchLock_);
    search_.betweenSubscriptions_ = std::move(hook);
  }

  SearchResult searchKeyedOnParent(const Guid& folder) {
    CLockGuard guard(search_.searchLock_);
    search_.messageQuery_ =
        QueryConstructor::create(nullptr, nullptr, search_.criteria_->restriction.get(), tableKind::contents,
                                 boost::make_shared<ParentKeyed>(search_), search_.accessor_.getLogger(),
                                 queryLimit::byIdentifier, "o.parent_id as parent_id");
    try {
      SearchResult found = search_.performIncrementalSearch(folder);
      search_.messageQuery_.reset();
      return found;
    } catch (...) {
      search_.messageQuery_.reset();
      throw;
    }
  }

 private:
  class ParentKeyed : public RunningSearchStrategy {
   public:
    explicit ParentKeyed(RunningSearch& search) : RunningSearchStrategy(search, nullptr, false, false) {}
    std::string getKeyColumn() const override { return "parent_id"; }
  };

  RunningSearch& search_;
};

namespace {

using namespace vesk::testing;

constexpr ULONG kSubject = 0x0037001F;
constexpr ULONG kBody = 0x1000001F;
constexpr ULONG kFlags = 0x0E070003;
constexpr ULONG kShallow = 0x2 | 0x8;
constexpr ULONG kRecursive = 0x2 | 0x4;

std::string listed(const std::set<Guid>& ids) {
  std::string text;
  for (const Guid& id : ids) text += id.toString() + " ";
  return text;
}

class IndexedSearchTest : public IndexedSearchFixture {
 protected:
  void SetUp() override {
    IndexedSearchFixture::SetUp();
    ASSERT_EQ(group->getNotificationEngine(engine.put()), S_OK);
    ASSERT_EQ(ComObject<RecordingAdviseSink>::create(completions), S_OK);
    ASSERT_EQ(engine->subscribe(notificationKey(1, searchId).c_str(), 0x80, completions.get(), 1, &cookie), S_OK);
  }
  void TearDown() override {
    if (engine && cookie != 0) engine->unsubscribe(cookie);
    engine.reset();
    IndexedSearchFixture::TearDown();
  }

  // Sets the criteria and waits until that search is complete.
  HRESULT searchFor(SRestriction* restriction, std::vector<GUID> folders, ULONG flags) {
    const std::size_t before = completions->count();
    const HRESULT hr = setCriteria(*restriction, std::move(folders), flags);
    if (SUCCEEDED(hr) && !completions->waitForCalls(before + 1)) return E_ABORT;
    return hr;
  }
  SRestriction* content(ULONG tag, const char* text) {
    return build.content(FL_SUBSTRING | FL_IGNORECASE, tag, build.str(tag, text));
  }
  SRestriction* unread() { return build.bitmask(BMR_EQZ, kFlags, 0x1); }
  // The next query of the index fails.
  void failNextQuery() { daemon.failNext("SELECT id FROM " + indexTable() + " WHERE MATCH", "syntax error"); }
  // Polls until the condition holds, for as long as a slow (instrumented) build may take
  // to work off a long queue of events; false after that bound.
  static bool within(std::chrono::seconds bound, const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // A new message in the folder that the searches find, announced after it is indexed:
  // the search folders' events are worked off in order, so once it is among the results
  // of each search folder, every change posted before it has been applied there.
  bool workedOff(const Guid& folder, const char* subject, const char* body, const std::vector<Guid>& searchFolders) {
    const Guid marker = addMessage(folder, subject, body, false);
    if (!indexed({marker})) return false;
    postMessageEvent(notificationKeyR(otMessage, folder), 0x04, marker);
    return within(std::chrono::seconds(240), [&] {
      for (const Guid& searchFolder : searchFolders)
        if (resultIdsOf(searchFolder).count(marker) == 0) return false;
      return true;
    });
  }

  ComPtr<IDbNotificationEngine> engine;
  ComPtr<ComObject<RecordingAdviseSink>> completions;
  unsigned long long cookie = 0;
  RestrictionBuilder build;
};

TEST_F(IndexedSearchTest, TheResultsAreTheEvaluatorsWithTheIndexAndWithoutIt) {
  addMessage(inbox, "alpha report", "the quarterly figures", true);
  addMessage(inbox, "beta", "budget plan", false);
  addMessage(inbox, "alphabet soup", "nothing here", false);
  addMessage(inbox, "delta", std::nullopt, true);
  addMessage(sub, "alpha below", "quarterly budget", true);
  addMessage(sub, "gamma", "holiday photos", false);
  addMessage(sub, "beta", "quarterlyish notes", true);
  addMessage(archive, "Alpha archived", "QUARTERLY review", false);
  addMessage(inbox, "re: -- draft...", "quarterly costs - 50%", false);
  addMessage(sub, "...", "it's late", true);
  ASSERT_TRUE(indexedAll()) << serviceLog->errors();

  struct Case {
    const char* name;
    SRestriction* restriction;
    std::vector<GUID> folders;
    ULONG flags;
    bool index;  // the index answers its text
  };
  const Case cases[] = {
      {"subject equal, shallow",
       build.prop(RELOP_EQ, kSubject, build.str(kSubject, "beta")),
       {inbox, archive},
       kShallow,
       true},
      {"no text, recursive", unread(), {inbox}, kRecursive, false},
      {"body text, shallow", content(kBody, "quarterly"), {inbox}, kShallow, true},
      {"body text, recursive", content(kBody, "quarterly"), {inbox}, kRecursive, true},
      {"body words in another order", content(kBody, "figures quarterly"), {inbox, archive}, kShallow, true},
      {"subject or body text, shallow",
       build.orOf({content(kSubject, "alpha"), content(kBody, "budget")}),
       {inbox, archive},
       kShallow,
       true},
      {"text and unread, recursive from the root",
       build.andOf({content(kBody, "quarterly"), unread()}),
       {rootId},
       kRecursive,
       true},
      {"not text, recursive", build.notOf(content(kBody, "quarterly")), {inbox}, kRecursive, true},
      {"text the index cannot answer", build.orOf({content(kBody, "budget"), unread()}), {inbox}, kRecursive, false},
      // Texts without a word give the index nothing to look for: the statement decides.
      {"subject of dots only", content(kSubject, "..."), {inbox}, kRecursive, false},
      {"body apostrophe", content(kBody, "'"), {inbox}, kRecursive, false},
      {"body percent sign", content(kBody, "%"), {inbox, archive}, kShallow, false},
      {"subject backslash", content(kSubject, "\\"), {inbox}, kRecursive, false},
      {"body text and a subject dash",
       build.andOf({content(kBody, "quarterly"), content(kSubject, "-")}),
       {inbox},
       kRecursive,
       true},
  };
  std::size_t differing = 0;  // cases whose results with the index differ from those without
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const bool recursive = (test.flags & 0x4) != 0;
    markUntouched();
    ASSERT_EQ(searchFor(test.restriction, test.folders, test.flags), S_OK);
    // With the index, its word matching answers the text conditions.
    const std::set<Guid> results = expected(*test.restriction, test.folders, recursive, test.index);
    EXPECT_EQ(resultIds(), results) << listed(resultIds()) << "\n" << listed(results);
    const std::set<std::int64_t> candidates = indexedIds();
    if (test.index) {
      const std::set<std::int64_t> found = versionsOf(results);
      EXPECT_TRUE(candidates.count(kUntouched) == 0 &&
                  std::includes(candidates.begin(), candidates.end(), found.begin(), found.end()))
          << "the statement joined the index's candidates";
    } else {
      EXPECT_EQ(candidates, std::set<std::int64_t>{kUntouched}) << "no usable text: the search runs without the index";
    }

    // A failed daemon query: the same search without the index, whose text conditions
    // match substrings.
    if (!test.index) continue;
    markUntouched();
    failNextQuery();
    ASSERT_EQ(searchFor(test.restriction, test.folders, test.flags), S_OK);
    const std::set<Guid> substrings = expected(*test.restriction, test.folders, recursive);
    EXPECT_EQ(resultIds(), substrings) << listed(resultIds()) << "\n" << listed(substrings);
    EXPECT_EQ(indexedIds(), std::set<std::int64_t>{kUntouched});
    differing += results != substrings ? 1 : 0;
  }
  EXPECT_GT(differing, 0u) << "the table tells the index's answers from the statement's own";
}

TEST_F(IndexedSearchTest, TheOpenContentsTableShowsTheRowsOnceTheSearchIsComplete) {
  const Guid a = addMessage(inbox, "alpha one", "the quarterly figures", true);
  const Guid b = addMessage(sub, "alpha two", "quarterly budget", false);
  addMessage(inbox, "other", "holiday photos", false);
  ASSERT_TRUE(indexedAll()) << serviceLog->errors();
  ComPtr<IDbTable> table;
  ASSERT_EQ(search->getContentsTable(0, table.put()), S_OK);
  ComPtr<ComObject<RecordingAdviseSink>> tableSink;
  ASSERT_EQ(ComObject<RecordingAdviseSink>::create(tableSink), S_OK);
  ULONGLONG connection = 0;
  ASSERT_EQ(table->advise(tableSink.get(), 1, &connection), S_OK);
  EXPECT_EQ(tableIds(*table), std::set<Guid>{});

  // With the index: one statement fills the results, and the table reloads.
  SRestriction* quarterly = content(kBody, "quarterly");
  ASSERT_EQ(searchFor(quarterly, {inbox}, kRecursive), S_OK);
  ASSERT_EQ(resultIds(), (std::set<Guid>{a, b}));
  EXPECT_TRUE(eventually([&] { return tableIds(*table) == std::set<Guid>{a, b}; })) << listed(tableIds(*table));
  EXPECT_TRUE(tableSink->waitForCalls(1)) << "the table told its client";

  // Without the index the rows come one batch at a time, after the old ones went.
  failNextQuery();
  ASSERT_EQ(searchFor(quarterly, {inbox}, kShallow), S_OK);
  ASSERT_EQ(resultIds(), std::set<Guid>{a});
  EXPECT_TRUE(eventually([&] { return tableIds(*table) == std::set<Guid>{a}; })) << listed(tableIds(*table));

  // A search that finds nothing empties the table.
  ASSERT_EQ(searchFor(content(kBody, "nowhere"), {inbox}, kRecursive), S_OK);
  EXPECT_TRUE(eventually([&] { return tableIds(*table).empty(); })) << listed(tableIds(*table));
  EXPECT_EQ(table->unadvise(connection), S_OK);
}

TEST_F(IndexedSearchTest, TwoDistinctRowsForOneMessageAreACorruptStore) {
  addMessage(inbox, "alpha one", "body", false);
  const Guid lone = addMessage(archive, "alpha two", "body", true);
  ASSERT_EQ(searchFor(content(kSubject, "alpha"), {inbox, archive}, kShallow), S_OK);
  RunningSearchProbe probe(*runningSearch());
  // One row: the message found.
  const SearchResult found = probe.searchKeyedOnParent(archive);
  EXPECT_EQ(found.resultId, lone);
  EXPECT_TRUE(found.unread);
  // Two distinct rows.
  addMessage(inbox, "alpha three", "body", false);
  try {
    probe.searchKeyedOnParent(inbox);
    ADD_FAILURE() << "two distinct rows are refused";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), MAPI_E_CORRUPT_STORE);
    const std::string text = error.what();
    EXPECT_NE(text.find("More than one distinct row returned when searching for message " + inbox.toString() +
                        " in search folder " + searchId.toString()),
              std::string::npos)
        << text;
  }
}

// A full search with the index holds the store's candidates from the index's answer
// until its statement has read them. A message added meanwhile, which the index never
// holds, reaches the results through its event, queued while the full search runs; a
// message deleted meanwhile is not among them.
TEST_F(IndexedSearchTest, ChangesArrivingDuringAFullSearchReachItsResults) {
  const Watchdog watchdog("changes during a full search", std::chrono::seconds(300));
  const Guid kept = addMessage(inbox, "kept", "quarterly news", true);
  const Guid dropped = addMessage(inbox, "dropped", "quarterly", false);
  addMessage(inbox, "other", "holiday photos", false);
  ASSERT_TRUE(indexedAll()) << serviceLog->errors();
  SRestriction* quarterly = content(kBody, "quarterly");
  ASSERT_EQ(searchFor(quarterly, {inbox}, kShallow), S_OK);
  ASSERT_EQ(resultIds(), (std::set<Guid>{kept, dropped}));

  Guid late;
  {
    // The next full search waits for the candidates before its statement; it has
    // subscribed again and removed the old results once setCriteria returns.
    std::unique_lock<std::mutex> candidates = searchScope::lockIndexedIds(namespaceId());
    const std::size_t before = completions->count();
    ASSERT_EQ(setCriteria(*quarterly, {inbox}, kShallow), S_OK);
    late = addMessage(inbox, "late", "quarterly figures", false);
    postMessageEvent(notificationKeyR(otMessage, inbox), 0x04, late);
    softDelete(dropped);
    postMessageEvent(notificationKeyR(otMessage, inbox), 0x08, dropped);
    candidates.unlock();
    ASSERT_TRUE(completions->waitForCalls(before + 1));
  }

  ASSERT_TRUE(workedOff(inbox, "marker", "quarterly", {searchId}));
  const std::set<Guid> results = expected(*quarterly, {inbox}, false, true);
  EXPECT_EQ(results.count(late), 1u);
  EXPECT_EQ(results.count(dropped), 0u);
  EXPECT_EQ(resultIds(), results) << listed(resultIds()) << "\n" << listed(results);
}

// A full search without folder lists subscribes to its folders again. A message added
// and announced while it does, which the index does not hold, is not found by the
// search's statement: it reaches the results through its event, heard on the old
// subscriptions or the new ones.
TEST_F(IndexedSearchTest, AMessageAnnouncedWhileTheFullSearchSubscribesAgainReachesItsResults) {
  const Watchdog watchdog("a message announced between the subscriptions", std::chrono::seconds(300));
  const Guid kept = addMessage(inbox, "kept", "quarterly news", true);
  addMessage(inbox, "other", "holiday photos", false);
  ASSERT_TRUE(indexedAll()) << serviceLog->errors();
  SRestriction* quarterly = content(kBody, "quarterly");
  ASSERT_EQ(searchFor(quarterly, {inbox}, kShallow), S_OK);
  ASSERT_EQ(resultIds(), std::set<Guid>{kept});

  RunningSearchProbe probe(*runningSearch());
  std::atomic<int> held{0};
  Guid late;
  probe.betweenSubscriptions([&] {
    if (held++ != 0) return;
    late = addMessage(inbox, "late", "quarterly figures", false);
    postMessageEvent(notificationKeyR(otMessage, inbox), 0x04, late);
  });
  ASSERT_EQ(searchFor(quarterly, {inbox}, kShallow), S_OK);
  probe.betweenSubscriptions({});
  ASSERT_EQ(held.load(), 1);

  ASSERT_TRUE(workedOff(inbox, "marker", "quarterly", {searchId}));
  const std::set<Guid> results = expected(*quarterly, {inbox}, false, true);
  EXPECT_EQ(results.count(late), 1u);
  EXPECT_EQ(resultIds(), results) << listed(resultIds()) << "\n" << listed(results);
}

class IndexedSearchGateTest : public IndexedSearchTest {
 protected:
  IndexedSearchGateTest() {
    // Shared: the logger may call it after the test has ended.
    serviceLog->onLine = [gate = gate](const std::string& line) { gate->onLine(line); };
  }
  std::shared_ptr<StatementGate> gate = std::make_shared<StatementGate>();
};

// A message saved just before a search is made, whose index update is still queued: the
// search's full search waits until the update is in the index, so the message is among
// the results (no later event would bring it there).
TEST_F(IndexedSearchGateTest, AMessageWhoseIndexUpdateIsStillQueuedIsFoundByANewSearch) {
  const Watchdog watchdog("a message whose index update is queued", std::chrono::seconds(300));
  const Guid kept = addMessage(inbox, "kept", "quarterly news", true);
  addMessage(inbox, "other", "holiday photos", false);
  ASSERT_TRUE(indexedAll()) << serviceLog->errors();

  // The update is held at its first statement until the search has sent its index query
  // or begun to wait for the queued tasks.
  const Guid late = addMessage(inbox, "late", "quarterly figures", false);
  gate->arm("DELETE FROM " + indexTable() + " where object_id = '" + late.toPlainString() + "'",
            [](const std::string& line) {
              return line.find(" WHERE MATCH(") != std::string::npos || line.rfind("[FTS] A search waits", 0) == 0;
            });
  queueIndexing(late);
  ASSERT_TRUE(gate->waitUntilHeld()) << serviceLog->errors();

  SRestriction* quarterly = content(kBody, "quarterly");
  ASSERT_EQ(searchFor(quarterly, {inbox}, kShallow), S_OK);
  EXPECT_EQ(gate->releasedBy().rfind("[FTS] A search waits", 0), 0u) << gate->releasedBy();
  EXPECT_EQ(resultIds(), (std::set<Guid>{kept, late})) << listed(resultIds());
}

TEST_F(IndexedSearchTest, ClientThreadsDuringIndexedFullSearchesOfTwoSearchFoldersLeaveBothResultSetsRight) {
  const Watchdog watchdog("clients during indexed full searches", vesk::testing::kWaitBound);
  ComPtr<IDbFolder> second;
  ASSERT_EQ(root->createFolder(nullptr, const_cast<wchar_t*>(L"Found 2"), 0, 1, second.put()), S_OK);
  GUID secondGuid{};
  ASSERT_EQ(second->getId(&secondGuid), S_OK);
  // Texts whose words are also their only substrings that the searches look for: the
  // single results, read without the index, agree with the full searches.
  struct Text {
    const char* subject;
    const char* body;
  };
  const Text texts[] = {
      {"alpha note", "quarterly news"}, {"beta", "budget talk"}, {"gamma", "holiday photos"}, {"delta", "quarterly"}};
  const Guid folders[] = {inbox, sub, archive};
  for (int i = 0; i < 24; ++i) addMessage(folders[i % 3], texts[i % 4].subject, texts[i % 4].body, i % 2 == 0);
  ASSERT_TRUE(indexedAll()) << serviceLog->errors();
  SRestriction* quarterly = content(kBody, "quarterly");
  SRestriction* either = build.orOf({content(kSubject, "alpha"), content(kBody, "budget")});
  GUID secondFolders[2] = {inbox, archive};

  // Eight clients add messages, flip them or delete some. Each new message is in the index
  // before its event is posted, as a full search can only find what the index holds; a
  // write that meets another client's is made again, as the objects do.
  auto retrying = [](auto&& write) {
    for (int attempt = 0;; ++attempt) {
      try {
        return write();
      } catch (const std::exception&) {
        if (attempt == 200) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  };
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 8 && !failed; ++i) {
        const Guid folder = folders[(t + i) % 3];
        const Text& text = texts[(t * 3 + i) % 4];
        const bool isUnread = i % 2 == 0;
        const Guid id = retrying([&] { return addMessage(folder, text.subject, text.body, isUnread); });
        if (!indexed({id})) {
          ADD_FAILURE() << "not indexed: " << id.toString();
          failed = true;
          return;
        }
        postMessageEvent(notificationKeyR(otMessage, folder), 0x04, id);
        if (i % 4 == 3) {
          retrying([&] { softDelete(id); });
          postMessageEvent(notificationKeyR(otMessage, folder), 0x08, id);
        } else {
          retrying([&] { setUnread(id, !isUnread); });
          postMessageEvent(notificationKeyR(otMessage, folder), 0x10, id);
        }
      }
    });
  }
  // Meanwhile both search folders run their full searches with the index, twice each.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(setCriteria(*quarterly, {inbox}, kRecursive), S_OK);
    EXPECT_EQ(second->setSearchCriteria(either, 2, secondFolders, kShallow), S_OK);
  }
  for (auto& client : clients) client.join();
  ASSERT_FALSE(failed.load());

  // The results are read once both search folders have worked off every event posted.
  ASSERT_TRUE(workedOff(inbox, "alpha note", "quarterly news", {searchId, Guid(secondGuid)}));
  const std::set<Guid> first = expected(*quarterly, {inbox}, true, true);
  const std::set<Guid> other = expected(*either, {inbox, archive}, false, true);
  EXPECT_GT(first.size(), 20u);
  EXPECT_GT(other.size(), 20u);
  EXPECT_EQ(resultIds(), first) << listed(resultIds()) << "\n" << listed(first);
  EXPECT_EQ(resultIdsOf(Guid(secondGuid)), other) << listed(resultIdsOf(Guid(secondGuid))) << "\n" << listed(other);
}

}  // namespace
