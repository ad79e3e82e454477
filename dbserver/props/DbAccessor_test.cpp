// The database accessor over a real connection group whose databases come from the
// carried images: binding through a client connection and through the group, the
// namespace check of restored and deleted stores, the object rows of every kind and
// their corrupt forms, the group's services and the tag-array check.

#include "dbserver/props/DbAccessor.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "dbserver/db/DbNotification.h"
#include "dbserver/props/testing/AccessorTesting.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;

// Messages saved by these tests use the pairs (0x4D, 1) to (0x4D, 4); ids that must stay unknown
// use 0xEE.
const Guid kMessageId = byteGuid(0x4D, 1);
const Guid kAssociatedId = byteGuid(0x4D, 2);

// Looks for a part of the message, so a test does not depend on what is put around the text.
bool mentions(const Raised& raised, const std::string& text) { return raised.message.find(text) != std::string::npos; }

// Adds to the common fixture the binding of accessors to connection doubles, a replaceable object
// row procedure and two saved messages.
class DbAccessorTest : public AccessorFixture {
 protected:
  // The accessor bound to a new connection double of the role.
  void bind(DbAccessor& accessor, bool soft, const Guid& namespaceGuid = Guid()) {
    connections_.push_back(connection(soft));
    // With the default, unset namespace the accessor learns it from its first getDbConnection; a
    // set one is what later connections are compared with.
    accessor.init(connections_.back()->identity(), storeId, namespaceGuid);
  }

  // Replaces GET_OBJECT_DATA_BY_ID by the store's own form followed by the statements,
  // which may null some of its answers.
  void alterObjectData(const std::string& statements) {
    DbTransaction transaction(storeConnection(false));
    // The given statements run last, so they can overwrite any answer. An unknown id leaves at the
    // exit before them and still gives a null version. FOLDER_TYPE is 1 for every object, and
    // HEADERS_ONLY_VALUE stays null.
    transaction.executeImmediate(
        "alter procedure GET_OBJECT_DATA_BY_ID (OBJECT_ID T_OBJECT_ID) returns (OBJECT_VERSION T_OBJECT_VERSION_ID, "
        "OBJECT_TYPE type of T_OBJECT_TYPE, STORE_ID T_GUID, STORE_VERSION T_OBJECT_VERSION_ID, STORE_BASE integer, "
        "FOLDER_TYPE T_NUMBER, HEADERS_ONLY type of T_BOOLEAN, HEADERS_ONLY_VALUE T_NUMBER, PARENT_ACL T_NUMBER, "
        "OBJECT_ACL T_NUMBER, SOFTDELETED type of T_BOOLEAN, UNREAD type of T_BOOLEAN) as "
        "declare variable parent_version T_OBJECT_VERSION_ID; begin "
        "select first 1 OBJECT_VERSION, OBJECT_TYPE, PARENT_VERSION, SOFTDELETED, UNREAD from OBJECT_VISIBLE_VIEW "
        "where ID = :OBJECT_ID order by OBJECT_VERSION desc "
        "into :OBJECT_VERSION, :OBJECT_TYPE, :parent_version, :SOFTDELETED, :UNREAD; "
        "if (OBJECT_VERSION is null) then exit; "
        "select first 1 STORE_GUID, STORE_VERSION, STORE_BASE from STORE into :STORE_ID, :STORE_VERSION, :STORE_BASE; "
        "FOLDER_TYPE = 1; HEADERS_ONLY = 'F'; PARENT_ACL = 255; OBJECT_ACL = 255; " +
        statements + " end");
    // Other transactions see the new form of the procedure once this one has committed.
    transaction.commit();
  }

  // Saves an ordinary and an associated message in one transaction and returns the version of the
  // ordinary one.
  std::int64_t saveMessages() {
    DbTransaction transaction(storeConnection(false));
    const std::int64_t version = saveMessage(transaction, kMessageId, folderId);
    saveMessage(transaction, kAssociatedId, folderId, otAssociatedMessage);
    transaction.commit();
    return version;
  }

