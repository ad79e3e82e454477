// The prepared statements of operations over many items, on a store database restored
// from the carried image, in both roles and with the cache on and off: the answers and
// result codes, what the database holds afterwards, and that the cache never answers a
// value the database no longer holds. Statements are made with temporary arguments
// throughout: they must keep copies.

#include <gtest/gtest.h>

#include <tuple>

#include "config/Registry/RegistryConfig.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/db/DbPreparedStatements.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/props/testing/PropValues.h"
#include "platform/TimeStamps.h"
#include "sqlclient/Exception.h"

namespace {

using namespace vesk::testing;

// Ids starting with C are given to folders and those starting with B to messages. kUnknownId is
// not given to any object, so passing it takes the path of an object that does not exist, and as a
// starting value it shows whether an output was written.
const Guid kSourceId = testGuid(0xC1);
const Guid kTargetId = testGuid(0xC2);
const Guid kChildId = testGuid(0xC3);
const Guid kMessageId = testGuid(0xB1);
const Guid kSecondId = testGuid(0xB2);
const Guid kThirdId = testGuid(0xB3);
const Guid kUnknownId = testGuid(0xEE);

// Each tag holds the property id in its upper 16 bits and the type in its lower 16. kMessageFlags,
// 0x0E070003, is therefore the same property that the read flag test writes as the pair 0x0E07 and
// PT_LONG.
constexpr ULONG kContentCount = 0x36020003;
constexpr ULONG kAssocCount = 0x36170003;
constexpr ULONG kUnreadCount = 0x36030003;
constexpr ULONG kMessageFlags = 0x0E070003;
constexpr ULONG kDisplayName = 0x3001001F;

// Filled by position in stored and cached, so the order content, unread, assoc must be the same in
// all three places. A count that is not cached holds kMiss, and one without a row in the database
// holds -1.
struct Counts {
  std::int64_t content, unread, assoc;
};

using Param = std::tuple<const char*, bool>;  // role, cache on

class PreparedStatementsTest : public ::testing::TestWithParam<Param> {
 protected:
  // The cache switch is static and outlives a test, so it is set here in both directions. Setting
  // it just for the runs without a cache would let one parameter's setting carry over into the
  // next run.
  PreparedStatementsTest() : store(std::get<0>(GetParam())), transaction(store.connection()) {
    DbCache::setCacheDisabled(!cacheOn());
  }
  static bool cacheOn() { return std::get<1>(GetParam()); }
  bool client() const { return store.role == "CLIENT"; }
  // The storage the statements under test write to. It is dereferenced with the cache off as well,
  // and the tests then expect its lookups to find nothing.
  DbCache::Storage& cache() { return *transaction.getStorage(); }

