// Running searches on a real profile: full searches through the search folder object,
// single results from store notifications, stops, and the mended faults.

#include "dbserver/search/RunningSearch.h"

#include <gtest/gtest.h>

#include "dbserver/search/SearchCriteria.h"
#include "dbserver/search/testing/RunningSearchFixture.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using vesk::testing::longProp;
using vesk::testing::Restrictions;

class RunningSearchTest : public vesk::testing::RunningSearchFixture {};

TEST_F(RunningSearchTest, CriteriaUpdatesRunFullSearchesOverTheSearchedFolders) {
  const Guid a = addMessage(inbox, "alpha report", true);
  const Guid b = addMessage(inbox, "beta");
  const Guid c = addMessage(sub, "alpha below", true);
  const Guid d = addMessage(archive, "Alpha archived");
  Restrictions r;
  struct Case {
    const char* name;
    SRestriction restriction;
    std::vector<GUID> folders;
    ULONG flags;
    std::set<Guid> expected;
    long unread;
  };
  const Case cases[] = {
      {"subject equal, shallow", r.subjectIs(u"beta"), {inbox}, 0x2 | 0x8, {b}, 0},
      {"text, shallow", r.subjectContains(u"ALPHA"), {inbox, archive}, 0x2 | 0x8, {a, d}, 1},
      {"text, recursive", r.subjectContains(u"alpha"), {inbox}, 0x2 | 0x4, {a, c}, 2},
      {"subject equal, recursive from the root", r.subjectIs(u"beta"), {rootId}, 0x2 | 0x4, {b}, 0},
      {"nothing matches", r.subjectIs(u"gamma"), {inbox, archive}, 0x2 | 0x8, {}, 0},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(setCriteria(c.restriction, c.folders, c.flags), S_OK);
    // The call returns once the old results are gone; the rest follows on the thread.
    EXPECT_TRUE(eventually([&] { return resultIds() == c.expected; }));
    ComPtr<IDbFolder> reopened;
    EXPECT_TRUE(eventually([&] {
      reopened.reset();
      return SUCCEEDED(soft->openFolder(searchId, storeId, 0x1, reopened.put())) &&
             longProp(*reopened, 0x36020003) == static_cast<long>(c.expected.size()) &&
             longProp(*reopened, 0x36030003) == c.unread;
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
  Restrictions r;
  SRestriction alpha = r.subjectContains(u"alpha");
  ASSERT_EQ(setCriteria(alpha, {inbox}, 0x2), S_OK);
  ASSERT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{a}; }));
  ASSERT_TRUE(eventually([&] { return count(0x36020003) == 1; }));

  // A new matching message: its row, a created notification, the counts.
  const Guid m = addMessage(inbox, "alpha two", true);
  postMessageEvent(notificationKeyR(otMessage, inbox), 0x04, m);
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{a, m}; }));
  EXPECT_TRUE(eventually([&] { return count(0x36020003) == 2 && count(0x36030003) == 1; }));

  // An unread flip: the row and the counts.
  setUnread(a, true);
  postMessageEvent(notificationKeyR(otMessage, inbox), 0x10, a);
  EXPECT_TRUE(eventually([&] { return resultRows()[a]; }));
  EXPECT_TRUE(eventually([&] { return count(0x36030003) == 2; }));

  // A message that no longer matches, or is gone, leaves the results.
  softDelete(m);
  postMessageEvent(notificationKeyR(otMessage, inbox), 0x08, m);
  EXPECT_TRUE(eventually([&] { return resultIds() == std::set<Guid>{a}; }));
  EXPECT_TRUE(eventually([&] { return count(0x36020003) == 1 && count(0x36030003) == 1; }));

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

  // Every change reached the search folder's tables: reload after the full search,
  // then created, modified, deleted and created.
  const auto events = tableEvents();
  ASSERT_GE(events.size(), 4u);
  std::vector<ULONG> singles;
  for (std::size_t i = events.size() - 4; i < events.size(); ++i) {
    ASSERT_EQ(events[i].size(), 1u);
    singles.push_back(events[i][0]);
  }
  EXPECT_EQ(singles, (std::vector<ULONG>{0x04, 0x10, 0x08, 0x04}));
}

}  // namespace