  // Fixture members outlive the locals of a test body, so an accessor bound by bind is destroyed
  // before its double.
  std::vector<ComPtr<ComObject<AppConnectionDouble>>> connections_;
};

// Checks the client and the other role through a connection, then the binding through the group,
// which gives the client role without any connection double.
TEST_F(DbAccessorTest, BindingGivesConnectionsOfTheRoleAndLearnsTheNamespace) {
  for (const bool soft : {true, false}) {
    SCOPED_TRACE(soft ? "soft" : "hard");
    DbAccessor accessor;
    bind(accessor, soft);
    // This has to come before getDbConnection on the next line, which is the call that sets the
    // namespace.
    EXPECT_FALSE(accessor.getNamespaceId().isSet());
    EXPECT_EQ(accessor.getDbConnection()->isClient(), soft);
    EXPECT_EQ(accessor.getNamespaceId(), namespaceId);
    EXPECT_EQ(accessor.isClientConnection(), soft);
    // An assertion that ends the test, because the next line dereferences the lock.
    ASSERT_NE(accessor.getLock(), nullptr);
    EXPECT_TRUE(accessor.getLock()->sameLock(group->getGroupLock()));
    EXPECT_NE(accessor.getLogger()->getLog(), nullptr);
  }
  DbAccessor byGroup;
  byGroup.init(*group, storeId);
  EXPECT_TRUE(byGroup.getDbConnection()->isClient());
  EXPECT_EQ(byGroup.getNamespaceId(), namespaceId);
  EXPECT_TRUE(byGroup.isClientConnection());
  EXPECT_TRUE(byGroup.getLock()->sameLock(group->getGroupLock()));
  EXPECT_EQ(byGroup.getIndexingQueue(), indexing);
}

// Each init lacks one argument, first the store id and then the connection, and must fail with
// E_INVALIDARG.
TEST_F(DbAccessorTest, BindingRefusesMissingArgumentsAndAnUnboundAccessorHasNoStore) {
  DbAccessor accessor;
  const auto double_ = connection(true);
  EXPECT_EQ(raisedBy([&] { accessor.init(double_->identity(), Guid(), Guid()); }).hr, E_INVALIDARG);
  EXPECT_EQ(raisedBy([&] { accessor.init(nullptr, storeId, Guid()); }).hr, E_INVALIDARG);
  // The refused calls must have left nothing half bound: no lock, no connection, and the store
  // still counts as not specified.
  EXPECT_EQ(accessor.getLock(), nullptr);
  EXPECT_EQ(accessor.getBoundConnection(), nullptr);
  const Raised raised = raisedBy([&] { accessor.getDbConnection(); });
  EXPECT_EQ(raised.hr, E_FAIL);
  EXPECT_TRUE(mentions(raised, "Store is not specified")) << raised.message;
}

// An accessor that knows the store's namespace can tell deleted and restored from unknown. The
// test compares such an accessor with one that has no namespace, first while the store is gone and
// then after it is created again under the same id.
TEST_F(DbAccessorTest, ADeletedStoreAndARestoredOneAreRefusedAsDeleted) {
  DbAccessor learned;
  bind(learned, true);
  // Makes the accessor remember the namespace. Without this call it would be in the position of
  // fresh below and get MAPI_E_NOT_FOUND.
  learned.getDbConnection();
  ASSERT_EQ(group->deleteStore(storeId), S_OK);

  Raised raised = raisedBy([&] { learned.getDbConnection(); });
  EXPECT_EQ(raised.hr, MAPI_E_OBJECT_DELETED);
  EXPECT_TRUE(mentions(raised, "Got null DbConnection - store " + storeId.toString() + " had been deleted"))
      << raised.message;
  // An accessor that never saw the store is told by the pools that it does not exist.
  DbAccessor fresh;
  bind(fresh, true);
  EXPECT_EQ(raisedBy([&] { fresh.getDbConnection(); }).hr, MAPI_E_NOT_FOUND);

  group->runStoresCleanup();
  Guid restoredNamespace;
  ASSERT_EQ(group->createStoreDatabase(storeId, rootId, 0, L"owner@example.com", DatabaseOperations::kUseTemplate,
                                       storeVersion, storeNumber, restoredNamespace),
            S_OK);
  // The whole difference between the old store and the restored one is the namespace; if both were
  // equal, the refusals below could not be expected.
  ASSERT_NE(restoredNamespace, namespaceId);
  DbAccessor reopened;
  // This accessor has not connected before but is handed the old namespace at init, so the loop
  // covers both ways of knowing it: learned and given.
  bind(reopened, true, namespaceId);
  for (DbAccessor* accessor : {&learned, &reopened}) {
    raised = raisedBy([&] { accessor->getDbConnection(); });
    EXPECT_EQ(raised.hr, MAPI_E_OBJECT_DELETED);
    EXPECT_TRUE(mentions(
        raised, "Got DbConnection with different namespace - store " + storeId.toString() + " had been restored"))
        << raised.message;
  }
}