  // Returns the version because the cache and the SQL checks are keyed by version, while the
  // procedures take ids. The false makes a synchronized folder; the test of a move into a
  // never-synchronized one passes true at that place.
  std::int64_t newFolder(const Guid& id, const Guid& parent, const wchar_t* name) {
    std::int64_t version = 0;
    EXPECT_EQ(transaction.dbProc_create_folder(id, parent, name, 1, false, version), 0);
    return version;
  }
  // A message is made as a shadow first and then saved into its folder under the same version, so
  // the returned version is the one a later deletion reports. A new ordinary message counts as
  // unread.
  std::int64_t newMessage(const Guid& id, const Guid& folder, _ObjectType type = otMessage) {
    const std::int64_t version = transaction.dbProc_create_shadow_message(id, folder, type);
    transaction.dbProc_save_new_message(version, folder);
    return version;
  }
  // Gives -1 both for no row and for null, so a caller that must tell the two apart has to know
  // that the row exists. Get answers true for null, and the value is then set back to -1 rather
  // than relied on.
  std::int64_t scalar(const std::string& sql) {
    auto statement = transaction.prepare(sql);
    statement->Execute();
    std::int64_t value = -1;
    if (statement->Fetch() && statement->Get(1, value)) value = -1;
    return value;
  }
  std::string text(const std::string& sql) {
    auto statement = transaction.prepare(sql);
    statement->Execute();
    std::string value = "<none>";
    if (statement->Fetch() && statement->Get(1, value)) value = "<null>";
    return value;
  }
  // A column name cannot be bound as a parameter, so it is joined into the text. Pass fixed column
  // names here, not values.
  std::string ofVersion(const char* column, std::int64_t version) {
    return text(std::string("select ") + column + " from object where object_version = " + std::to_string(version));
  }
  // -1 for null.
  std::int64_t softDeleteTime(std::int64_t version) {
    return scalar("select softdelete_time from object where object_version = " + std::to_string(version));
  }
  // Asks the database procedure and not the cache, so the answer can serve as the reference for a
  // cached parent.
  Guid storedParent(const Guid& id) {
    Guid parent;
    sqlClientUtils::getNotNull(transaction.execProc("get_parent_id_by_id", id), "val", parent, E_FAIL);
    return parent;
  }
  // Reads the table with plain SQL, past the cache, so a stale cached count cannot hide itself. A
  // folder version without a row gives -1 three times.
  Counts stored(std::int64_t folderVersion) {
    const std::string where = " from folder_counts where folder_version = " + std::to_string(folderVersion);
    return {scalar("select content_count" + where), scalar("select unread_count" + where),
            scalar("select assoc_count" + where)};
  }
  Counts cached(std::int64_t folderVersion) {
    return {readLong(cache(), folderVersion, kContentCount), readLong(cache(), folderVersion, kUnreadCount),
            readLong(cache(), folderVersion, kAssocCount)};
  }
  // With the cache on the counts are cached as stored; with it off nothing is cached.
  void expectCountsCached(std::int64_t folderVersion) {
    // The strict check: with the cache on the counts must still be there, not just be right. It
    // suits operations that leave a folder alone or adjust its counts in place; after one that may
    // drop them, expectCountsFresh is the check to use.
    const Counts inDb = stored(folderVersion), inCache = cached(folderVersion);
    const std::int64_t none = kMiss;
    EXPECT_EQ(inCache.content, cacheOn() ? inDb.content : none);
    EXPECT_EQ(inCache.unread, cacheOn() ? inDb.unread : none);
    EXPECT_EQ(inCache.assoc, cacheOn() ? inDb.assoc : none);
  }
  // Each count is either not cached or cached as stored.
  void expectCountsFresh(std::int64_t folderVersion) {
    const Counts inDb = stored(folderVersion), inCache = cached(folderVersion);
    // The first pair fixes the element type of the list, and the two braced pairs after it convert
    // to that type.
    for (const auto& [cachedCount, storedCount] :
         {std::pair{inCache.content, inDb.content}, {inCache.unread, inDb.unread}, {inCache.assoc, inDb.assoc}}) {
      EXPECT_TRUE(cachedCount == kMiss || cachedCount == storedCount) << cachedCount << " cached, " << storedCount;
    }
  }
  std::int64_t contentCount(std::int64_t folderVersion) { return stored(folderVersion).content; }
  // The statement is taken by value and so ends with this call, which frees the shared engine
  // statement before the next one of its class is made. An error row is counted too, so a refusal
  // gives 1 and not 0.
  int rows(DbTransaction::PreparedMoveOrCopyFolderStatement statement, HRESULT& result) {
    statement.execute();
    int count = 0;
    while (statement.fetch(result)) ++count;
    return count;
  }

