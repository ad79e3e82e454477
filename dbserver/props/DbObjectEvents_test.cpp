// The object events of writes, loaded on the rows of the store's own procedures inside
// the writing transaction: creations (also as new mail), modifications, deletions (none
// for a soft one), moves within a folder, to another folder and to a new id, copies; the
// events the list derives from them; the from-client mark by connection; and their way
// to the group's notification engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserver/db/DbNotification.h"
#include "dbserver/db/DbPreparedStatements.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/props/testing/AccessorTesting.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"

namespace {

using namespace vesk::testing;

const Guid kMessageId = byteGuid(0x4D, 1);
const Guid kSecondId = byteGuid(0x4D, 2);
// The two folders differ in how they are created below: moving a message to the first keeps its
// id, moving it to the local one gives it a new id.
const Guid kOtherFolderId = byteGuid(0x5F, 2);
const Guid kLocalFolderId = byteGuid(0x5F, 3);

// One event as "<type> <object>-<kind> in <parent>-<kind>[ from <old parent>][ counts][ derived]",
// ids by their last byte.
std::string describe(const DbNotification& e) {
  const auto id = [](const Guid& guid) {
    return std::to_string(guid.bytes()[15]) + "/" + std::to_string(guid.bytes()[0]);
  };
  // The leading number is the event type as the list holds it: 2 new mail, 4 created, 8 deleted,
  // 16 modified, 32 moved. The two-letter codes are the object kinds, "me" for the message and
  // "fo" for a folder.
  std::string text = std::to_string(e.eventType) + " " + id(e.objectId) + "-" + objectTypeCode(e.objectType) + " in " +
                     id(e.parentId) + "-" + objectTypeCode(e.parentType);
  // Printed only for events with an old parent, so an unexpected " from " in a compared string
  // shows that old slots were filled where they should be empty.
  if (e.oldParentId.isSet()) text += " from " + id(e.oldObjectId) + " in " + id(e.oldParentId);
  if (e.countChanges != 0) text += " counts " + std::to_string(e.countChanges);
  if (e.derived) text += " derived";
  return text;
}

// Keeps the order of the list, so the comparisons below also check where derived events are
// placed.
std::vector<std::string> describe(const DbNotificationList& list) {
  std::vector<std::string> out;
  for (const DbNotification& e : list) out.push_back(describe(e));
  return out;
}

class DbObjectEventsTest : public AccessorFixture {
 protected:
  // Commits both folders and the message, so that the transactions the accessors open later can
  // see them. What a test then leaves uncommitted does not change this starting state.
  void SetUp() override {
    AccessorFixture::SetUp();
    DbTransaction transaction(storeConnection(false));
    std::int64_t version = 0;
    ASSERT_EQ(transaction.dbProc_create_folder(kOtherFolderId, rootId, L"Other", 1, false, version), 0);
    ASSERT_EQ(transaction.dbProc_create_folder(kLocalFolderId, rootId, L"Local", 1, true, version), 0);
    messageVersion_ = saveMessage(transaction, kMessageId, folderId);
    transaction.commit();
  }

  // Gives the accessor the identity of a connection: soft stands for a client, whose deletions
  // only mark, and the other for the synchronizator. The connection is kept in the fixture so that
  // it outlives the accessor's use of it.
  void bind(DbAccessor& accessor, bool soft) {
    connections_.push_back(connection(soft));
    accessor.init(connections_.back()->identity(), storeId, Guid());
  }

  // The message's move (or copy) to the folder in the transaction, its row loaded.
  void moveOrCopy(DbAccessor& accessor, DbTransaction& transaction, bool move, const Guid& destination,
                  DbNotificationList& list) {
    auto statement = transaction.prepareMoveOrCopyMessage(move, false, folderId, destination);
    // Starts at -1, so that 0 can only have come from the procedure.
    std::int32_t code = -1;
    bool hasDestination = false;
    Guid destinationId;
    statement.execute(kMessageId, code, hasDestination, destinationId);
    ASSERT_EQ(code, 0);
    accessor.loadMoveOrCopyEvent(move, statement.getStatement(), list, transaction);
  }

  // Strings of the expected events, ids as describe writes them.
  static std::string at(const Guid& guid) {
    return std::to_string(guid.bytes()[15]) + "/" + std::to_string(guid.bytes()[0]);
  }