TEST_F(DbAccessorTest, AnExpiredGroupFailsEveryServiceButAnEmptySend) {
  DbAccessor accessor;
  accessor.init(*group, storeId);
  accessor.getDbConnection();
  // Dropping the fixture's pointer is enough to expire the group, so neither the binding nor the
  // connection fetched before keeps it alive.
  group.reset();
  DbNotificationList list;
  // Called outside raisedBy: an empty list has to return without needing the group, and an
  // exception here would fail the test.
  accessor.sendNotifications(list);
  DbNotification event;
  event.eventType = dbEvent::modified;
  // One event makes the list non-empty, and the same sendNotifications call must now fail.
  list.addObjectEvent(event);
  const std::vector<std::function<void()>> uses = {[&] { accessor.getDbConnection(); },
                                                   [&] { accessor.sendNotifications(list); },
                                                   [&] { accessor.getIndexingQueue(); }};
  for (const auto& use : uses) {
    const Raised raised = raisedBy(use);
    EXPECT_EQ(raised.hr, E_FAIL);
    EXPECT_TRUE(mentions(raised, "ConnectionGroup pointer is expired")) << raised.message;
  }
}

// Loads the store, both folders and both kinds of message through one read transaction, then asks
// for an id that does not exist in each of the two loaders.
TEST_F(DbAccessorTest, ObjectRowsOfEveryKindAreLoaded) {
  // The messages are committed before the read transaction below is opened, so that it can see
  // them.
  const std::int64_t messageVersion = saveMessages();
  DbAccessor accessor;
  bind(accessor, true);
  const auto transaction = accessor.getTransaction(TransactionKind::read);

  const ObjectLoadInfo store = accessor.loadStoreLoadInfo(storeId, *transaction);
  EXPECT_EQ(store.objectType, otStore);
  EXPECT_EQ(store.object.id, storeId);
  EXPECT_EQ(store.object.version, storeVersion);
  EXPECT_EQ(store.store.version, storeVersion);
  EXPECT_EQ(store.object.storeBase, store.store.storeBase);
  EXPECT_EQ(store.objectRights, 255);
  EXPECT_EQ(store.parentRights, store.objectRights);
  EXPECT_EQ(store.namespaceId, namespaceId);

  // The last number is the expected folder type, 0 for the root and 1 for the folder below it. For
  // the two messages it is a filler that the loop does not compare.
  const std::vector<std::tuple<Guid, _ObjectType, std::int32_t>> objects = {{rootId, otFolder, 0},
                                                                            {folderId, otFolder, 1},
                                                                            {kMessageId, otMessage, 1},
                                                                            {kAssociatedId, otAssociatedMessage, 1}};
  for (const auto& [id, type, folderType] : objects) {
    SCOPED_TRACE(id.toString());
    const ObjectLoadInfo row = accessor.loadObjectLoadInfo(id, *transaction);
    EXPECT_EQ(row.object.id, id);
    EXPECT_EQ(row.objectType, type);
    EXPECT_NE(row.object.version, 0);
    EXPECT_EQ(row.store.id, storeId);
    EXPECT_EQ(row.store.version, storeVersion);
    EXPECT_EQ(row.object.storeBase, store.store.storeBase);
    EXPECT_EQ(row.store.storeBase, store.store.storeBase);
    // The loader reads folder_type for folders alone, so there is nothing to compare for the
    // messages.
    if (type == otFolder) {
      EXPECT_EQ(row.folderType, folderType);
    }
    EXPECT_FALSE(row.headersOnly);
    EXPECT_FALSE(row.softDeleted);
    EXPECT_EQ(row.objectRights, 255);
    EXPECT_EQ(row.parentRights, 255);
    EXPECT_EQ(row.namespaceId, namespaceId);
  }
  // The row must carry the version that saving the message returned.
  EXPECT_EQ(accessor.loadObjectLoadInfo(kMessageId, *transaction).object.version, messageVersion);

  const Guid unknown = byteGuid(0xEE, 1);
  Raised raised = raisedBy([&] { accessor.loadObjectLoadInfo(unknown, *transaction); });
  EXPECT_EQ(raised.hr, MAPI_E_NOT_FOUND);
  EXPECT_TRUE(mentions(raised, "object_id=" + unknown.toString() + " not found (object_version is null)"));
  // The same unknown id gives another error here: the store procedure finds the store of this
  // database, and the mismatch with the id asked for is a corrupt store, not a missing one.
  raised = raisedBy([&] { accessor.loadStoreLoadInfo(unknown, *transaction); });
  EXPECT_EQ(raised.hr, MAPI_E_CORRUPT_STORE);
  EXPECT_TRUE(mentions(raised, "store=" + storeId.toString() + " found while expecting " + unknown.toString()))
      << raised.message;
}