  // Must stay before the transaction: members are built in this order and destroyed in reverse, so
  // the connection is there when the transaction starts and still there when it ends.
  StoreFixture store;
  DbTransaction transaction;
};

TEST_P(PreparedStatementsTest, MessagesAreMovedAndCopiedWithTheirResultCodes) {
  const std::int64_t source = newFolder(kSourceId, kRootId, L"Source");
  const std::int64_t target = newFolder(kTargetId, kRootId, L"Target");
  const std::int64_t message = newMessage(kMessageId, kSourceId);
  newMessage(kSecondId, kSourceId);
  // The outputs start with values that differ from the expected ones, so an output that execute
  // fails to write, or writes when it should not, shows up.
  std::int32_t code = -1;
  bool hasDestination = true;
  Guid destination = kUnknownId;

  // Refusals: the message is not in the given folder, or there is no such message.
  {
    // The message lies in kSourceId, but kTargetId is named as the source, so the answer is code
    // 1. The same object is then executed for a second id, as an operation over a list does.
    auto refused = transaction.prepareMoveOrCopyMessage(true, false, Guid(kTargetId), Guid(kSourceId));
    refused.execute(kMessageId, code, hasDestination, destination);
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(hasDestination);
    refused.execute(kUnknownId, code, hasDestination, destination);
    EXPECT_EQ(code, 1);
    // Two refusals have run by now and the id still has its starting value, so a caller must look
    // at the code and hasDestination before using it.
    EXPECT_EQ(destination, kUnknownId);
  }
  // A refusal changes nothing in the database, so the counts must also have stayed in the cache.
  expectCountsCached(source);
  expectCountsCached(target);
  EXPECT_EQ(contentCount(source), 2);
  EXPECT_EQ(contentCount(target), 0);

  {
    // The inner block ends this statement before the next one of the same class is made on this
    // connection, since both would use one engine statement.
    auto copy = transaction.prepareMoveOrCopyMessage(false, false, Guid(kSourceId), Guid(kTargetId));
    copy.execute(kMessageId, code, hasDestination, destination);
  }
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(hasDestination);
  // A copy gets an id of its own, whereas the move below answers with the id the message already
  // had.
  EXPECT_NE(destination, kMessageId);
  EXPECT_EQ(storedParent(destination), kTargetId);
  EXPECT_EQ(contentCount(target), 1);
  expectCountsFresh(target);
  // Copying does not touch the source folder, so its counts must still be cached. The target's
  // counts changed and may have been dropped, hence the weaker check on it.
  expectCountsCached(source);

  {
    // No source folder is named, yet the counts of the folder the message leaves must not go
    // stale. The source goes from 2 to 1 and the target, which already holds the copy, from 1 to
    // 2.
    auto move = transaction.prepareMoveOrCopyMessage(true, true, Guid(), Guid(kTargetId));
    move.execute(kMessageId, code, hasDestination, destination);
  }
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(hasDestination);
  EXPECT_EQ(destination, kMessageId);
  EXPECT_EQ(storedParent(kMessageId), kTargetId);
  EXPECT_EQ(contentCount(source), 1);
  EXPECT_EQ(contentCount(target), 2);
  expectCountsFresh(source);
  expectCountsFresh(target);
  EXPECT_FALSE(cache().isObjectInCache(message, false));
  Guid parent;
  // The parent may or may not be cached after a move. If it is, it must be the new folder, because
  // a leftover entry would keep answering the old one.
  if (cache().getVisibleObjectParent(kMessageId, parent, false)) {
    EXPECT_EQ(parent, kTargetId);
  }
}

TEST_P(PreparedStatementsTest, FoldersAreMovedAndCopiedWithTheirErrors) {
  newFolder(kSourceId, kRootId, L"A");
  newFolder(kTargetId, kRootId, L"B");
  newFolder(kChildId, kSourceId, L"Child");
  newMessage(kMessageId, kSourceId);
  HRESULT result = S_OK;

  // One row although the folder holds a message and a subfolder: a move reports the folder itself,
  // while the copy with subfolders below reports each object it made.
  EXPECT_EQ(rows(transaction.prepareMoveOrCopyFolder(true, false, Guid(kSourceId), Guid(kRootId), Guid(kTargetId), true,
                                                     std::wstring(L"Renamed")),
                 result),
            1);
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(storedParent(kSourceId), kTargetId);
  Guid parent;
  // Dropping the old parent would not be enough here: after a folder move the new parent has to be
  // found in the cache.
  EXPECT_EQ(cache().getVisibleObjectParent(kSourceId, parent, false), cacheOn());
  if (cacheOn()) {
    EXPECT_EQ(parent, kTargetId);
    std::int64_t version = 0;
    // Names are cached per version, so the version visible after the move is looked up before the
    // name is read.
    transaction.dbProc_get_object_visible_version(kSourceId, version);
    MapiChain chain;
    PropTransferFormat name;
    cache().getPropertyValue(chain.get(), version, kDisplayName, 0, false, name, false);
    ASSERT_EQ(name.state, PropTransferFormat::STATE_VALUE);
    // The cast reads the text as 16-bit units, so the comparison does not depend on the width of
    // wchar_t.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.value.lpszW)), u"Renamed");
  }

  // A copy with subfolders: the folder, its message and its subfolder; the source stays.
  EXPECT_EQ(rows(transaction.prepareMoveOrCopyFolder(false, true, Guid(kSourceId), Guid(kTargetId), Guid(kRootId),
                                                     false, std::wstring()),
                 result),
            3);
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(storedParent(kSourceId), kTargetId);
  if (cache().getVisibleObjectParent(kSourceId, parent, false)) {
    EXPECT_EQ(parent, kTargetId);
  }

  struct Case {
    bool move;
    Guid folder, from, to;
    HRESULT expected;
  };
  // These cases rest on the tree built above: the root holds B and the copy "Renamed", B holds A,
  // and A holds Child. Changing an earlier step changes which refusal comes back.
  const Case refusals[] = {
      {true, kTargetId, kRootId, kChildId, MAPI_E_FOLDER_CYCLE},  // B holds A, which holds Child
      {true, kSourceId, kRootId, kTargetId, MAPI_E_NOT_FOUND},    // A is in B now
      {false, kSourceId, kTargetId, kRootId, MAPI_E_COLLISION},   // the root holds the copy "Renamed"
  };
  for (const Case& refusal : refusals) {
    // fetch leaves the result alone unless there is an error, so without this reset an error from
    // the previous case could pass for this one's.
    result = S_OK;
    EXPECT_EQ(rows(transaction.prepareMoveOrCopyFolder(refusal.move, false, refusal.folder, refusal.from, refusal.to,
                                                       false, std::wstring()),
                   result),
              1);
    EXPECT_EQ(result, refusal.expected);
  }
  EXPECT_EQ(storedParent(kTargetId), kRootId);
}

// Between a synchronized and a never-synchronized folder a move is a copy followed by the
// deletion of the source, whose cached objects then go.
TEST_P(PreparedStatementsTest, AMoveIntoANeverSynchronizedFolderCopiesAndDeletesTheSource) {
  const std::int64_t folder = newFolder(kSourceId, kRootId, L"A");
  newMessage(kMessageId, kSourceId);
  std::int64_t local = 0;
  ASSERT_EQ(transaction.dbProc_create_folder(kTargetId, kRootId, L"Local", 1, true, local), 0);
  HRESULT result = S_OK;
  EXPECT_EQ(rows(transaction.prepareMoveOrCopyFolder(true, false, Guid(kSourceId), Guid(kRootId), Guid(kTargetId),
                                                     false, std::wstring()),
                 result),
            2);  // the folder's copy and its message's
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(ofVersion("softdeleted", folder), "T");
  Guid parent;
  // With true as the last argument the lookup passes over cached objects marked soft-deleted, so
  // the check holds whether the deletion dropped the entry or just marked it.
  EXPECT_FALSE(cache().getVisibleObjectParent(kSourceId, parent, true));
  EXPECT_FALSE(cache().getVisibleObjectParent(kMessageId, parent, true));
}

TEST_P(PreparedStatementsTest, FolderDeletionRefusesThenDeletesTheSubtree) {
  const std::int64_t folder = newFolder(kSourceId, kRootId, L"A");
  newFolder(kChildId, kSourceId, L"Child");
  newMessage(kMessageId, kSourceId);
  // Each call makes and ends its own statement. The result is passed through without a reset, so
  // it still holds an earlier error when a call yields no row.
  const auto deleteRows = [&](bool subfolders, bool messages, const Guid& parent, HRESULT& result) {
    auto statement = transaction.prepareDeleteFolder(subfolders, messages, Guid(kSourceId), Guid(parent));
    statement.execute();
    int count = 0;
    while (statement.fetch(result)) ++count;
    return count;
  };
  HRESULT result = S_OK;
  // Both a subfolder and a message stand in the way, and the subfolder is reported. Once
  // subfolders are allowed, the next call reports the message.
  EXPECT_EQ(deleteRows(false, false, kRootId, result), 1);
  EXPECT_EQ(result, MAPI_E_HAS_FOLDERS);
  EXPECT_EQ(deleteRows(true, false, kRootId, result), 1);
  EXPECT_EQ(result, MAPI_E_HAS_MESSAGES);
  result = S_OK;
  // A wrong parent gives no error row, just no rows at all, so the count is what tells a caller
  // that nothing was deleted.
  EXPECT_EQ(deleteRows(true, true, kFolderId, result), 0);  // not a subfolder of that folder
  EXPECT_EQ(ofVersion("softdeleted", folder), "F");

  // Three rows for the folder, its subfolder and the message in it.
  EXPECT_EQ(deleteRows(true, true, kRootId, result), 3);
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(ofVersion("softdeleted", folder), "T");
  // Soft-deleted and visible are separate states: after a client's deletion the version has both,
  // and after the synchronizator's it is no longer visible.
  EXPECT_EQ(ofVersion("is_visible", folder), client() ? "T" : "F");
  // A client's deletion marks the cached folder soft-deleted; the synchronizator's drops it.
  Guid parent;
  EXPECT_EQ(cache().isObjectInCache(folder, false), cacheOn() && client());
  EXPECT_FALSE(cache().getVisibleObjectParent(kSourceId, parent, true));
  EXPECT_EQ(cache().getVisibleObjectParent(kSourceId, parent, false), cacheOn() && client());
}

TEST_P(PreparedStatementsTest, MessageDeletionDropsTheMessageAndItsFolderCounts) {
  const std::int64_t folder = newFolder(kSourceId, kRootId, L"A");
  const std::int64_t message = newMessage(kMessageId, kSourceId);
  const std::int64_t second = newMessage(kSecondId, kSourceId);
  const std::int64_t third = newMessage(kThirdId, kSourceId);
  bool deleted = true, wasSoftDeleted = true;
  std::int64_t version = -7;
  {
    auto refused = transaction.prepareDeleteMessage(false, Guid(kRootId), false, true);
    refused.execute(kMessageId, deleted, version, wasSoftDeleted);
  }
  EXPECT_FALSE(deleted);
  // When nothing was deleted the version output is not written, so it must not be used unless
  // deleted is true.
  EXPECT_EQ(version, -7);
  expectCountsCached(folder);

  // Taken before the statement is made, because the soft-delete time is fixed at that moment and
  // not at execute. Reading the clock any later could put this bound above the stamp.
  const LONGLONG before = fileTimeToInt64(fileTimeNow());
  {
    auto stamped = transaction.prepareDeleteMessage(false, Guid(kSourceId), true, true);
    stamped.execute(kMessageId, deleted, version, wasSoftDeleted);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(version, message);
    EXPECT_FALSE(wasSoftDeleted);
    stamped.execute(kSecondId, deleted, version, wasSoftDeleted);
    EXPECT_EQ(version, second);
  }
  const std::int64_t stamp = softDeleteTime(message);
  EXPECT_EQ(softDeleteTime(second), stamp);  // one time for the whole statement
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, fileTimeToInt64(fileTimeNow()));
  EXPECT_FALSE(cache().isObjectInCache(message, false));
  EXPECT_EQ(contentCount(folder), 1);
  expectCountsFresh(folder);