  std::int64_t messageVersion_ = 0;
  std::vector<ComPtr<ComObject<AppConnectionDouble>>> connections_;
};

TEST_F(DbObjectEventsTest, CreatedEventsAlsoAsNewMailWithTheirDerivedEvents) {
  DbAccessor accessor;
  bind(accessor, false);
  // The events are loaded in this transaction and it is not committed, so the second message below
  // exists for this test alone.
  const auto transaction = accessor.getTransaction(TransactionKind::write);
  DbNotificationList list;
  accessor.loadCreateEvent(kMessageId, false, list, *transaction);
  const std::string folder = at(folderId) + "-fo";
  // One load gives two entries: the creation, and the modification of the folder that the list
  // derives from it because the folder's message count changed.
  ASSERT_EQ(describe(list), (std::vector<std::string>{"4 " + at(kMessageId) + "-me in " + folder,
                                                      "16 " + folder + " in " + at(rootId) + "-fo counts 1 derived"}));
  const DbNotification& created = *list.begin();
  EXPECT_EQ(created.grandparentId, rootId);
  EXPECT_EQ(created.storeId, storeId);
  EXPECT_EQ(created.storeType, otStore);
  EXPECT_FALSE(created.fromClient);

  // A new mail without its class appends nothing.
  const std::int64_t second = saveMessage(*transaction, kSecondId, folderId);
  // Takes away the class (0x001A) and the flags (0x0E07), the two properties that the newmail
  // columns are read from. The class is read first, so its column is the one named in the error.
  transaction->dbProc_delete_property(second, 0x001A);
  transaction->dbProc_delete_property(second, 0x0E07);
  const Raised raised = raisedBy([&] { accessor.loadCreateEvent(kSecondId, true, list, *transaction); });
  EXPECT_EQ(raised.hr, VESK_E_DATABASE);
  EXPECT_NE(raised.message.find("Column newmail_class in statement result is null"), std::string::npos);
  // The list still has the two entries of the first message: the event that failed halfway was not
  // appended.
  EXPECT_EQ(list.size(), 2U);

  // Puts the properties back with values the test can recognise: the class as a string (type 0x1F)
  // and 9 as a 32-bit number (type 3) for the flags.
  transaction->executeProcedure("create_string_property", second, std::int16_t{0x001A}, std::int16_t{0x1F},
                                std::int32_t{0}, std::string("IPM.Note"));
  transaction->executeProcedure("create_numeric_property", second, std::int16_t{0x0E07}, std::int16_t{3},
                                std::int32_t{0}, std::int64_t{9});
  accessor.loadCreateEvent(kSecondId, true, list, *transaction);
  // The newest derived modification of the folder replaces the older one.
  EXPECT_EQ(describe(list), (std::vector<std::string>{"4 " + at(kMessageId) + "-me in " + folder,
                                                      "4 " + at(kSecondId) + "-me in " + folder,
                                                      "2 " + at(kSecondId) + "-me in " + folder + " derived",
                                                      "16 " + folder + " in " + at(rootId) + "-fo counts 3 derived"}));
  const DbNotification& newMail = *std::next(list.begin());
  EXPECT_EQ(newMail.isNewMail, 1);
  EXPECT_EQ(newMail.messageClass, L"IPM.Note");
  EXPECT_EQ(newMail.messageFlags, 9U);
}

TEST_F(DbObjectEventsTest, ModifiedEventsDeriveTheFolderOnlyForAnUnreadChange) {
  DbAccessor accessor;
  bind(accessor, true);
  const auto transaction = accessor.getTransaction(TransactionKind::write);
  DbNotificationList list;
  // With an unread change of 0 the folder's counts stay as they are, so the list holds the
  // message's event alone.
  accessor.loadModifyEvent(kMessageId, 0, list, *transaction);
  const std::string folder = at(folderId) + "-fo";
  EXPECT_EQ(describe(list), (std::vector<std::string>{"16 " + at(kMessageId) + "-me in " + folder}));
  EXPECT_TRUE(list.begin()->fromClient);
  accessor.loadModifyEvent(kMessageId, 1, list, *transaction);
  // The second event of the same message is added beside the first and not merged with it; the
  // unread change of 1 adds the folder's modification with counts 2.
  EXPECT_EQ(describe(list), (std::vector<std::string>{"16 " + at(kMessageId) + "-me in " + folder,
                                                      "16 " + at(kMessageId) + "-me in " + folder,
                                                      "16 " + folder + " in " + at(rootId) + "-fo counts 2 derived"}));

  // An object that is gone has no event.
  const Raised raised = raisedBy([&] { accessor.loadModifyEvent(byteGuid(0xEE, 1), 0, list, *transaction); });
  EXPECT_EQ(raised.hr, MAPI_E_OBJECT_DELETED);
  EXPECT_EQ(list.size(), 3U);
}

// A client's deletion only marks the message soft-deleted, which the client sees as its
// deletion; the synchronizator's later removal of that message has no event of its own.
TEST_F(DbObjectEventsTest, DeletionsHaveEventsUnlessTheObjectWasSoftDeleted) {
  // The order of the passes matters: the client's pass marks the message and commits, and the
  // synchronizator's pass then removes that same, already soft-deleted message.
  for (const bool soft : {true, false}) {
    SCOPED_TRACE(soft ? "client" : "synchronizator");
    DbAccessor accessor;
    bind(accessor, soft);
    const auto transaction = accessor.getTransaction(TransactionKind::write);
    auto statement = transaction->prepareDeleteMessage(false, folderId, false, false);
    // Starts with the opposite of what the pass should give, as does reported below, so a value
    // that is not written shows up as a failure. The first pass expects false, the second true.
    bool deleted = false, wasSoftDeleted = soft;
    std::int64_t version = 0;
    statement.execute(kMessageId, deleted, version, wasSoftDeleted);
    ASSERT_TRUE(deleted);
    DbNotificationList list;
    bool reported = soft;
    accessor.loadDeleteEvents(statement.getStatement(), list, *transaction, reported);
    EXPECT_EQ(reported, !soft);
    if (soft) {
      const std::string folder = at(folderId) + "-fo";
      EXPECT_EQ(describe(list),
                (std::vector<std::string>{"8 " + at(kMessageId) + "-me in " + folder,
                                          "16 " + folder + " in " + at(rootId) + "-fo counts 1 derived"}));
      EXPECT_TRUE(list.begin()->fromClient);
    } else {
      EXPECT_TRUE(list.empty());
      // The same rule when the caller already knows the state: with true the method returns before
      // it asks the database for the version.
      accessor.loadDeleteEvent(version, true, list, *transaction);
      EXPECT_TRUE(list.empty());
    }
    // Needed by the next pass, which must find the message marked. Without the commit the second
    // deletion would meet a live message and have an event.
    accessor.commitTransaction(*transaction);
  }
}

// The counterpart of the second pass above: the connection is the same kind, but nobody has marked
// the message before. So the event depends on the message's state and not on who deletes it.
TEST_F(DbObjectEventsTest, TheSynchronizatorsDeletionOfALiveMessageHasItsEvent) {
  DbAccessor accessor;
  bind(accessor, false);
  const auto transaction = accessor.getTransaction(TransactionKind::write);
  auto statement = transaction->prepareDeleteMessage(false, folderId, false, false);
  bool deleted = false, wasSoftDeleted = true;
  std::int64_t version = 0;
  statement.execute(kMessageId, deleted, version, wasSoftDeleted);
  ASSERT_TRUE(deleted);
  DbNotificationList list;
  // wasSoftDeleted went in as true and has to come back as false, read from the row.
  accessor.loadDeleteEvents(statement.getStatement(), list, *transaction, wasSoftDeleted);
  EXPECT_FALSE(wasSoftDeleted);
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(describe(*list.begin()), "8 " + at(kMessageId) + "-me in " + at(folderId) + "-fo");
  EXPECT_FALSE(list.begin()->fromClient);
}

// No block commits, so each one starts from the committed state of SetUp: the rename and the moves
// do not add up, and the blocks can be read on their own.
TEST_F(DbObjectEventsTest, MovesAndCopies) {
  const std::string folder = at(folderId) + "-fo";
  const std::string other = at(kOtherFolderId) + "-fo";
  const std::string root = at(rootId) + "-fo";
  {
    // A folder renamed in place is moved onto its own parent.
    SCOPED_TRACE("within its folder");
    DbAccessor accessor;
    bind(accessor, true);
    const auto transaction = accessor.getTransaction(TransactionKind::write);
    // Source and destination parent are both rootId and the id stays the same, which leads to a
    // modification. The row has to be fetched before the event can read it.
    auto statement =
        transaction->prepareMoveOrCopyFolder(true, false, folderId, rootId, rootId, true, std::wstring(L"Renamed"));
    statement.execute();
    HRESULT result = S_OK;
    ASSERT_TRUE(statement.fetch(result));
    ASSERT_EQ(result, S_OK);
    DbNotificationList list;
    accessor.loadMoveOrCopyEvent(true, statement.getStatement(), list, *transaction);
    // A single entry: no old parent is printed, and the root gets no derived event because its
    // counts did not change.
    EXPECT_EQ(describe(list), (std::vector<std::string>{"16 " + folder + " in " + root}));
  }
  {
    SCOPED_TRACE("to another folder");
    DbAccessor accessor;
    bind(accessor, true);
    const auto transaction = accessor.getTransaction(TransactionKind::write);
    DbNotificationList list;
    moveOrCopy(accessor, *transaction, true, kOtherFolderId, list);
    // A move changes the count of two folders, so both get a derived modification, the one it left
    // before the one it entered.
    EXPECT_EQ(describe(list), (std::vector<std::string>{"32 " + at(kMessageId) + "-me in " + other + " from " +
                                                            at(kMessageId) + " in " + at(folderId),
                                                        "16 " + folder + " in " + root + " counts 1 derived",
                                                        "16 " + other + " in " + root + " counts 1 derived"}));
    const DbNotification& moved = *list.begin();
    EXPECT_EQ(moved.oldParentType, otFolder);
    EXPECT_EQ(moved.oldGrandparentId, rootId);
    EXPECT_EQ(moved.oldGrandparentType, otFolder);
  }
  {
    SCOPED_TRACE("copied");
    DbAccessor accessor;
    bind(accessor, false);
    const auto transaction = accessor.getTransaction(TransactionKind::write);
    DbNotificationList list;
    moveOrCopy(accessor, *transaction, false, kOtherFolderId, list);
    // A copy leaves the source folder as it was, so only the destination gets a derived event. The
    // copy's id is assigned by the procedure, so the fields are checked one by one instead of as a
    // string.
    ASSERT_EQ(list.size(), 2U);
    const DbNotification& copied = *list.begin();
    EXPECT_EQ(copied.eventType, dbEvent::copied);
    EXPECT_NE(copied.objectId, kMessageId);
    EXPECT_EQ(copied.oldObjectId, kMessageId);
    EXPECT_EQ(copied.parentId, kOtherFolderId);
    EXPECT_EQ(copied.oldParentId, folderId);
    EXPECT_EQ(describe(*std::next(list.begin())), "16 " + other + " in " + root + " counts 1 derived");
  }
  {
    SCOPED_TRACE("to a new id");
    DbAccessor accessor;
    bind(accessor, false);
    const auto transaction = accessor.getTransaction(TransactionKind::write);
    DbNotificationList list;
    moveOrCopy(accessor, *transaction, true, kLocalFolderId, list);
    // The creation and the deletion each bring the modification of their own folder, which makes
    // four. They come in the order in which the two events were appended: new place first, then
    // the old one.
    ASSERT_EQ(list.size(), 4U);
    auto event = list.begin();
    EXPECT_EQ(event->eventType, dbEvent::created);
    const Guid newId = event->objectId;
    EXPECT_NE(newId, kMessageId);
    EXPECT_EQ(event->parentId, kLocalFolderId);
    ++event;
    EXPECT_EQ(describe(*event), "16 " + at(kLocalFolderId) + "-fo in " + root + " counts 1 derived");
    ++event;
    EXPECT_EQ(describe(*event), "8 " + at(kMessageId) + "-me in " + folder);
    // Comes from the old parent's side of the row. Both folders lie under the root here, so the
    // value is the same for the creation.
    EXPECT_EQ(event->grandparentId, rootId);
    ++event;
    EXPECT_EQ(describe(*event), "16 " + folder + " in " + root + " counts 1 derived");
  }
}

TEST_F(DbObjectEventsTest, FromClientFollowsTheConnectionAndSentEventsReachTheEngine) {
  ComPtr<IDbNotificationEngine> engine;
  ASSERT_EQ(group->getNotificationEngine(engine.put()), S_OK);
  ComPtr<ComObject<RecordingAdviseSink>> sink;
  ComObject<RecordingAdviseSink>::create(sink);
  unsigned long long cookie = 0;
  // Subscribes to the whole store with all event bits set, so an event on any object in it reaches
  // the sink.
  ASSERT_EQ(engine->subscribe(notificationKey(otStore, storeId).c_str(), 0xFFFFFFFF, sink.get(), 1, &cookie), S_OK);

  DbAccessor soft, hard, byGroup;
  bind(soft, true);
  bind(hard, false);
  // Started from the group, without a connection. Its events count as a client's, so among the
  // three accessors only hard gives false below.
  byGroup.init(*group, storeId);
  std::size_t calls = 0;
  for (DbAccessor* accessor : {&soft, &hard, &byGroup}) {
    DbNotificationList list;
    const auto transaction = accessor->getTransaction(TransactionKind::write);
    accessor->loadModifyEvent(kMessageId, 0, list, *transaction);
    // Commits before the events are sent, so that whoever receives them can already read the
    // changed rows.
    accessor->commitTransaction(*transaction);
    EXPECT_EQ(list.begin()->fromClient, accessor != &hard);
    accessor->sendNotifications(list);
    // The sink may be called after sendNotifications has returned, so the test waits for the
    // running total, 1, 2 and 3 calls over the loop, before it looks at the last one.
    ASSERT_TRUE(sink->waitForCalls(++calls));
    const auto records = sink->calls().back().records;
    // The unread change was 0, so no folder event was derived and the call carries the one
    // modification.
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].eventType, static_cast<ULONG>(dbEvent::modified));
  }
  EXPECT_EQ(engine->unsubscribe(cookie), S_OK);
}

}  // namespace