// Here the damage is real data: the property is deleted from the store and the procedure keeps its
// own form.
TEST_F(DbAccessorTest, AFolderWithoutItsTypeIsACorruptStore) {
  {
    DbTransaction transaction(storeConnection(false));
    std::int64_t version = 0;
    // Properties belong to an object version and not to the object id, so the visible version has
    // to be looked up first.
    transaction.dbProc_get_object_visible_version(folderId, version);
    // 0x3601 is the property id of PR_FOLDER_TYPE. The result 1 shows that the property was there,
    // so the later failure comes from its removal.
    ASSERT_EQ(transaction.dbProc_delete_property(version, 0x3601), 1);
    transaction.commit();
  }
  DbAccessor accessor;
  bind(accessor, false);
  const auto transaction = accessor.getTransaction(TransactionKind::read);
  const Raised raised = raisedBy([&] { accessor.loadObjectLoadInfo(folderId, *transaction); });
  EXPECT_EQ(raised.hr, MAPI_E_CORRUPT_STORE);
  EXPECT_TRUE(mentions(raised, "Folder with id=" + folderId.toString() + " doesn't have PR_FOLDER_TYPE property"))
      << raised.message;
}

TEST_F(DbAccessorTest, RowsWithoutTheHeadersFlagOrRightsAreACorruptStore) {
  // The store's procedure always answers these columns: a form of it that leaves one
  // out for one object each stands for a damaged store.
  const Guid withoutRights = byteGuid(0x4D, 3), unknownType = byteGuid(0x4D, 4);
  // Builds a condition that applies the statement to one object. The id is written as a hex
  // literal, high half of each byte first: the byte 0x4D becomes 4D.
  const auto when = [](const Guid& id, const std::string& statement) {
    std::string hex;
    for (int i = 0; i < 16; ++i)
      hex += "0123456789ABCDEF"[id.bytes()[i] >> 4], hex += "0123456789ABCDEF"[id.bytes()[i] & 15];
    return "if (OBJECT_ID = x'" + hex + "') then " + statement + " ";
  };
  // Both messages lose the same column, but the loader demands it of the ordinary one alone.
  // folderId loses the parent's rights and withoutRights its own, so each of the two rights checks
  // is reached separately.
  alterObjectData(when(kMessageId, "HEADERS_ONLY = null;") + when(kAssociatedId, "HEADERS_ONLY = null;") +
                  when(folderId, "PARENT_ACL = null;") + when(withoutRights, "OBJECT_ACL = null;") +
                  when(unknownType, "OBJECT_TYPE = 'xx';"));
  saveMessages();
  {
    DbTransaction transaction(storeConnection(false));
    saveMessage(transaction, withoutRights, folderId);
    saveMessage(transaction, unknownType, folderId);
    transaction.commit();
  }
  // One object and the part of the message its load must raise with.
  struct Case {
    Guid id;
    std::string text;  // empty: the row loads
  };
  const std::vector<Case> cases = {
      {kMessageId, "Message with id=" + kMessageId.toString() + " doesn't have PR_NAMED_MESSAGE_IS_HEADERS"},
      {kAssociatedId, ""},
      {folderId, "Parent of object id=" + folderId.toString() + " doesn't have PR_NAMED_MY_RIGHTS"},
      {withoutRights, "Object id=" + withoutRights.toString() + " doesn't have PR_NAMED_MY_RIGHTS"},
      {unknownType, "Unknown type string for object id=" + unknownType.toString() + ": xx"},
  };
  DbAccessor accessor;
  bind(accessor, true);
  const auto transaction = accessor.getTransaction(TransactionKind::read);
  // The read transaction is shared by the cases, so a raised load must leave it usable for the
  // next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.toString());
    const Raised raised = raisedBy([&] { accessor.loadObjectLoadInfo(c.id, *transaction); });
    if (c.text.empty()) {
      // raisedBy answers S_OK when nothing was raised, which is how a loaded row is recognised.
      EXPECT_EQ(raised.hr, S_OK) << raised.message;
    } else {
      EXPECT_EQ(raised.hr, MAPI_E_CORRUPT_STORE);
      EXPECT_TRUE(mentions(raised, c.text)) << raised.message;
    }
  }
}

