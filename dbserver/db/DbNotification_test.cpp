/*
 * Checks how a list of database events gains derived events, sorts them into table batches, names
 * the keys they are posted under and turns into a MAPI notification array. Small builders make
 * message events around one shared set of ids; a table of cases runs each write through
 * addObjectEvent and compares list, batches and keys with the expected ones. The later tests read
 * the finished array back through entry id and tag helpers. Tests that want just the events they
 * put in use add, which derives nothing.
 */
#include "dbserver/db/DbNotification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "common/ObjectTypes.h"
#include "comsupport/EntryId.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// The objects of the cases: a store with a root folder R holding folders F, A and B;
// messages M1 and M2.
struct Ids {
  Guid store = Guid::create();
  Guid root = Guid::create();
  Guid f = Guid::create();
  Guid a = Guid::create();
  Guid b = Guid::create();
  Guid m1 = Guid::create();
  Guid m2 = Guid::create();
};
// One instance serves the builders and the tests: the ids are new in each run, so expectations
// name a member of it and not a literal.
const Ids ids;

// The grandparent matters for derived events: a modification of the folder reports it as the
// parent, which NewMailArray checks in its third record.
DbNotification messageEvent(int type, const Guid& message, const Guid& folder) {
  DbNotification e;
  e.eventType = type;
  e.objectId = message;
  e.objectType = otMessage;
  e.parentId = folder;
  e.parentType = otFolder;
  e.grandparentId = ids.root;
  e.grandparentType = otFolder;
  e.storeId = ids.store;
  return e;
}

// With newMail set, addObjectEvent derives a second event of type newMail, which carries the class
// and flags given here.
DbNotification created(const Guid& message, const Guid& folder, bool newMail, bool fromClient) {
  DbNotification e = messageEvent(dbEvent::created, message, folder);
  e.isNewMail = newMail ? 1 : 0;
  e.messageClass = L"IPM.Note";
  e.messageFlags = 0x4;
  e.fromClient = fromClient;
  return e;
}

// flagsChanged decides whether a modification of the folder is derived: the case without a flag
// change lists the message's event alone.
DbNotification modified(const Guid& message, const Guid& folder, bool flagsChanged, bool fromClient) {
  DbNotification e = messageEvent(dbEvent::modified, message, folder);
  e.flagsChanged = flagsChanged ? 1 : 0;
  e.fromClient = fromClient;
  return e;
}

// The message keeps its id, so only the parents differ; MoveAndCopyIds overrides the type and
// oldObjectId to turn the result into a copy.
DbNotification moved(const Guid& message, const Guid& from, const Guid& to) {
  DbNotification e = messageEvent(dbEvent::moved, message, to);
  e.oldObjectId = message;
  e.oldObjectType = otMessage;
  e.oldParentId = from;
  e.oldParentType = otFolder;
  e.oldGrandparentId = ids.root;
  e.oldGrandparentType = otFolder;
  return e;
}

struct Expected {
  int type;
  Guid object;
  bool derived;
  // Bits that add up over a write: a creation or a move gives 1, a flag change 2, and a new mail,
  // or a creation plus a flag change, 3.
  int countChanges;
};

// The store key, which the cases expect on every event.
std::string S() { return notificationKey(otStore, ids.store); }
// The cases expect this otFolder form for messages too: O(ids.m1) is the object key of a moved or
// modified M1.
std::string O(const Guid& id) { return notificationKey(otFolder, id); }
// The key for changes made by a client: expected on creations and modifications built with
// fromClient, but not on the folder events derived from them.
std::string Q() { return notificationKey(otMessage, ids.store); }
// The R strings are posting keys, the T strings batch keys. Both take the parent folder's id, and
// the type says whether a message or a subfolder in it changed.
std::string Rme(const Guid& id) { return notificationKeyR(otMessage, id); }
std::string Rfo(const Guid& id) { return notificationKeyR(otFolder, id); }
std::string Tme(const Guid& id) { return notificationKeyT(otMessage, id); }
std::string Tfo(const Guid& id) { return notificationKeyT(otFolder, id); }

struct Case {
  const char* name;
  std::vector<DbNotification> loaded;
  std::vector<Expected> list;
  std::map<std::string, std::vector<std::pair<int, Guid>>> batches;
  std::vector<std::vector<std::string>> keys;  // per event of the list
};