  {
    // Neither a folder nor a time is given: the message is found by its id alone, its folder's
    // counts must still be kept right, and the soft-delete time stays null.
    auto unstamped = transaction.prepareDeleteMessage(true, Guid(), false, false);
    unstamped.execute(kThirdId, deleted, version, wasSoftDeleted);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(version, third);
  }
  EXPECT_EQ(softDeleteTime(third), -1);  // null
  EXPECT_EQ(ofVersion("is_visible", third), client() ? "T" : "F");
  EXPECT_EQ(contentCount(folder), 0);
  expectCountsFresh(folder);
}

TEST_P(PreparedStatementsTest, EmptyingAFolderDeletesItsContentsAndDropsItsCounts) {
  const std::int64_t folder = newFolder(kSourceId, kRootId, L"A");
  newMessage(kMessageId, kSourceId);
  newMessage(kSecondId, kSourceId);
  newMessage(kThirdId, kSourceId, otAssociatedMessage);
  newFolder(kChildId, kSourceId, L"Child");
  // Makes sure the counts are cached beforehand. Otherwise the freshness checks below would pass
  // for the simple reason that nothing was there to go stale.
  expectCountsCached(folder);
  const auto emptyRows = [&](bool associated, const Guid& id) {
    auto statement = transaction.prepareEmptyFolder(associated, Guid(id));
    statement.execute();
    HRESULT result = S_OK;
    int count = 0;
    while (statement.fetch(result)) ++count;
    EXPECT_EQ(result, S_OK);
    return count;
  };
  // The two ordinary messages and the subfolder make three rows. The associated message stays, is
  // counted in assoc rather than content, and is the single row of the next call, which includes
  // associated messages.
  EXPECT_EQ(emptyRows(false, kSourceId), 3);
  EXPECT_EQ(contentCount(folder), 0);
  EXPECT_EQ(stored(folder).assoc, 1);
  expectCountsFresh(folder);
  EXPECT_EQ(emptyRows(true, kSourceId), 1);
  EXPECT_EQ(stored(folder).assoc, 0);
  expectCountsFresh(folder);
  // Emptying an unknown folder is not an error: it gives no rows and leaves the result at S_OK.
  EXPECT_EQ(emptyRows(true, kUnknownId), 0);
}

