// Running searches on a real profile: full searches through the search folder object,
// single results from store notifications, stops, and the mended faults.

#include "dbserver/search/RunningSearch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dbserver/objects/testing/MessageObjectTesting.h"
#include "dbserver/search/SearchCriteria.h"
#include "dbserver/search/testing/RunningSearchFixture.h"
#include "dbserver/tables/IDbTable.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using vesk::testing::longProp;
using vesk::testing::Restrictions;

class RunningSearchTest : public vesk::testing::RunningSearchFixture {};

TEST_F(RunningSearchTest, CriteriaUpdatesRunFullSearchesOverTheSearchedFolders) {
  addMessage(inbox, "alpha report", true);
  addMessage(inbox, "beta");
  addMessage(sub, "alpha below", true);
  addMessage(archive, "Alpha archived");
  Restrictions r;
  struct Case {
    const char* name;
    SRestriction restriction;
    std::vector<GUID> folders;
    ULONG flags;
    std::size_t found;  // how many the evaluator selects
  };
  const Case cases[] = {
      {"subject equal, shallow", r.subjectIs(u"beta"), {inbox}, 0x2 | 0x8, 1},
      {"text, shallow", r.subjectContains(u"ALPHA"), {inbox, archive}, 0x2 | 0x8, 2},
      {"text, recursive", r.subjectContains(u"alpha"), {inbox}, 0x2 | 0x4, 2},
      {"subject equal, recursive from the root", r.subjectIs(u"beta"), {rootId}, 0x2 | 0x4, 1},
      {"nothing matches", r.subjectIs(u"gamma"), {inbox, archive}, 0x2 | 0x8, 0},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<Guid> wanted = expected(c.restriction, c.folders, (c.flags & 0x4) != 0);
    EXPECT_EQ(wanted.size(), c.found);
    ASSERT_EQ(setCriteria(c.restriction, c.folders, c.flags), S_OK);
    // The call returns once the old results are gone; the rest follows on the thread.
    EXPECT_TRUE(eventually([&] { return resultIds() == wanted; }));
    ComPtr<IDbFolder> reopened;
    EXPECT_TRUE(eventually([&] {
      reopened.reset();
      return SUCCEEDED(soft->openFolder(searchId, storeId, 0x1, reopened.put())) &&
             longProp(*reopened, 0x36020003) == static_cast<long>(wanted.size()) &&
             longProp(*reopened, 0x36030003) == unreadOf(wanted);
    }));
  }
}

}  // namespace

namespace {

class RunningSearchUpdates : public vesk::testing::RunningSearchFixture {
 protected:
  void SetUp() override {
    RunningSearchFixture::SetUp();
    ASSERT_EQ(group->getNotificationEngine(engine.put()), S_OK);
    ASSERT_EQ(ComObject<vesk::testing::RecordingAdviseSink>::create(tableSink), S_OK);
    ASSERT_EQ(engine->subscribe(notificationKeyT(otMessage, searchId).c_str(), 0xFC, tableSink.get(), 1, &cookie),
              S_OK);
  }
  void TearDown() override {
    if (engine && cookie != 0) engine->unsubscribe(cookie);
    engine.reset();
    RunningSearchFixture::TearDown();
  }
  // The event types of the result notifications the tables got, one entry per array.
  std::vector<std::vector<ULONG>> tableEvents() {
    std::vector<std::vector<ULONG>> events;
    for (const auto& call : tableSink->calls()) {
      auto& types = events.emplace_back();
      for (const auto& record : call.records) types.push_back(record.eventType);
    }
    return events;
  }
  long count(ULONG tag) {
    ComPtr<IDbFolder> reopened;
    if (FAILED(soft->openFolder(searchId, storeId, 0x1, reopened.put()))) return -2;
    return longProp(*reopened, tag);
  }