TEST(DbNotificationList, DerivedEventsBatchesAndKeys) {
  constexpr int cr = dbEvent::created, nm = dbEvent::newMail, mo = dbEvent::modified, mv = dbEvent::moved;
  // Derived modifications merge per folder: two creations in F give one modification of F, listed
  // after both. The list keeps two modifications of M1 while the batch keeps one. A move within F
  // enters F's batch twice and names F's key twice, once for each side of the move.
  const std::vector<Case> cases = {
      {"new mail in a folder",
       {created(ids.m1, ids.f, true, false)},
       {{cr, ids.m1, false, 0}, {nm, ids.m1, true, 0}, {mo, ids.f, true, 3}},
       {{Tme(ids.f), {{cr, ids.m1}}}, {Tfo(ids.root), {{mo, ids.f}}}},
       {{S(), Rme(ids.f)}, {S(), O(ids.f)}, {S(), O(ids.f), Rfo(ids.root)}}},
      {"two creations in one write",
       {created(ids.m1, ids.f, false, true), created(ids.m2, ids.f, false, true)},
       {{cr, ids.m1, false, 0}, {cr, ids.m2, false, 0}, {mo, ids.f, true, 1}},
       {{Tme(ids.f), {{cr, ids.m1}, {cr, ids.m2}}}, {Tfo(ids.root), {{mo, ids.f}}}},
       {{S(), Q(), Rme(ids.f)}, {S(), Q(), Rme(ids.f)}, {S(), O(ids.f), Rfo(ids.root)}}},
      {"a move between folders",
       {moved(ids.m1, ids.a, ids.b)},
       {{mv, ids.m1, false, 0}, {mo, ids.a, true, 1}, {mo, ids.b, true, 1}},
       {{Tme(ids.a), {{mv, ids.m1}}}, {Tme(ids.b), {{mv, ids.m1}}}, {Tfo(ids.root), {{mo, ids.a}, {mo, ids.b}}}},
       {{S(), O(ids.m1), Rme(ids.b), Rme(ids.a)}, {S(), O(ids.a), Rfo(ids.root)}, {S(), O(ids.b), Rfo(ids.root)}}},
      {"a move within one folder",
       {moved(ids.m1, ids.f, ids.f)},
       {{mv, ids.m1, false, 0}, {mo, ids.f, true, 1}},
       {{Tme(ids.f), {{mv, ids.m1}, {mv, ids.m1}}}, {Tfo(ids.root), {{mo, ids.f}}}},
       {{S(), O(ids.m1), Rme(ids.f), Rme(ids.f)}, {S(), O(ids.f), Rfo(ids.root)}}},
      {"a modification without flag change",
       {modified(ids.m1, ids.f, false, true)},
       {{mo, ids.m1, false, 0}},
       {{Tme(ids.f), {{mo, ids.m1}}}},
       {{S(), O(ids.m1), Q(), Rme(ids.f)}}},
      {"two modifications of one message",
       {modified(ids.m1, ids.f, true, false), modified(ids.m1, ids.f, true, false)},
       {{mo, ids.m1, false, 0}, {mo, ids.m1, false, 0}, {mo, ids.f, true, 2}},
       {{Tme(ids.f), {{mo, ids.m1}}}, {Tfo(ids.root), {{mo, ids.f}}}},
       {{S(), O(ids.m1), Rme(ids.f)}, {S(), O(ids.m1), Rme(ids.f)}, {S(), O(ids.f), Rfo(ids.root)}}},
      // The folder's newest derived modification keeps the counts of the ones it replaces.
      {"a creation and a flag change in one write",
       {created(ids.m1, ids.f, false, false), modified(ids.m1, ids.f, true, false)},
       {{cr, ids.m1, false, 0}, {mo, ids.m1, false, 0}, {mo, ids.f, true, 3}},
       {{Tme(ids.f), {{cr, ids.m1}, {mo, ids.m1}}}, {Tfo(ids.root), {{mo, ids.f}}}},
       {{S(), Rme(ids.f)}, {S(), O(ids.m1), Rme(ids.f)}, {S(), O(ids.f), Rfo(ids.root)}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbNotificationList list;
    for (const DbNotification& e : c.loaded) list.addObjectEvent(e);

    // A different size has to end the test here: the loop below advances expected along with the
    // list and would run past its end if the list were longer.
    ASSERT_EQ(list.size(), c.list.size());
    auto expected = c.list.begin();
    for (const DbNotification& e : list) {
      EXPECT_EQ(e.eventType, expected->type);
      EXPECT_EQ(e.objectId, expected->object);
      EXPECT_EQ(e.derived, expected->derived);
      EXPECT_EQ(e.countChanges, expected->countChanges);
      EXPECT_EQ(e.storeId, ids.store);
      ++expected;
    }

    // Reduced to type and id for the comparison. A key enters this map with its first event, so an
    // empty batch would look like an absent one.
    std::map<std::string, std::vector<std::pair<int, Guid>>> batches;
    for (const auto& [key, batch] : list.tableBatches()) {
      for (const DbNotification& e : batch) batches[key].emplace_back(e.eventType, e.objectId);
    }
    EXPECT_EQ(batches, c.batches);

    std::vector<std::vector<std::string>> keys;
    for (const DbNotification& e : list) keys.push_back(e.postingKeys());
    EXPECT_EQ(keys, c.keys);
  }
}

// The list holds three events: the two added here and the modification of F derived from the
// creation. The mark has to reach all of them, not just those the caller added.
TEST(DbNotificationList, EventsNotMarkedChangedLeaveTheClientChangeKey) {
  DbNotificationList list;
  list.addObjectEvent(modified(ids.m1, ids.f, false, true));
  list.addObjectEvent(created(ids.m2, ids.f, false, true));
  const auto clientKey = notificationKey(otMessage, ids.store);
  const auto hasClientKey = [&](const DbNotification& e) {
    const auto keys = e.postingKeys();
    return std::find(keys.begin(), keys.end(), clientKey) != keys.end();
  };
  // Shows that the key was there before, so that its absence afterwards is the work of
  // markNotChanged.
  EXPECT_TRUE(hasClientKey(*list.begin()));
  list.markNotChanged();
  for (const DbNotification& e : list) {
    EXPECT_TRUE(e.notMarkedChanged);
    EXPECT_FALSE(hasClientKey(e));
  }
}

using ArrayHolder = MapiArrayHolder<_NOTIFICATION_ARRAY>;

EntryId idOf(int type, const Guid& id) {
  return EntryId::fromComponents(ids.store, static_cast<_ObjectType>(type), id);
}

EntryId entryAt(const ENTRYID* pointer, ULONG size) { return EntryId(pointer, size); }

// A null pointer counts as no tags, so a row that expects none is compared like the others.
std::vector<ULONG> tagsOf(const SPropTagArray* tags) {
  if (tags == nullptr) return {};
  return std::vector<ULONG>(tags->aulPropTag, static_cast<const ULONG*>(tags->aulPropTag) + tags->cValues);
}

TEST(DbNotificationList, NewMailArray) {
  DbNotificationList list;
  list.addObjectEvent(created(ids.m1, ids.f, true, false));
  ArrayHolder array(MapiAlloc::taskMemoryFunctions().freeBuffer);
  list.toNotificationArray(array.out());
  ASSERT_EQ(array->count, 3u);
  const NOTIFICATION* n = array->notifications;
  for (ULONG i = 0; i < array->count; ++i) EXPECT_EQ(n[i].ulAlignPad, 0u);

  EXPECT_EQ(n[0].ulEventType, 0x4u);
  EXPECT_EQ(n[0].info.obj.ulObjType, MAPI_MESSAGE);
  EXPECT_EQ(entryAt(n[0].info.obj.lpEntryID, n[0].info.obj.cbEntryID), idOf(otMessage, ids.m1));
  EXPECT_EQ(entryAt(n[0].info.obj.lpParentID, n[0].info.obj.cbParentID), idOf(otFolder, ids.f));
  EXPECT_EQ(n[0].info.obj.lpOldID, nullptr);
  EXPECT_EQ(n[0].info.obj.lpOldParentID, nullptr);
  EXPECT_EQ(n[0].info.obj.lpPropTagArray, nullptr);

  const NEWMAIL_NOTIFICATION& mail = n[1].info.newmail;
  EXPECT_EQ(n[1].ulEventType, 0x2u);
  EXPECT_EQ(entryAt(mail.lpEntryID, mail.cbEntryID), idOf(otMessage, ids.m1));
  EXPECT_EQ(entryAt(mail.lpParentID, mail.cbParentID), idOf(otFolder, ids.f));
  EXPECT_EQ(mail.ulFlags, MAPI_UNICODE);
  // The class is stored as two-byte units behind a narrow pointer, so it is compared as char16_t,
  // whatever the width of wchar_t.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(mail.lpszMessageClass)), u"IPM.Note");
  EXPECT_EQ(mail.ulMessageFlags, 0x4u);

  EXPECT_EQ(n[2].ulEventType, 0x10u);
  EXPECT_EQ(n[2].info.obj.ulObjType, MAPI_FOLDER);
  EXPECT_EQ(entryAt(n[2].info.obj.lpEntryID, n[2].info.obj.cbEntryID), idOf(otFolder, ids.f));
  EXPECT_EQ(entryAt(n[2].info.obj.lpParentID, n[2].info.obj.cbParentID), idOf(otFolder, ids.root));
  // countChanges is 3 for this event, so both folder counts are listed.
  EXPECT_EQ(tagsOf(n[2].info.obj.lpPropTagArray), (std::vector<ULONG>{0x36020003, 0x36030003}));
}

TEST(DbNotificationList, ModificationTags) {
  struct Row {
    bool fromClient;
    bool flagsChanged;
    std::vector<ULONG> tags;
  };
  const Row rows[] = {
      {false, true, {0x0E070003, 0x1000001F, 0x1013001F, 0x0E1B000B}},
      {false, false, {0x1000001F, 0x1013001F, 0x0E1B000B}},
      {true, true, {0x0E070003}},
      {true, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "fromClient=" << row.fromClient << " flagsChanged=" << row.flagsChanged);
    DbNotificationList list;
    // addObjectEvent would derive a folder modification for the rows with flagsChanged, and the
    // array would then hold two records instead of one.
    list.add(modified(ids.m1, ids.f, row.flagsChanged, row.fromClient));
    ArrayHolder array(MapiAlloc::taskMemoryFunctions().freeBuffer);
    list.toNotificationArray(array.out());
    ASSERT_EQ(array->count, 1u);
    EXPECT_EQ(tagsOf(array->notifications[0].info.obj.lpPropTagArray), row.tags);
  }
  // Only messages themselves (not associated or embedded ones) list changed bodies.
  DbNotificationList associated;
  DbNotification e = modified(ids.m1, ids.f, false, false);
  // As an otMessage this change, with fromClient false, would list the three body and attachment
  // tags.
  e.objectType = otAssociatedMessage;
  associated.add(e);
  ArrayHolder array(MapiAlloc::taskMemoryFunctions().freeBuffer);
  associated.toNotificationArray(array.out());
  EXPECT_EQ(array->notifications[0].info.obj.lpPropTagArray, nullptr);
}

TEST(DbNotificationList, MoveAndCopyIds) {
  DbNotificationList list;
  list.add(moved(ids.m1, ids.a, ids.b));
  // M2 in B is the copy of M1 from A; its id differs from the old one, which is what makes the old
  // id appear in the record.
  DbNotification copy = moved(ids.m2, ids.a, ids.b);
  copy.eventType = dbEvent::copied;
  copy.oldObjectId = ids.m1;
  list.add(copy);
  ArrayHolder array(MapiAlloc::taskMemoryFunctions().freeBuffer);
  list.toNotificationArray(array.out());
  ASSERT_EQ(array->count, 2u);

  const OBJECT_NOTIFICATION& move = array->notifications[0].info.obj;
  EXPECT_EQ(entryAt(move.lpEntryID, move.cbEntryID), idOf(otMessage, ids.m1));
  EXPECT_EQ(entryAt(move.lpParentID, move.cbParentID), idOf(otFolder, ids.b));
  EXPECT_EQ(move.lpOldID, nullptr);  // the same object
  EXPECT_EQ(move.cbOldID, 0u);
  EXPECT_EQ(entryAt(move.lpOldParentID, move.cbOldParentID), idOf(otFolder, ids.a));

  const OBJECT_NOTIFICATION& copied = array->notifications[1].info.obj;
  EXPECT_EQ(array->notifications[1].ulEventType, 0x40u);
  EXPECT_EQ(entryAt(copied.lpEntryID, copied.cbEntryID), idOf(otMessage, ids.m2));
  EXPECT_EQ(entryAt(copied.lpOldID, copied.cbOldID), idOf(otMessage, ids.m1));
  EXPECT_EQ(entryAt(copied.lpOldParentID, copied.cbOldParentID), idOf(otFolder, ids.a));
}

TEST(DbNotificationList, RefusesANullOut) {
  DbNotificationList list;
  list.add(modified(ids.m1, ids.f, false, false));
  try {
    list.toNotificationArray(nullptr);
    // Reached only when no exception came. An exception of another type passes the handler below
    // and fails the test by itself.
    FAIL() << "no refusal";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_INVALIDARG);
  }
}

}  // namespace