TEST_P(PreparedStatementsTest, ReadFlagChangesReportTheirRowsAndKeepCountsInStep) {
  const std::int64_t folder = newFolder(kSourceId, kRootId, L"A");
  const std::int64_t message = newMessage(kMessageId, kSourceId);
  transaction.dbProc_copy_to_shadow_object(message);  // a second version: one more report row
  expectCountsCached(folder);
  EXPECT_EQ(stored(folder).unread, 1);
  // This one object serves the whole test, so no second read flag statement may be made while it
  // lives.
  auto readFlag = transaction.prepareSetMessageReadFlag(false, Guid(kSourceId));
  std::int32_t code = -1;
  std::string report = "x";
  bool present = false, modified = false;

  // A change of 0 marks the message read: unread goes from 1 to 0 and the cached message flags
  // become 1.
  readFlag.execute(kMessageId, 0, code, report, present, modified);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(report, "0");
  EXPECT_TRUE(present);
  EXPECT_TRUE(modified);
  EXPECT_EQ(stored(folder).unread, 0);
  expectCountsCached(folder);  // adjusted in place by the delta
  EXPECT_EQ(readLong(cache(), message, kMessageFlags), cacheOn() ? 1 : kMiss);

  // Unchanged flags: no modified flag.
  readFlag.execute(kMessageId, 0, code, report, present, modified);
  EXPECT_EQ(code, 0);
  // The modified output is not checked here, since it has no meaning when the flag did not come.
  EXPECT_FALSE(present);

  // A pending read receipt is reported when the flag is set again.
  writeNumber(transaction, message, 0x0E07, PT_LONG, 0x101);
  readFlag.execute(kMessageId, 0, code, report, present, modified);
  EXPECT_EQ(report, "r");
  EXPECT_TRUE(present);
  // The flag came but is false, so a caller has to look at both outputs: whether it came, and what
  // it says.
  EXPECT_FALSE(modified);

  expectCountsCached(folder);
}

TEST_P(PreparedStatementsTest, ReadFlagChangesOfMessagesElsewhereAreRefused) {
  const std::int64_t folder = newFolder(kSourceId, kRootId, L"A");
  newMessage(kMessageId, kSourceId);
  std::int32_t code = -1;
  std::string report = "x";
  bool present = true, modified = false;
  transaction.prepareSetMessageReadFlag(false, Guid(kRootId)).execute(kMessageId, 0, code, report, present, modified);
  EXPECT_EQ(code, 1);
  // A refusal still sets the report type to "0" in place of the starting "x", so no value from an
  // earlier message is left behind.
  EXPECT_EQ(report, "0");
  EXPECT_FALSE(present);
  // The next call is expected to give 1 again, so the code is reset to prove that it was written
  // anew.
  code = -1;
  transaction.prepareSetMessageReadFlag(true, Guid()).execute(kUnknownId, 0, code, report, present, modified);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(stored(folder).unread, 1);
  expectCountsCached(folder);
}