  ComPtr<IDbNotificationEngine> engine;
  ComPtr<ComObject<vesk::testing::RecordingAdviseSink>> tableSink;
  unsigned long long cookie = 0;
};

TEST_F(RunningSearchUpdates, StoreNotificationsKeepSingleResultsAndCountsRight) {
  const Guid a = addMessage(inbox, "alpha one");
  addMessage(inbox, "beta one");
  Restrictions r;
  SRestriction alpha = r.subjectContains(u"alpha");
  // What the evaluator selects, with its counts, is what the search folder holds.
  auto resultsRight = [&] {
    const std::set<Guid> wanted = expected(alpha, {inbox}, false);
    return eventually([&] { return resultIds() == wanted; }) && eventually([&] {
             return count(0x36020003) == static_cast<long>(wanted.size()) && count(0x36030003) == unreadOf(wanted);
           });
  };
  ASSERT_EQ(setCriteria(alpha, {inbox}, 0x2), S_OK);
  ASSERT_TRUE(resultsRight());
  ASSERT_EQ(resultIds(), std::set<Guid>{a});

  // A new matching message: its row, a created notification, the counts.
  const Guid m = addMessage(inbox, "alpha two", true);
  postMessageEvent(notificationKeyR(otMessage, inbox), 0x04, m);
  EXPECT_TRUE(resultsRight());

  // An unread flip: the row and the counts.
  setUnread(a, true);
  postMessageEvent(notificationKeyR(otMessage, inbox), 0x10, a);
  EXPECT_TRUE(eventually([&] { return resultRows()[a]; }));
  EXPECT_TRUE(resultsRight());

  // A message that no longer matches, or is gone, leaves the results.
  softDelete(m);
  postMessageEvent(notificationKeyR(otMessage, inbox), 0x08, m);
  EXPECT_TRUE(resultsRight());
  EXPECT_EQ(resultIds(), std::set<Guid>{a});

  // A folder outside the search sends the search nothing.
  const Guid outside = addMessage(archive, "alpha elsewhere");
  postMessageEvent(notificationKeyR(otMessage, archive), 0x04, outside);

  // An attachment in an array: the events before it are queued, the rest is dropped.
  const Guid first = addMessage(inbox, "alpha three");
  const Guid third = addMessage(inbox, "alpha four");
  const EntryId ids[3] = {EntryId::fromComponents(storeId, otMessage, first),
                          EntryId::fromComponents(storeId, otAttachment, first),
                          EntryId::fromComponents(storeId, otMessage, third)};
  NOTIFICATION notifications[3]{};
  const ULONG types[3] = {MAPI_MESSAGE, MAPI_ATTACH, MAPI_MESSAGE};
  for (int i = 0; i < 3; ++i) {
    notifications[i].ulEventType = 0x04;
    notifications[i].info.obj.ulObjType = types[i];
    notifications[i].info.obj.cbEntryID = ids[i].size();
    notifications[i].info.obj.lpEntryID = reinterpret_cast<ENTRYID*>(const_cast<BYTE*>(ids[i].data()));
  }
  _NOTIFICATION_ARRAY array{3, notifications};
  EXPECT_EQ(runningSearch()->onNotify(&array), MAPI_E_UNEXPECTED_TYPE);
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{a, first}; }));

  // Every change reached the search folder's tables: the full search's batch, then
  // created, modified, deleted and created (each sent once its row is written).
  ASSERT_TRUE(eventually([&] { return tableEvents().size() == 5; }));
  const auto events = tableEvents();
  std::vector<ULONG> singles;
  for (std::size_t i = events.size() - 4; i < events.size(); ++i) {
    ASSERT_EQ(events[i].size(), 1u);
    singles.push_back(events[i][0]);
  }
  EXPECT_EQ(singles, (std::vector<ULONG>{0x04, 0x10, 0x08, 0x04}));
}

}  // namespace

