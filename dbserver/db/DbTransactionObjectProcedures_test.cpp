// The procedure calls that create, save, flag and delete objects, on a store database
// restored from the carried image, in both roles and with the cache on and off: what the
// members answer, and that the transaction's cache answers what a fresh database read
// answers after every step.

#include <gtest/gtest.h>

#include <tuple>

#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/props/testing/PropValues.h"
#include "sqlclient/Exception.h"

namespace {

using namespace vesk::testing;

const Guid kNewFolderId = testGuid(0xC1);
const Guid kPlainFolderId = testGuid(0xC2);
const Guid kMessageId = testGuid(0xB1);
const Guid kUnknownId = testGuid(0xEE);

constexpr ULONG kFolderType = 0x36010003;
constexpr ULONG kContentCount = 0x36020003;
constexpr ULONG kAssocCount = 0x36170003;
constexpr ULONG kUnreadCount = 0x36030003;
constexpr ULONG kCommitTimeMax = 0x670A0040;
constexpr ULONG kCommitTime = 0x67090040;
constexpr ULONG kCreationTime = 0x30070040;
constexpr ULONG kModificationTime = 0x30080040;
constexpr ULONG kMsgStatus = 0x0E170003;
constexpr ULONG kMessageSize = 0x0E080003;
constexpr ULONG kMessageFlags = 0x0E070003;
constexpr ULONG kHasAttach = 0x0E1B000B;
constexpr ULONG kContainerClass = 0x3613001F;
constexpr ULONG kDisplayName = 0x3001001F;
constexpr ULONG kObjectChanged = 0xAF260014;
constexpr ULONG kTestLong = 0x66010003;

// The number the value holds, or kNotFound / kMiss.
std::int64_t number(const PropTransferFormat& value) {
  // A known absence and a value the storage cannot answer must stay apart: the first gives
  // kNotFound, any other state without a value gives kMiss, which the tests read as "not cached".
  if (value.state == PropTransferFormat::STATE_NOT_FOUND) return kNotFound;
  if (value.state != PropTransferFormat::STATE_VALUE) return kMiss;
  switch (PROP_TYPE(value.tag)) {
    case PT_LONG: return value.value.l;
    case PT_BOOLEAN: return value.value.b;
    case PT_I8: return value.value.li.QuadPart;
    case PT_SYSTIME:
      // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32
      // is undefined. The halves 0x01D9ABCD and 0x12345678 give 0x01D9ABCD12345678.
      return static_cast<std::int64_t>((static_cast<std::uint64_t>(value.value.ft.dwHighDateTime) << 32) |
                                       value.value.ft.dwLowDateTime);
    default: ADD_FAILURE() << std::hex << value.tag; return kMiss;
  }
}

std::int64_t readNumber(DbCache::Storage& storage, std::int64_t version, ULONG tag) {
  PropTransferFormat value;
  storage.getPropertyValue(nullptr, version, tag, 0, false, value, false);
  return number(value);
}

std::u16string readText(DbCache::Storage& storage, std::int64_t version, ULONG tag) {
  MapiChain chain;
  PropTransferFormat value;
  storage.getPropertyValue(chain.get(), version, tag, 0, false, value, false);
  if (value.state != PropTransferFormat::STATE_VALUE) return u"<none>";
  // The text is copied into the returned string before chain goes out of scope, so the result does
  // not depend on the chain's lifetime.
  return reinterpret_cast<const char16_t*>(value.value.lpszW);
}

using Param = std::tuple<const char*, bool>;  // role, cache on

class ObjectProceduresTest : public ::testing::TestWithParam<Param> {
 protected:
  // The switch is set through DbCache itself and not on one storage, so each run sets it
  // explicitly, for on as well as off, and does not inherit the choice of the run before.
  ObjectProceduresTest() : store(std::get<0>(GetParam())), transaction(store.connection()) {
    DbCache::setCacheDisabled(!cacheOn());
  }
  static bool cacheOn() { return std::get<1>(GetParam()); }
  bool client() const { return store.role == "CLIENT"; }