// These two methods return an HRESULT instead of raising.
TEST_F(DbAccessorTest, VisibleTypeAndParentAnswerOrRecordTheirFailure) {
  saveMessages();
  DbAccessor accessor;
  bind(accessor, true);
  const auto transaction = accessor.getTransaction(TransactionKind::read);
  int type = -1;
  EXPECT_EQ(accessor.getVisibleObjectType(kMessageId, &type, *transaction), S_OK);
  EXPECT_EQ(type, otMessage);
  Guid parent;
  EXPECT_EQ(accessor.getVisibleObjectParentId(kMessageId, &parent, *transaction), S_OK);
  EXPECT_EQ(parent, folderId);
  // The id was not saved, so the call fails, and the accessor must keep a text for that result
  // which lastError can fetch.
  const HRESULT hr = accessor.getVisibleObjectParentId(byteGuid(0xEE, 2), &parent, *transaction);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(lastError(accessor, hr), L"");
}

// The two read kinds give read-only transactions and the three write kinds do not. The second half
// counts how often runWriteAttempts calls its body.
TEST_F(DbAccessorTest, TransactionsByKindAndTheWriteAttempts) {
  DbAccessor accessor;
  bind(accessor, false);
  EXPECT_TRUE(accessor.getTransaction(TransactionKind::read)->isReadOnly());
  EXPECT_TRUE(accessor.getTransaction(TransactionKind::readCommitted)->isReadOnly());
  for (const TransactionKind kind :
       {TransactionKind::write, TransactionKind::clientWrite, TransactionKind::forcedWrite})
    EXPECT_FALSE(accessor.getTransaction(kind)->isReadOnly()) << static_cast<int>(kind);

  // A conflict is tried again; a failure the rule declines ends the attempts.
  int attempts = 0;
  // The first call raises VESK_E_BUSY with attempts at 1, the second returns normally, so the
  // result is S_OK and the count is 2.
  EXPECT_EQ(accessor.runWriteAttempts(TransactionKind::write, __FILE__, __LINE__, "test",
                                      [&](DbTransaction&) {
                                        if (++attempts == 1) raiseHResult(VESK_E_BUSY, __FILE__, __LINE__, "test");
                                      }),
            S_OK);
  EXPECT_EQ(attempts, 2);
  attempts = 0;
  // MAPI_E_NOT_FOUND is not tried again, so the body runs once. The error comes back as the return
  // value, and its text is kept in the accessor.
  EXPECT_EQ(accessor.runWriteAttempts(TransactionKind::write, __FILE__, __LINE__, "test",
                                      [&](DbTransaction&) {
                                        ++attempts;
                                        raiseHResult(MAPI_E_NOT_FOUND, __FILE__, __LINE__, "test", L"gone");
                                      }),
            MAPI_E_NOT_FOUND);
  EXPECT_EQ(attempts, 1);
  EXPECT_NE(lastError(accessor, MAPI_E_NOT_FOUND).find(L"gone"), std::wstring::npos);
}