namespace {

TEST_F(RunningSearchUpdates, RowByRowResultsComeInBatchesOfFiftyAndAStopKeepsWhatWasWritten) {
  for (int i = 0; i < 120; ++i) addMessage(i % 2 == 0 ? inbox : sub, "alpha " + std::to_string(i));
  addMessage(inbox, "other");
  Restrictions r;
  SRestriction alpha = r.subjectContains(u"alpha");
  ASSERT_EQ(setCriteria(alpha, {inbox}, 0x2 | 0x4), S_OK);
  ASSERT_TRUE(eventually([&] { return resultIds().size() == 120; }));
  ASSERT_TRUE(eventually([&] { return tableEvents().size() == 3; }));
  std::vector<std::size_t> batches;
  for (const auto& event : tableEvents()) {
    batches.push_back(event.size());
    for (const ULONG type : event) EXPECT_EQ(type, 0x04u);
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{50, 50, 20}));

  // Run again and stop at the first batch: the fifty found and notified stay.
  const auto running = runningSearch();
  // The first call of the run is the reload after the old results went.
  tableSink->hook = [&running, calls = 0]() mutable {
    if (++calls == 2) running->onStopSearch();
  };
  const std::size_t before = tableEvents().size();
  ASSERT_EQ(setCriteria(alpha, {inbox}, 0x2 | 0x4), S_OK);
  EXPECT_TRUE(eventually([&] { return count(0x36020003) == 50; }));
  const auto events = tableEvents();
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before], std::vector<ULONG>{0x80}) << "the old results went: the tables reload";
  EXPECT_EQ(events[before + 1].size(), 50u);
  EXPECT_EQ(resultIds().size(), 50u);
}

TEST_F(RunningSearchUpdates, OneStatementFillOrdersByDeliveryTimeForACountRestriction) {
  std::vector<Guid> betas;
  for (int i = 0; i < 4; ++i) {
    const Guid id = addMessage(inbox, "beta");
    const auto transaction = storeTransaction();
    sqlClientUtils::bindAndExecute(transaction->prepare("update object set delivery_time = ? where id = ?"),
                                   std::int64_t{1000 + i * (i % 2 == 0 ? 1 : -1) * 100}, id);
    transaction->commit();
    betas.push_back(id);
  }
  // Delivery times 1000, 900, 1200, 700: the two newest are the first and the third.
  Restrictions r;
  SRestriction beta = r.subjectIs(u"beta");
  SRestriction first{};
  first.rt = RES_COUNT;
  first.res.resCount.ulCount = 2;
  first.res.resCount.lpRes = &beta;
  ASSERT_EQ(setCriteria(first, {inbox}, 0x2), S_OK);
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{betas[0], betas[2]}; }));
  EXPECT_TRUE(eventually([&] { return !tableEvents().empty(); }));
  EXPECT_EQ(tableEvents().back(), std::vector<ULONG>{0x80}) << "a one-statement fill reloads the tables";
  EXPECT_TRUE(eventually([&] { return count(0x36020003) == 2; }));
}

}  // namespace

namespace {

TEST_F(RunningSearchUpdates, AStartedSearchKeepsItsStoredRowsAndRunsNoFullSearch) {
  const Guid a = addMessage(inbox, "alpha one");
  Restrictions r;
  SRestriction alpha = r.subjectContains(u"alpha");
  ASSERT_EQ(setCriteria(alpha, {inbox}, 0x2), S_OK);
  ASSERT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{a}; }));
  // A stored row that a full search would remove.
  const Guid stale = addMessage(inbox, "no match");
  {
    const auto transaction = storeTransaction();
    sqlClientUtils::bindAndExecute(
        transaction->prepare(
            "insert into search_results (folder_id, parent_id, result_id, unread) values (?, ?, ?, 'F')"),
        searchId, inbox, stale);
    transaction->commit();
  }
  const auto started = RunningSearch::create(group, versionOf(searchId), versionOf(storeId));
  ASSERT_TRUE(started->getCriteria());
  EXPECT_EQ(started->getSearchedFolders(), std::vector<Guid>{inbox});
  // Its thread runs: a later event is handled, and the stored rows are still the results.
  const Guid later = addMessage(inbox, "alpha later");
  postMessageEvent(notificationKeyR(otMessage, inbox), 0x04, later);
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{a, stale, later}; }));
}