  // The object version as a fresh load from the database sees it, in this transaction.
  std::unique_ptr<DbCache::Storage> fresh(std::int64_t version) {
    // The storage is new but loads through the same transaction, so it sees uncommitted rows while
    // sharing nothing with the transaction's own cache.
    auto storage =
        std::make_unique<DbCache::Storage>(512, boost::make_shared<RecordingLogger>(false), true, transaction.getId());
    storage->lockingInitObjectFromDatabase(transaction, version, true, true, false);
    return storage;
  }
  // With the cache on each tag is cached with the value a fresh read answers; with it
  // off nothing is cached.
  void expectCachedAsStored(std::int64_t version, std::initializer_list<ULONG> tags) {
    // Both sides are read by readNumber, so a property that is absent from the cached object and
    // from the stored one matches as kNotFound.
    const auto stored = fresh(version);
    for (const ULONG tag : tags) {
      const std::int64_t cached = readNumber(*transaction.getStorage(), version, tag);
      if (cacheOn()) {
        EXPECT_EQ(cached, readNumber(*stored, version, tag)) << std::hex << tag << " of " << std::dec << version;
      } else {
        EXPECT_EQ(cached, kMiss) << std::hex << tag;
      }
    }
  }
  // The folder's counts as stored, and with the cache on as cached.
  void expectCountsAsStored(std::int64_t folderVersion) {
    // The counts come straight from the table and not from a fresh storage. A missing row ends
    // this helper through ASSERT_TRUE, but the calling test goes on after it.
    auto statement = transaction.prepare(
        "select content_count, unread_count, assoc_count from folder_counts where folder_version = ?");
    sqlClientUtils::bindAndExecute(statement, folderVersion);
    ASSERT_TRUE(statement->Fetch());
    // The numbers are the one-based positions in the select list above, so the list and these
    // pairs must change together.
    const std::pair<ULONG, int> columns[] = {{kContentCount, 1}, {kUnreadCount, 2}, {kAssocCount, 3}};
    for (const auto& [tag, column] : columns) {
      std::int32_t stored = 0;
      statement->Get(column, stored);
      EXPECT_EQ(readNumber(*transaction.getStorage(), folderVersion, tag), cacheOn() ? stored : kMiss)
          << std::hex << tag;
    }
  }
  std::int32_t storedContentCount(std::int64_t folderVersion) {
    auto statement = transaction.prepare("select content_count from folder_counts where folder_version = ?");
    sqlClientUtils::bindAndExecute(statement, folderVersion);
    // The -1 stays when the folder has no counts row, which keeps that case apart from a stored
    // count of 0.
    std::int32_t count = -1;
    if (statement->Fetch()) statement->Get(1, count);
    return count;
  }
  // A property written as the property writer does it: the row, and the value cached.
  void writeLong(std::int64_t version, std::int32_t value) {
    writeNumber(transaction, version, 0x6601, PT_LONG, value);
    // The last argument of longValue follows the role, 1 for CLIENT and 0 otherwise, the same
    // choice that setDeliveryTime makes for the values it caches.
    transaction.getStorage()->setPropertyValue(version, kTestLong, longValue(kTestLong, value, client() ? 1 : 0), true);
  }
  // Turns the database error into the HRESULT it is translated to, or S_OK when the call returns.
  // Only SQLException is caught, so an exception of another type leaves the helper and fails the
  // test.
  HRESULT raisedBy(const std::function<void()>& call) {
    try {
      call();
    } catch (const SqlClient::SQLException& error) {
      return DbUtilities::translateSqlException(error);
    }
    return S_OK;
  }