// A tag holds the property id in its high 16 bits and the type in the low 16, where 0x1000 marks a
// multivalue and 0x2000 an instance of one.
TEST_F(DbAccessorTest, TheTagArrayCheck) {
  struct Case {
    ULONG tag;
    const char* refusal;  // null: accepted
  };
  // The type decides: 0x000B is accepted alone, refused as the multivalue 0x100B, and refused with
  // the instance text as 0x300B, which has both marks. The null type 0x0001 passes as PR_NULL but
  // not with property id 1.
  const std::vector<Case> cases = {
      {PR_NULL, nullptr},
      {0x00010000, nullptr},
      {0x0001000B, nullptr},
      {0x0001000D, nullptr},
      {0x00010002, nullptr},
      {0x00011007, nullptr},
      {0x00010014, nullptr},
      {0x0001101E, nullptr},
      {0x0001001F, nullptr},
      {0x00011040, nullptr},
      {0x00010048, nullptr},
      {0x00011102, nullptr},
      {0x0001300B, "MV_INSTANCE not allowed in getProps: tag=0001300b"},
      {0x0001301F, "MV_INSTANCE not allowed in getProps: tag=0001301f"},
      {0x0001100B, "invalid tag 0001100b in propTagArray"},
      {0x0001100D, "invalid tag 0001100d in propTagArray"},
      {0x0001000A, "invalid tag 0001000a in propTagArray"},
      {0x00011000, "invalid tag 00011000 in propTagArray"},
      {0x00010001, "invalid tag 00010001 in propTagArray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // SPropTagArray is declared with room for one tag, so this struct repeats its layout, the
    // count and then the tags, with room for two. The tag under test stands second, behind an
    // accepted one, so a check that stopped at the first element would fail the refusal cases.
    struct {
      ULONG cValues;
      ULONG tags[2];
    } array{2, {0x0037001F, c.tag}};
    const auto* tags = reinterpret_cast<const SPropTagArray*>(&array);
    const Raised raised = raisedBy([&] { DbAccessor::checkPropTagArrayForGetProps(tags); });
    if (c.refusal == nullptr) {
      EXPECT_EQ(raised.hr, S_OK) << raised.message;
    } else {
      EXPECT_EQ(raised.hr, E_INVALIDARG);
      EXPECT_TRUE(mentions(raised, c.refusal)) << raised.message;
    }
  }
  // A count of zero is refused as well, with a text of its own.
  SPropTagArray empty{0, {0}};
  const Raised raised = raisedBy([&] { DbAccessor::checkPropTagArrayForGetProps(&empty); });
  EXPECT_EQ(raised.hr, E_INVALIDARG);
  EXPECT_TRUE(mentions(raised, "propTagArray has zero elements"));
}

}  // namespace