TEST_F(RunningSearchUpdates, DeletingTheSearchFolderStopsItsSearchWhichTheGroupThenDrops) {
  boost::weak_ptr<RunningSearch> watched = runningSearch();
  ASSERT_FALSE(watched.expired());
  EXPECT_FALSE(watched.lock()->getCriteria()) << "a folder without criteria runs nothing";
  ASSERT_EQ(root->deleteFolder(searchId, 1, 1), S_OK);
  EXPECT_TRUE(eventually([&] { return watched.lock()->isStopped(); }));
  search.reset();
  // The next lookup drops it; the last reference ends its thread.
  ComPtr<IDbFolder> other;
  ASSERT_EQ(root->createFolder(nullptr, const_cast<wchar_t*>(L"Other"), 0, 1, other.put()), S_OK);
  EXPECT_TRUE(watched.expired());
}

TEST_F(RunningSearchUpdates, AFailedUnsubscriptionStillStopsTheSearch) {
  auto made = RunningSearch::create(group, versionOf(searchId), versionOf(storeId));
  // Every subscription of the engine gone behind the search's back.
  for (unsigned long long c = 1; c < 200; ++c) engine->unsubscribe(c);
  cookie = 0;
  EXPECT_EQ(made->stop(), MAPI_E_NOT_FOUND);
  EXPECT_TRUE(made->isStopped());
  EXPECT_EQ(made->stop(), S_OK);
  made->onUpdateSearchCriteria();  // returns at once on a stopped search
  made.reset();                    // the thread has left its loop: the destructor returns
}

TEST_F(RunningSearchUpdates, AFailureBeforeTheOldResultsGoKeepsItsOwnCode) {
  const Guid a = addMessage(inbox, "alpha one");
  // A blob cut short, stored as the folder's criteria.
  BYTE bytes[5] = {0x40, 0, 0, 0, 0x01};
  SPropValue value{};
  value.ulPropTag = kSearchCriteriaTag;
  value.Value.bin.cb = sizeof bytes;
  value.Value.bin.lpb = bytes;
  _SPropValueArray values{1, &value};
  ASSERT_EQ(search->setProps(&values, nullptr), S_OK);
  ASSERT_EQ(search->saveChanges(0), S_OK);
  const auto running = runningSearch();
  try {
    running->onUpdateSearchCriteria();
    ADD_FAILURE() << "a corrupt blob is refused";
  } catch (const DbUtilities::TooComplexException&) {
    ADD_FAILURE() << "only a statement too complex is too complex";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), MAPI_E_CORRUPT_DATA);
  }
  // The thread goes on once the folder has criteria it can read.
  struct {
    ULONG count;
    ULONG tag;
  } tags{1, kSearchCriteriaTag};
  ASSERT_EQ(search->deleteProps(reinterpret_cast<SPropTagArray*>(&tags), nullptr), S_OK);
  ASSERT_EQ(search->saveChanges(0), S_OK);
  Restrictions r;
  SRestriction alpha = r.subjectContains(u"alpha");
  ASSERT_EQ(setCriteria(alpha, {inbox}, 0x2), S_OK);
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{a}; }));
}

TEST_F(RunningSearchUpdates, AResultWhoseRowCannotBeWrittenIsNoResult) {
  Restrictions r;
  SRestriction alpha = r.subjectContains(u"alpha");
  ASSERT_EQ(setCriteria(alpha, {inbox}, 0x2), S_OK);
  ASSERT_TRUE(eventually([&] { return count(0x36020003) == 0; }));
  const Guid x = addMessage(inbox, "alpha x");
  auto rowOf = [&](bool insert) {
    const auto transaction = storeTransaction();
    sqlClientUtils::bindAndExecute(
        transaction->prepare(insert ? "insert into search_results (folder_id, parent_id, result_id, unread) values "
                                      "(?, ?, ?, 'F')"
                                    : "delete from search_results where folder_id = ? and parent_id = ? and "
                                      "result_id = ?"),
        searchId, inbox, x);
    transaction->commit();
  };
  // The row is there already, so the search's insert fails for good.
  rowOf(true);
  postMessageEvent(notificationKeyR(otMessage, inbox), 0x04, x);
  const Guid marker = addMessage(inbox, "alpha marker");
  postMessageEvent(notificationKeyR(otMessage, inbox), 0x04, marker);
  ASSERT_TRUE(eventually([&] { return resultIds().count(marker) == 1; }));
  // The message is no result in memory either: its next event writes the row.
  rowOf(false);
  postMessageEvent(notificationKeyR(otMessage, inbox), 0x10, x);
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{x, marker}; }));
  EXPECT_TRUE(eventually([&] { return count(0x36020003) == 2; }));
}

}  // namespace