TEST_P(PreparedStatementsTest, UndeletionBringsBackTheParentsFirst) {
  const std::int64_t folder = newFolder(kSourceId, kRootId, L"A");
  const std::int64_t message = newMessage(kMessageId, kSourceId);
  bool deleted = false, wasSoftDeleted = false;
  std::int64_t version = 0;
  transaction.prepareDeleteMessage(false, Guid(kSourceId), true, true)
      .execute(kMessageId, deleted, version, wasSoftDeleted);
  // The message was deleted first and its folder after it, so undeleting the message alone would
  // leave it under a deleted folder.
  transaction.execProc("delete_visible_object", kSourceId, true, sqlClientUtils::NullParam{});
  ASSERT_EQ(ofVersion("softdeleted", folder), "T");

  Guid undeleted;
  if (client()) {
    // A client may not undelete. The procedure runs when the statement is made, so the whole
    // expression is checked and not fetch alone.
    EXPECT_THROW(transaction.prepareUndeleteObject(Guid(kMessageId)).fetch(undeleted), SqlClient::SQLException);
    return;
  }
  {
    auto undelete = transaction.prepareUndeleteObject(Guid(kMessageId));
    ASSERT_TRUE(undelete.fetch(undeleted));
    EXPECT_EQ(undeleted, kSourceId);
    ASSERT_TRUE(undelete.fetch(undeleted));
    EXPECT_EQ(undeleted, kMessageId);
    EXPECT_FALSE(undelete.fetch(undeleted));
  }
  EXPECT_EQ(ofVersion("softdeleted", folder), "F");
  EXPECT_EQ(ofVersion("softdeleted", message), "F");
  // The message is counted again, from 0 back to 1, and the folder's cached counts must not keep
  // the earlier number.
  EXPECT_EQ(contentCount(folder), 1);
  expectCountsFresh(folder);
  EXPECT_FALSE(cache().isObjectInCache(message, false));

  // Nothing to undelete: no row; an unknown object is refused by the procedure.
  EXPECT_FALSE(transaction.prepareUndeleteObject(Guid(kMessageId)).fetch(undeleted));
  EXPECT_THROW(transaction.prepareUndeleteObject(Guid(kUnknownId)).fetch(undeleted), SqlClient::SQLException);
}

TEST_P(PreparedStatementsTest, FindByContentRunsTheSearchUntilClosed) {
  const std::int64_t message = newMessage(kMessageId, kFolderId);
  // 0x1000 is one of the two property ids the query's join admits, so this text is found through
  // the property table, the last of the six places.
  writeString(transaction, message, 0x1000, "a cabin by the lake");
  {
    // The second fetch comes after the end of the rows and must again answer false instead of
    // failing on a finished cursor.
    auto search = transaction.prepareFindByContent(std::wstring(L"nothing like it"));
    EXPECT_FALSE(search.fetch());
    EXPECT_FALSE(search.fetch());
  }
  // "ab" occurs inside "cabin": the search matches parts of words. Other objects of the store may
  // match as well, so the test asks just for a row and not for a particular version.
  auto search = transaction.prepareFindByContent(std::wstring(L"ab"));
  EXPECT_EQ(search.getStatement()->Sql(),
            "SELECT o.object_version FROM object_with_parent_view o LEFT JOIN property p ON (bin_and(p.flags, 2) = 0 "
            "AND o.object_version = p.object_version AND p.prop_type = 0x1f AND p.prop_id IN (0x1000, 0x0e02)) WHERE "
            "((coalesce(o.long_X0037001f, o.X0037001f) containing ?) OR (coalesce(o.long_X0c1a001f, o.X0c1a001f) "
            "containing ?) OR (coalesce(o.long_X0c1f001f, o.X0c1f001f) containing ?) OR (coalesce(o.long_X0e03001f, "
            "o.X0e03001f) containing ?) OR (coalesce(o.long_X0e04001f, o.X0e04001f) containing ?) OR "
            "(coalesce(p.long_string, p.string) containing ?))");
  EXPECT_TRUE(search.fetch());
  // Closing ends the walk early, and a later fetch answers false whether or not rows were left.
  search.close();
  EXPECT_FALSE(search.fetch());
}

INSTANTIATE_TEST_SUITE_P(Roles, PreparedStatementsTest,
                         ::testing::Combine(::testing::Values("CLIENT", "SYNCHRONIZATOR"), ::testing::Bool()));

// ---- Answers the store's procedures do not give: on procedures the test replaces

class ReplacedProcedureTest : public ::testing::Test {
 protected:
  // The replacement is made and committed in a transaction of its own, before the test opens the
  // one in which it prepares the statement. Replacing the procedure after that would be too late.
  void replace(const std::string& procedure) {
    DbTransaction schema(store.connection());
    schema.executeImmediate("create or alter procedure " + procedure);
    schema.commit();
  }
  StoreFixture store;
};