  // The order of these two members matters: transaction is built from store.connection(), so store
  // must be constructed first, and it is destroyed last.
  StoreFixture store;
  DbTransaction transaction;
};

TEST_P(ObjectProceduresTest, LifeCycleKeepsTheCacheInStepWithTheDatabase) {
  DbCache::Storage& cache = *transaction.getStorage();
  std::int64_t folderVersion = -1;
  ASSERT_EQ(transaction.dbProc_create_folder(kNewFolderId, kRootId, L"Work", 2, false, folderVersion), 0);
  ASSERT_GT(folderVersion, 0);
  expectCachedAsStored(folderVersion, {kFolderType, kCommitTimeMax, kCreationTime});
  expectCountsAsStored(folderVersion);
  std::int64_t plainVersion = -1;
  ASSERT_EQ(transaction.dbProc_create_folder(kPlainFolderId, kRootId, L"Plain", 1, false, plainVersion), 0);
  if (cacheOn()) {
    EXPECT_EQ(readText(cache, folderVersion, kContainerClass), u"IPF.Note");
    EXPECT_EQ(readText(cache, folderVersion, kDisplayName), u"Work");
    // A text tag can go through readNumber here because the absent state is answered before the
    // property type is looked at. The expected kNotFound says that the cache knows the folder has
    // no class; kMiss would mean that it knows nothing.
    EXPECT_EQ(readNumber(cache, plainVersion, kContainerClass), kNotFound);
    Guid parent;
    EXPECT_TRUE(cache.getVisibleObjectParent(kNewFolderId, parent, false));
    EXPECT_EQ(parent, kRootId);
  }

  const std::int64_t messageVersion = transaction.dbProc_create_shadow_message(kMessageId, kNewFolderId, otMessage);
  expectCachedAsStored(messageVersion,
                       {kMsgStatus, kMessageSize, kMessageFlags, kHasAttach, kCreationTime, kModificationTime});
  // The value is written before the save so that the shadow copied further down has a property of
  // its own to carry over.
  writeLong(messageVersion, 7);
  transaction.dbProc_save_new_message(messageVersion, kNewFolderId);
  // Saving a message also changes its folder, so the folder's cached commit time and counts have
  // to follow although the call names the message's version.
  expectCachedAsStored(folderVersion, {kCommitTimeMax});
  expectCountsAsStored(folderVersion);
  expectCachedAsStored(messageVersion, {kCommitTime});
  // Reads the table whatever the cache setting is. With the cache off, expectCountsAsStored
  // compares the cached side with kMiss alone and would not notice a wrong count.
  EXPECT_EQ(storedContentCount(folderVersion), 1);
  if (cacheOn()) {
    std::int64_t visible = 0;
    bool unread = false;
    EXPECT_EQ(cache.getVisibleObjectVersionFromId(kMessageId, kNewFolderId, false, visible, unread), 0);
    EXPECT_EQ(visible, messageVersion);
  }

  const std::int64_t shadow = transaction.dbProc_copy_to_shadow_object(messageVersion);
  // Reads the transaction's cache directly, with no load in between: copying the version must copy
  // its cached properties too, here the 7 written before the save.
  EXPECT_EQ(readNumber(cache, shadow, kTestLong), cacheOn() ? 7 : kMiss);
  // Both start as the opposite of what is expected, so the two checks after the call also prove
  // that it wrote them.
  bool hasFlags = false, modifiedFlags = true;
  transaction.dbProc_save_existing_message(kMessageId, shadow, messageVersion, false, hasFlags, modifiedFlags);
  EXPECT_TRUE(hasFlags);
  EXPECT_FALSE(modifiedFlags);
  expectCachedAsStored(folderVersion, {kCommitTimeMax});
  expectCountsAsStored(folderVersion);
  expectCachedAsStored(shadow, {kCommitTime, kModificationTime, kTestLong});

  // Two shadows of the same version: the second save finds the message changed.
  const std::int64_t first = transaction.dbProc_copy_to_shadow_object(shadow);
  // Both copies are taken before either is saved. Once first is saved, the base version that
  // second names is out of date.
  const std::int64_t second = transaction.dbProc_copy_to_shadow_object(shadow);
  transaction.dbProc_save_existing_message(kMessageId, first, shadow, false, hasFlags, modifiedFlags);
  EXPECT_EQ(raisedBy([&] {
              transaction.dbProc_save_existing_message(kMessageId, second, shadow, false, hasFlags, modifiedFlags);
            }),
            MAPI_E_OBJECT_CHANGED);
  // Repeats the refused save with true as the fourth argument. The CLIENT role gets through with
  // it, while the other role still gets an error, so the two branches differ by design.
  const HRESULT forced = raisedBy(
      [&] { transaction.dbProc_save_existing_message(kMessageId, second, shadow, true, hasFlags, modifiedFlags); });
  if (client()) {
    EXPECT_EQ(forced, S_OK);
    expectCachedAsStored(second, {kCommitTime, kModificationTime, kTestLong});
  } else {
    EXPECT_NE(forced, S_OK);
  }
  // Checked for both outcomes: after a refused save the folder's cached values must agree with the
  // database just as after an accepted one.
  expectCachedAsStored(folderVersion, {kCommitTimeMax});
  expectCountsAsStored(folderVersion);
}

TEST_P(ObjectProceduresTest, MarksKeysAndCountsAreMirrored) {
  const std::int64_t version = createMessage(transaction, kMessageId);
  saveNewMessage(transaction, version);
  DbCache::Storage& cache = *transaction.getStorage();
  // Loads the whole object first, so that the calls below have a cached object to work on instead
  // of an empty cache.
  if (cacheOn()) cache.lockingInitObjectFromDatabase(transaction, version, true, true, false);

  transaction.dbProc_update_change_key(version);
  transaction.dbProc_mark_children_changed(version);
  transaction.dbProc_mark_object_property_changed(version, true);
  transaction.dbProc_create_sid_property(version, "sid-1");
  // Ties the presence of an answer to the cache setting. Which value the cache holds is left open
  // here.
  EXPECT_EQ(readNumber(cache, version, kObjectChanged) != kMiss, cacheOn());
  EXPECT_EQ(readNumber(cache, version, 0xAF280014) != kMiss, cacheOn());

  writeLong(version, 5);
  // The answers tell whether something was deleted: 1 while the property is there, 0 on the
  // repeated call, which is no error.
  EXPECT_EQ(transaction.dbProc_delete_property(version, 0x6601), 1);
  EXPECT_EQ(transaction.dbProc_delete_property(version, 0x6601), 0);
  // A fresh load no longer finds the row, so a 5 left behind in the cache would show up here as a
  // difference.
  expectCachedAsStored(version, {kTestLong});

  Guid parent;
  transaction.dbProc_get_parent_id_by_id(kMessageId, parent);
  EXPECT_EQ(parent, kFolderId);
  // Asks a second time because the first answer may have been kept: the parent must be the same
  // wherever it is taken from.
  transaction.dbProc_get_parent_id_by_id(kMessageId, parent);
  EXPECT_EQ(parent, kFolderId);
  // An unknown object raises an error; it does not answer the zero GUID.
  EXPECT_THROW(transaction.dbProc_get_parent_id_by_id(kUnknownId, parent), HResultException);

  std::int64_t folderVersion = 0;
  // The counts are kept under the folder's version and not its id, so the visible version is
  // looked up first.
  transaction.dbProc_get_object_visible_version(kFolderId, folderVersion);
  transaction.dbProc_save_search_content_counts(folderVersion, 12, 3);
  EXPECT_EQ(readNumber(cache, folderVersion, kContentCount), cacheOn() ? 12 : kMiss);
  EXPECT_EQ(readNumber(cache, folderVersion, kUnreadCount), cacheOn() ? 3 : kMiss);

  transaction.dbProc_delete_single_message(version);
  // Holds for both settings: with the cache on the deletion must drop the object, with it off
  // there was none to begin with.
  EXPECT_FALSE(cache.isObjectInCache(version, false));
}

TEST_P(ObjectProceduresTest, ProcessChangedFlagsAnswersTheErrorCode) {
  const std::int64_t version = createMessage(transaction, kMessageId);
  saveNewMessage(transaction, version);
  DbCache::Storage& cache = *transaction.getStorage();
  std::int32_t errorCode = -1;
  if (cacheOn()) cache.lockingInitObjectFromDatabase(transaction, version, true, true, false);
  EXPECT_EQ(transaction.dbProc_process_changed_flags(kMessageId, version, otMessage, 0, 0, errorCode), true);
  EXPECT_EQ(errorCode, 0);
  // An accepted call leaves the cached object in place, in contrast to the refused one below.
  EXPECT_EQ(cache.isObjectInCache(version, false), cacheOn());

  // A stale change count: the procedure answers 1 and the cached object is dropped.
  EXPECT_EQ(transaction.dbProc_process_changed_flags(kMessageId, version, otMessage, 0, 99, errorCode), true);
  EXPECT_EQ(errorCode, 1);
  EXPECT_FALSE(cache.isObjectInCache(version, false));
}

TEST_P(ObjectProceduresTest, SetMessageStatusKeepsTheLastRow) {
  const std::int64_t version = createMessage(transaction, kMessageId);
  saveNewMessage(transaction, version);
  // Made before the status is set, so that two versions of the same message exist and the call has
  // to reach both of them.
  const std::int64_t shadow = transaction.dbProc_copy_to_shadow_object(version);
  std::int32_t resultCode = -1, oldStatus = -1;
  transaction.dbProc_set_message_status(&kFolderId, kMessageId, 0x20, 0x20, resultCode, oldStatus);
  EXPECT_EQ(resultCode, 0);
  EXPECT_EQ(oldStatus, 0);
  expectCachedAsStored(version, {kMsgStatus});
  EXPECT_EQ(readNumber(*transaction.getStorage(), version, kObjectChanged) != kMiss, cacheOn());
  expectCachedAsStored(shadow, {kMsgStatus});
  // Checks the number itself in the database. With the cache off, expectCachedAsStored shows
  // merely that nothing is cached, not that the shadow's row was changed.
  EXPECT_EQ(readNumber(*fresh(shadow), shadow, kMsgStatus), 0x20);

  // Without a folder the message is found by its id alone. The old status of 0x20 shows that the
  // first call's value was stored.
  transaction.dbProc_set_message_status(nullptr, kMessageId, 0x01, 0x01, resultCode, oldStatus);
  EXPECT_EQ(oldStatus, 0x20);
  // The message lies in kFolderId, so naming another folder gives result code 1 and raises no
  // error. The unknown message below is answered the same way.
  transaction.dbProc_set_message_status(&kRootId, kMessageId, 0, 0, resultCode, oldStatus);
  EXPECT_EQ(resultCode, 1);

  transaction.dbProc_set_message_status(nullptr, kUnknownId, 1, 1, resultCode, oldStatus);
  EXPECT_EQ(resultCode, 1);
}

TEST_P(ObjectProceduresTest, AssociatedMessageStartsWithItsFlag) {
  const std::int64_t version = transaction.dbProc_create_shadow_message(kMessageId, kFolderId, otAssociatedMessage);
  expectCachedAsStored(version, {kMsgStatus, kMessageSize, kMessageFlags, kHasAttach, kCreationTime});
  // Read from a fresh load, so the stored flag is checked in the runs without a cache too.
  EXPECT_EQ(readNumber(*fresh(version), version, kMessageFlags), 64);
  if (cacheOn()) {
    EXPECT_EQ(readText(*transaction.getStorage(), version, 0x001A001F), u"IPM");
  }
}

TEST_P(ObjectProceduresTest, CreateFolderRefusalWritesNothing) {
  // The -7 is a marker: it must survive the call, as a refused creation may not touch the caller's
  // version. The refusal comes from the name, since the root already has an Inbox.
  std::int64_t folderVersion = -7;
  const std::int32_t code =
      transaction.dbProc_create_folder(testGuid(0xC3), kRootId, L"Inbox", 1, false, folderVersion);
  EXPECT_NE(code, 0);
  EXPECT_EQ(folderVersion, -7);
  Guid parent;
  // Expected in both settings, as a folder that was refused may not leave a trace in the cache.
  EXPECT_FALSE(transaction.getStorage()->getVisibleObjectParent(testGuid(0xC3), parent, false));
}

// Two roles times two cache settings make four runs of each test above.
INSTANTIATE_TEST_SUITE_P(Roles, ObjectProceduresTest,
                         ::testing::Combine(::testing::Values("CLIENT", "SYNCHRONIZATOR"), ::testing::Bool()));

// The delta rules on a storage of its own over a statement that answers the deltas.
TEST(ContentDelta, AdjustsDropsOrLeavesTheFolder) {
  StoreFixture store;
  DbTransaction transaction(store.connection());
  // A constant row stands in for a procedure's output. It is fetched once and read by all three
  // calls below, and the column names are what readContentDelta looks for.
  auto statement =
      transaction.prepare("select 2 as content_delta, 1 as unread_delta, 3 as assoc_delta from rdb$database");
  statement->Execute();
  ASSERT_TRUE(statement->Fetch());
  DbCache::Storage storage(512, boost::make_shared<RecordingLogger>(false), true, 1);

  // Version 10 was not put into the storage. A delta has nothing to add to there, and it must not
  // create an entry.
  DbTransaction::readContentDelta(storage, 10, statement);
  EXPECT_FALSE(storage.isObjectInCache(10, false));

  // The content count is missing on purpose. A delta cannot be added to an unknown number, so the
  // whole object is dropped and the two counts that are known go with it.
  storage.setPropertyValues(11, {longValue(kAssocCount, 5), longValue(kUnreadCount, 4)}, true, true);
  DbTransaction::readContentDelta(storage, 11, statement);
  EXPECT_FALSE(storage.isObjectInCache(11, false));

  storage.setPropertyValues(12, {longValue(kContentCount, 10), longValue(kAssocCount, 5), longValue(kUnreadCount, 4)},
                            true, true);
  // With all three counts cached the deltas are added: content 10 + 2 = 12, associated 5 + 3 = 8,
  // unread 4 + 1 = 5.
  DbTransaction::readContentDelta(storage, 12, statement);
  EXPECT_EQ(readLong(storage, 12, kContentCount), 12);
  EXPECT_EQ(readLong(storage, 12, kAssocCount), 8);
  EXPECT_EQ(readLong(storage, 12, kUnreadCount), 5);
}

}  // namespace