namespace {

TEST_F(RunningSearchUpdates, FolderChangesSearchNewSubfoldersAndDropRemovedOnes) {
  const Guid a = addMessage(sub, "alpha below");
  const Guid b = addMessage(inbox, "alpha above");
  ComPtr<ComObject<vesk::testing::RecordingAdviseSink>> folderSink;
  ASSERT_EQ(ComObject<vesk::testing::RecordingAdviseSink>::create(folderSink), S_OK);
  unsigned long long folderCookie = 0;
  ASSERT_EQ(engine->subscribe(notificationKey(1, searchId).c_str(), 0x80, folderSink.get(), 1, &folderCookie), S_OK);
  Restrictions r;
  SRestriction alpha = r.subjectContains(u"alpha");
  ASSERT_EQ(setCriteria(alpha, {inbox}, 0x2 | 0x4), S_OK);
  ASSERT_EQ(expected(alpha, {inbox}, true), (std::set<Guid>{a, b}));
  ASSERT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{a, b}; }));
  EXPECT_TRUE(folderSink->waitForCalls(1)) << "the search folder's sinks hear that the search is complete";

  // A folder made below a searched folder is searched.
  makeFolderBelow(deeper, sub, "Deeper");
  const Guid c = addMessage(deeper, "alpha deeper");
  postEvent(notificationKeyR(otFolder, sub), 0x04, deeper, true);
  EXPECT_TRUE(eventually([&] { return resultIds() == expected(alpha, {inbox}, true); }));
  EXPECT_EQ(resultIds().count(c), 1u);
  EXPECT_EQ(runningSearch()->getSearchedFolders().size(), 3u);

  // A searched folder deleted: its messages leave the results.
  ComPtr<IDbFolder> parent;
  ASSERT_EQ(soft->openFolder(sub, storeId, 0x1, parent.put()), S_OK);
  ASSERT_EQ(parent->deleteFolder(deeper, 1, 1), S_OK);
  forgetFolder(deeper);
  EXPECT_TRUE(eventually([&] { return resultIds() == expected(alpha, {inbox}, true); }));
  EXPECT_TRUE(eventually([&] { return count(0x36020003) == 2; }));
  engine->unsubscribe(folderCookie);
}

// A search folder holds no messages: one made below a searched folder is known to the
// group before its creation is announced, changes no searched folder and leaves the
// results as they were; a message folder made after it is searched as ever.
TEST_F(RunningSearchUpdates, ASearchFolderMadeBelowASearchedFolderChangesNoSearchedFolder) {
  const Guid a = addMessage(inbox, "alpha above");
  Restrictions r;
  SRestriction alpha = r.subjectContains(u"alpha");
  ASSERT_EQ(setCriteria(alpha, {inbox}, 0x2 | 0x4), S_OK);
  ASSERT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{a}; }));
  const std::vector<Guid> before = runningSearch()->getSearchedFolders();

  ComPtr<IDbFolder> parent;
  ASSERT_EQ(soft->openFolder(inbox, storeId, 0x1, parent.put()), S_OK);
  ComPtr<IDbFolder> inner;
  ASSERT_EQ(parent->createFolder(nullptr, const_cast<wchar_t*>(L"Inner search"), 0, 1, inner.put()), S_OK);
  GUID innerId{};
  ASSERT_EQ(inner->getId(&innerId), S_OK);
  EXPECT_TRUE(group->isKnownSearchFolder(innerId));
  EXPECT_FALSE(group->isKnownSearchFolder(inbox));

  makeFolderBelow(deeper, sub, "Deeper");
  const Guid c = addMessage(deeper, "alpha deeper");
  postEvent(notificationKeyR(otFolder, sub), 0x04, deeper, true);
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{a, c}; }));
  std::vector<Guid> after = runningSearch()->getSearchedFolders();
  std::vector<Guid> expectedFolders = before;
  expectedFolders.push_back(deeper);
  std::sort(after.begin(), after.end());
  std::sort(expectedFolders.begin(), expectedFolders.end());
  EXPECT_EQ(after, expectedFolders);
}

}  // namespace