// Parameters are bound by position and columns are read by name, so this head has to agree with
// the statement's use of the procedure. It opens the body, and each test adds its rows and the
// closing "end".
const char kMoveOrCopyFolderHead[] =
    "move_or_copy_folder (MOVE T_BOOLEAN, COPY_SUBFOLDERS T_BOOLEAN, FOLDER_ID T_OBJECT_ID, SRC_FOLDER_ID "
    "T_OBJECT_ID, DST_FOLDER_ID T_OBJECT_ID, NEW_NAME T_STRING) returns (ERROR_CODE integer, MC_SRC_PARENT_ID "
    "T_OBJECT_ID, MC_SRC_OBJECT_ID T_OBJECT_ID, MC_DST_PARENT_ID T_OBJECT_ID, MC_DST_OBJECT_ID T_OBJECT_ID) as begin ";

TEST_F(ReplacedProcedureTest, AFolderMoveErrorAnswersEveryLaterRow) {
  // The rows are an error, a success and an unknown code. Read by itself the third would raise,
  // but the stored error of the first row answers before any later code is looked at.
  replace(std::string(kMoveOrCopyFolderHead) +
          "ERROR_CODE = 2; suspend; ERROR_CODE = null; MC_DST_OBJECT_ID = FOLDER_ID; suspend; "
          "ERROR_CODE = 3; suspend; end");
  DbTransaction transaction(store.connection());
  auto move = transaction.prepareMoveOrCopyFolder(true, false, kFolderId, kRootId, kRootId, false, std::wstring());
  move.execute();
  for (int row = 0; row < 3; ++row) {
    // Starts afresh for each row, so the error seen must have been set by that row's fetch and not
    // be left from the one before.
    HRESULT result = S_OK;
    ASSERT_TRUE(move.fetch(result)) << row;
    EXPECT_EQ(result, MAPI_E_FOLDER_CYCLE) << row;
  }
  HRESULT result = S_OK;
  EXPECT_FALSE(move.fetch(result));
}

TEST_F(ReplacedProcedureTest, AnUnknownFolderMoveCodeIsRaised) {
  replace(std::string(kMoveOrCopyFolderHead) +
          "ERROR_CODE = null; MC_DST_OBJECT_ID = FOLDER_ID; suspend; ERROR_CODE = 3; suspend; end");
  DbTransaction transaction(store.connection());
  auto move = transaction.prepareMoveOrCopyFolder(true, false, kFolderId, kRootId, kRootId, false, std::wstring());
  move.execute();
  HRESULT result = S_OK;
  ASSERT_TRUE(move.fetch(result));
  EXPECT_EQ(result, S_OK);
  expectRaised([&] { move.fetch(result); }, VESK_E_DATABASE, L"Unknown result from move_or_copy_folder: 3");
  // The exception leaves the result untouched, so a caller that catches it must not take S_OK as
  // success.
  EXPECT_EQ(result, S_OK);
}

TEST_F(ReplacedProcedureTest, AnUnknownFolderDeletionCodeIsAnsweredNotRaised) {
  // The procedure takes the parent first and the two flags last, the reverse of the factory's
  // order. Its second row looks like a normal deletion but must still be answered with the error
  // kept from the first.
  replace(
      "delete_folder (PARENT_ID T_OBJECT_ID, FOLDER_ID T_OBJECT_ID, DELETE_SUBFOLDERS T_BOOLEAN, DELETE_MESSAGES "
      "T_BOOLEAN) returns (ERROR_CODE integer, DEL_WAS_SOFTDELETED char(1), DEL_OBJECT_VERSION T_OBJECT_VERSION_ID) "
      "as begin ERROR_CODE = 3; suspend; ERROR_CODE = null; DEL_OBJECT_VERSION = 1; suspend; end");
  DbTransaction transaction(store.connection());
  auto remove = transaction.prepareDeleteFolder(true, true, kFolderId, kRootId);
  remove.execute();
  for (int row = 0; row < 2; ++row) {
    HRESULT result = S_OK;
    ASSERT_TRUE(remove.fetch(result));
    EXPECT_EQ(result, VESK_E_DATABASE);
  }
  HRESULT result = S_OK;
  EXPECT_FALSE(remove.fetch(result));
}

// ---- The attachment clean-up

constexpr LONGLONG kDay = 864000000000LL;  // one day in FILETIME units
// The aging limit is stored under this number and looked up by it again in candidates, so both
// places must use the same one.
constexpr ULONG kAgingService = 3;