namespace {

TEST_F(RunningSearchUpdates, ClientThreadsChangingMessagesDuringFullSearchesLeaveBothResultSetsRight) {
  ComPtr<IDbFolder> second;
  ASSERT_EQ(root->createFolder(nullptr, const_cast<wchar_t*>(L"Found 2"), 0, 1, second.put()), S_OK);
  GUID secondGuid{};
  ASSERT_EQ(second->getId(&secondGuid), S_OK);
  const Guid secondId(secondGuid);
  Restrictions r;
  SRestriction alpha = r.subjectContains(u"alpha");
  SRestriction beta = r.subjectIs(u"beta");
  GUID inboxOnly[1] = {inbox};
  for (int i = 0; i < 20; ++i) addMessage(i % 2 == 0 ? inbox : sub, i % 3 == 0 ? "beta" : "alpha " + std::to_string(i));

  // Eight clients add messages, flip them and delete some, each change followed by its
  // event; a write that meets another client's is made again, as the objects do.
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
      for (int i = 0; i < 12 && !failed; ++i) {
        const Guid folder = (t + i) % 2 == 0 ? inbox : sub;
        const bool isAlpha = (t + i) % 3 != 0;
        const Guid id = retrying([&] { return addMessage(folder, isAlpha ? "alpha client" : "beta"); });
        postMessageEvent(notificationKeyR(otMessage, folder), 0x04, id);
        if (i % 4 == 3) {
          retrying([&] { softDelete(id); });
          postMessageEvent(notificationKeyR(otMessage, folder), 0x08, id);
        } else {
          retrying([&] { setUnread(id, true); });
          postMessageEvent(notificationKeyR(otMessage, folder), 0x10, id);
        }
        if (::testing::Test::HasFailure()) failed = true;
      }
    });
  }
  // Meanwhile both search folders run their full searches, twice each.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(setCriteria(alpha, {inbox}, 0x2 | 0x4), S_OK);
    EXPECT_EQ(second->setSearchCriteria(&beta, 1, inboxOnly, 0x2 | 0x8), S_OK);
  }
  for (auto& client : clients) client.join();

  const std::set<Guid> alphas = expected(alpha, {inbox}, true);
  const std::set<Guid> betas = expected(beta, {inbox}, false);
  EXPECT_GT(alphas.size(), 50u);
  EXPECT_GT(betas.size(), 10u);
  EXPECT_TRUE(eventually([&] { return resultIds() == alphas; }));
  EXPECT_TRUE(eventually([&] { return resultIdsOf(secondId) == betas; }));
}

}  // namespace