class AttachmentCleanupTest : public ::testing::TestWithParam<Param> {
 protected:
  AttachmentCleanupTest() : store(std::get<0>(GetParam())), transaction(store.connection()) {
    DbCache::setCacheDisabled(!std::get<1>(GetParam()));
    // Thirty days for this profile's service, from its profile section.
    seed::createKey(HKEY_CURRENT_USER, RegistryConfig::instance().getProfilesRoot() + L"\\" + kProfile);
    VeskRegistryUtils::setDwordProp(kProfile, kAgingService, 0x67280003, 30);
  }
  // A saved note of the age in days with one attachment.
  std::int64_t note(unsigned char id, LONGLONG ageInDays) {
    // The attachment's id is the note's plus 0x40, so notes 0x10 to 0x14 get attachments 0x50 to
    // 0x54 and no two ids meet.
    const Guid messageId = testGuid(id);
    const std::int64_t version = transaction.dbProc_create_shadow_message(messageId, kFolderId, otMessage);
    transaction.dbProc_save_new_message(version, kFolderId);
    writeString(transaction, version, 0x001A, "IPM.Note");
    writeNumber(transaction, version, 0x3008, PT_SYSTIME, fileTimeToInt64(fileTimeNow()) - ageInDays * kDay);
    // The attachment is what makes the note a candidate at all, since messages without sub-objects
    // are not listed.
    std::int64_t attachVersion = 0;
    sqlClientUtils::getNotNull(transaction.dbProc_create_shadow_attach(testGuid(id + 0x40), messageId),
                               "new_object_version", attachVersion, E_FAIL);
    transaction.dbProc_attach_message_subobject(version, attachVersion);
    return version;
  }
  std::vector<std::int64_t> candidates(std::set<Guid> excluded, std::optional<std::int64_t>* skipped = nullptr) {
    auto cleanup = transaction.prepareAttachmentCleanup(std::move(excluded), std::wstring(kProfile), kAgingService);
    cleanup.execute();
    std::vector<std::int64_t> versions;
    std::int64_t version = 0;
    while (cleanup.fetch(version)) versions.push_back(version);
    // Read after the walk, because the first skipped version becomes known while rows are fetched.
    // It is overwritten even when empty, which clears the value of an earlier pass.
    if (skipped != nullptr) *skipped = cleanup.getFirstSkippedVersion();
    return versions;
  }
  std::int64_t storedBound() {
    auto statement = transaction.prepare("select attach_cleanup from info");
    statement->Execute();
    std::int64_t bound = -1;
    if (statement->Fetch()) statement->Get(1, bound);
    return bound;
  }

  static constexpr const wchar_t* kProfile = L"Aging profile";
  StoreFixture store;
  DbTransaction transaction;
};

TEST_P(AttachmentCleanupTest, OldMessagesAreListedUntilTheFirstYoungOne) {
  EXPECT_EQ(DbTransaction::PreparedAttachmentCleanupStatement::candidateSql().size(), 812u);
  // Versions follow the order of creation, so the walk meets the notes in this order. With a limit
  // of 30 days the note of 31 days is still listed and the one of 29 ends the walk.
  const std::int64_t first = note(0x10, 100);
  const std::int64_t open = note(0x11, 100);
  const std::int64_t third = note(0x12, 31);
  const std::int64_t young = note(0x13, 29);
  note(0x14, 100);  // after the young one: not reached

  // No information row: the walk starts at version 0.
  std::optional<std::int64_t> skipped;
  EXPECT_EQ(candidates({}), (std::vector<std::int64_t>{first, open, third}));

  // An open message is skipped; the next pass starts no later than it.
  transaction.insertInfo();
  const std::vector<std::int64_t> aged = candidates({testGuid(0x11)}, &skipped);
  EXPECT_EQ(aged, (std::vector<std::int64_t>{first, third}));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*skipped, open);
  // The last version cleaned is the third note's, but the skipped one lies below it and becomes
  // the bound. A bound at the third note would leave the open message out of later passes.
  transaction.removeAgedAttachments(aged, skipped);
  EXPECT_EQ(storedBound(), open);

  // Once closed it is cleaned; the messages cleaned before are no candidates any more.
  const std::vector<std::int64_t> rest = candidates({}, &skipped);
  // The first note lies below the bound and the third has lost its attachment, so just the message
  // that was open remains.
  EXPECT_EQ(rest, (std::vector<std::int64_t>{open}));
  EXPECT_FALSE(skipped.has_value());
  transaction.removeAgedAttachments(rest, skipped);
  EXPECT_EQ(storedBound(), open);
  // A skipped version above the last one listed leaves the last one as the bound.
  transaction.removeAgedAttachments({first}, young);
  EXPECT_EQ(storedBound(), first);

  // A young first candidate gives none.
  transaction.execProc("rem_msg_subobjects_due_aging", open);
  auto bound = transaction.prepare("update info set attach_cleanup = ?");
  // The bound itself belongs to the walk, so it begins at the note of 29 days and ends there at
  // once. The older note behind it is not reached.
  sqlClientUtils::bindAndExecute(bound, young);
  EXPECT_TRUE(candidates({}).empty());
}

INSTANTIATE_TEST_SUITE_P(Roles, AttachmentCleanupTest,
                         ::testing::Combine(::testing::Values("CLIENT", "SYNCHRONIZATOR"), ::testing::Bool()));

}  // namespace