namespace {

// Messages changed through the MAPI objects: their own notifications keep the results.
TEST_F(RunningSearchUpdates, ChangesThroughTheMessageObjectsKeepTheResultsRight) {
  Restrictions r;
  SRestriction alpha = r.subjectContains(u"alpha");
  ASSERT_EQ(setCriteria(alpha, {inbox}, 0x2 | 0x8), S_OK);
  ASSERT_TRUE(eventually([&] { return count(0x36020003) == 0; }));
  ComPtr<IDbFolder> inboxFolder;
  ComPtr<IDbFolder> archiveFolder;
  ASSERT_EQ(soft->openFolder(inbox, storeId, 0x1, inboxFolder.put()), S_OK);
  ASSERT_EQ(soft->openFolder(archive, storeId, 0x1, archiveFolder.put()), S_OK);
  auto create = [&](IDbFolder& folder, const std::wstring& subject) {
    ComPtr<IDbMessage> message;
    EXPECT_EQ(folder.createMessage(nullptr, 0, 0, message.put()), S_OK);
    EXPECT_EQ(vesk::testing::setText(*message, vesk::testing::kPrSubject, subject), S_OK);
    EXPECT_EQ(message->saveChanges(0), S_OK);
    return vesk::testing::idOf(*message);
  };
  // Created.
  const Guid a = create(*inboxFolder, L"alpha created");
  const Guid other = create(*inboxFolder, L"other");
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{a}; }));
  // Read flags: the row and the counts follow.
  GUID ids[1] = {a};
  ASSERT_EQ(inboxFolder->setReadFlags(1, ids, 0x4, nullptr), S_OK);  // CLEAR_READ_FLAG
  EXPECT_TRUE(eventually([&] { return resultRows()[a]; }));
  EXPECT_TRUE(eventually([&] { return count(0x36030003) == 1; }));
  // Changed so that it matches.
  {
    ComPtr<IDbMapiProps> opened;
    ASSERT_EQ(soft->openObject(other, storeId, 0x1, opened.put()), S_OK);
    ASSERT_EQ(vesk::testing::setText(*opened, vesk::testing::kPrSubject, L"alpha now"), S_OK);
    ComPtr<IDbMessage> message;
    ASSERT_EQ(opened->QueryInterface(IID_IDbMessage, message.putVoid()), S_OK);
    ASSERT_EQ(message->saveChanges(0), S_OK);
  }
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{a, other}; }));
  // Moved in and out, copied in.
  const Guid outside = create(*archiveFolder, L"alpha outside");
  GUID moveIn[1] = {outside};
  ASSERT_EQ(archiveFolder->copyMessages(1, moveIn, inboxFolder.get(), 1), S_OK);
  EXPECT_TRUE(eventually([&] { return resultIds().count(outside) == 1; }));
  GUID moveOut[1] = {a};
  ASSERT_EQ(inboxFolder->copyMessages(1, moveOut, archiveFolder.get(), 1), S_OK);
  EXPECT_TRUE(eventually([&] { return resultIds().count(a) == 0; }));
  GUID copyIn[1] = {a};
  ASSERT_EQ(archiveFolder->copyMessages(1, copyIn, inboxFolder.get(), 0), S_OK);
  EXPECT_TRUE(eventually([&] { return resultIds().size() == 3; })) << "the copy is a result";
  // Deleted.
  GUID gone[1] = {other};
  ASSERT_EQ(inboxFolder->deleteMessages(1, gone, 0, 0), S_OK);
  EXPECT_TRUE(eventually([&] { return resultIds().count(other) == 0; }));
  EXPECT_TRUE(eventually([&] { return count(0x36020003) == 2; }));
}

}  // namespace

namespace {

TEST_F(RunningSearchUpdates, TheSearchFolderContentsTableShowsTheResults) {
  const Guid a = addMessage(inbox, "beta");
  addMessage(inbox, "alpha");
  const Guid b = addMessage(sub, "beta");
  auto tableRows = [&] {
    ComPtr<IDbTable> table;
    ULONG count = 0;
    if (FAILED(search->getContentsTable(0, table.put())) || FAILED(table->getRowCount(&count))) return -1L;
    return static_cast<long>(count);
  };
  EXPECT_EQ(tableRows(), 0);
  Restrictions r;
  SRestriction beta = r.subjectIs(u"beta");
  ASSERT_EQ(setCriteria(beta, {inbox}, 0x2 | 0x4), S_OK);
  ASSERT_EQ(expected(beta, {inbox}, true), (std::set<Guid>{a, b}));
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{a, b}; }));
  EXPECT_EQ(tableRows(), 2);
  SRestriction alpha = r.subjectContains(u"alpha");
  ASSERT_EQ(setCriteria(alpha, {inbox}, 0x2 | 0x4), S_OK);
  const std::set<Guid> alphas = expected(alpha, {inbox}, true);
  EXPECT_TRUE(eventually([&] { return resultIds() == alphas; }));
  EXPECT_EQ(tableRows(), static_cast<long>(alphas.size()));
}

}  // namespace
