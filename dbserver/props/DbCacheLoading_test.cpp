// Loading cache records from a store database restored from the carried image, with an
// object written by the store procedures: values and descriptions, multi-valued rows,
// the SID, the visible-object information, force reloads, publishing at commit and the
// disabled cache.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/HResultException.h"
#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/props/testing/PropValues.h"

namespace {

using namespace vesk::testing;
using DbCache::ObjectVersion;

const Guid kMessageId = testGuid(0xB1);
// PROP_TAG puts the id in the high 16 bits and the type in the low ones, so the number's tag is
// 0x66010003. The writers below take id and type apart, and SQL on the property rows needs the id
// in decimal: 0x6601 is 26113.
constexpr ULONG kNumberTag = PROP_TAG(PT_LONG, 0x6601);
constexpr ULONG kTextTag = PROP_TAG(PT_UNICODE, 0x6602);
constexpr ULONG kMultiTag = PROP_TAG(PT_MV_LONG, 0x6603);
constexpr ULONG kSubjectTag = PROP_TAG(PT_UNICODE, 0x0037);
constexpr ULONG kSidTag = 0xAF000102;
const std::string kSid = "sid-0001";

class LoadingTest : public ::testing::Test {
 protected:
  // The object is written by store procedures and committed, so transactions started later find
  // its rows. The shared cache level holds no loaded record of it at this point, which the tests
  // of publishing rely on.
  LoadingTest() {
    DbTransaction writer(store.connection());
    version = createMessage(writer, kMessageId);
    writeNumber(writer, version, 0x6601, PT_LONG, 5);
    writeString(writer, version, 0x6602, "text");
    // Instances 0 and 2 are written and 1 is left out on purpose: the gap is what the multi-value
    // test reads.
    writeNumber(writer, version, 0x6603, PT_MV_LONG, 10, 0);
    writeNumber(writer, version, 0x6603, PT_MV_LONG, 12, 2);
    writeString(writer, version, 0x0037, "subject");
    writer.executeProcedure("create_sid_property", version,
                            sqlClientUtils::ByteBuffer{kSid.data(), static_cast<std::int32_t>(kSid.size())});
    saveNewMessage(writer, version);
    writer.commit();
  }

  // The snapshot starts with the call, so where a test calls this decides which rows it sees. The
  // pointer lets a test end the transaction early with reset(); without a commit before it, what
  // was loaded is not published.
  std::unique_ptr<DbTransaction> reader() {
    return std::make_unique<DbTransaction>(store.connection(), DbTransactionKind::readOnly);
  }
  // What a transaction started now reads of the tag from the cache alone.
  PropTransferFormat cached(DbTransaction& transaction, ULONG tag, ULONG instance = 0) {
    PropTransferFormat value;
    transaction.getStorage()->getPropertyValue(chain.get(), version, tag, instance, false, value, false);
    return value;
  }
  // Lists the properties whose row flags, under flagsMask, equal flagsValue: 0 and 0 let all rows
  // through, 1 and 0x7FFF take rows with exactly flag 1. With load set, a missing record is loaded
  // first. The result is sorted because the cache's order is not part of what is tested.
  std::vector<ULONG> tags(DbTransaction& transaction, USHORT flagsValue, USHORT flagsMask, bool load,
                          DbCache::ObjectState* state = nullptr) {
    std::vector<ULONG> result;
    const auto answered =
        transaction.getStorage()->getCachedPropTags(transaction, version, flagsValue, flagsMask, load, true, result);
    if (state != nullptr) *state = answered;
    std::sort(result.begin(), result.end());
    return result;
  }
  // Puts an empty storage level with the next transaction id on top of the main storage, so the
  // state can come only from what commits have published, not from the level of a transaction
  // still running.
  DbCache::ObjectState sharedState() {
    DbCache::Storage fresh(store.profile.pool(true)->getMainStorage(), DbTransaction::peekNextId());
    return fresh.getCachedObjectState(version);
  }
  // Runs one statement whose single parameter is the object version. It changes the rows behind
  // the cache's back, so a record already published keeps its old values until a forced reload.
  void execute(const std::string& sql) {
    DbTransaction writer(store.connection());
    sqlClientUtils::bindAndExecute(writer.prepare(sql), version);
    writer.commit();
  }

  StoreFixture store;
  MapiChain chain;
  // The helpers read this member, so a test that assigns another version redirects all of them to
  // that object.
  ObjectVersion version = 0;
};

TEST_F(LoadingTest, AnObjectLoadsFullyWithValuesOrWithDescriptionsOnly) {
  // This transaction is not committed, so its load stays in its own level and the second one below
  // has to load for itself.
  auto first = reader();
  EXPECT_TRUE(first->getStorage()->lockingInitObjectFromDatabase(*first, version, true, true, false));
  EXPECT_EQ(cached(*first, kNumberTag).value.l, 5);
  EXPECT_EQ(std::u16string(cached(*first, kTextTag).value.lpszW), u"text");
  EXPECT_EQ(std::u16string(cached(*first, kSubjectTag).value.lpszW), u"subject");
  // After a full load the cache knows which properties exist, so an unknown tag is a definite
  // NOT_FOUND. STATE_EMPTY, further down, means that the property exists but its value is not
  // cached and has to be read from the database.
  EXPECT_EQ(cached(*first, PROP_TAG(PT_LONG, 0x6699)).state, PropTransferFormat::STATE_NOT_FOUND);
  // A loaded record answers without a further load.
  EXPECT_FALSE(first->getStorage()->lockingInitObjectFromDatabase(*first, version, true, true, false));

  // Descriptions only: every property is listed, no value is cached.
  auto second = reader();
  DbCache::ObjectState state = DbCache::OBJECT_NOT_LOADED;
  const std::vector<ULONG> all = tags(*second, 0, 0, true, &state);
  EXPECT_EQ(state, DbCache::OBJECT_LOADED_FULLY);
  std::vector<ULONG> expected{kNumberTag, kTextTag, kMultiTag, kSubjectTag, kSidTag};
  // Looks for the known tags instead of comparing whole lists, since creating the message may add
  // properties of its own.
  for (const ULONG tag : expected) EXPECT_NE(std::find(all.begin(), all.end(), tag), all.end()) << std::hex << tag;
  EXPECT_EQ(cached(*second, kNumberTag).state, PropTransferFormat::STATE_EMPTY);
  EXPECT_EQ(cached(*second, PROP_TAG(PT_LONG, 0x6699)).state, PropTransferFormat::STATE_NOT_FOUND);
  // Written by a client: row flags 1 everywhere but on the SID.
  const std::vector<ULONG> changed = tags(*second, 1, 0x7FFF, false);
  EXPECT_EQ(std::count(changed.begin(), changed.end(), kSidTag), 0);
  // Leaving out the SID must account for the whole difference: with n properties in all, n - 1
  // carry exactly flag 1.
  EXPECT_EQ(changed.size() + 1, all.size());
  EXPECT_TRUE(tags(*second, 2, 2, false).empty());
}

TEST_F(LoadingTest, AMultiValuedPropertyWithAGapAnswersItsInstancesButMissesAsAWhole) {
  auto transaction = reader();
  ASSERT_TRUE(transaction->getStorage()->lockingInitObjectFromDatabase(*transaction, version, false, true, false));
  // With MV_INSTANCE the tag asks for one row of the property, chosen by the instance number;
  // without it, for the whole array.
  const ULONG instanceTag = kMultiTag | MV_INSTANCE;
  EXPECT_EQ(cached(*transaction, instanceTag, 0).value.l, 10);
  EXPECT_EQ(cached(*transaction, instanceTag, 2).value.l, 12);
  // The gap is STATE_EMPTY and not NOT_FOUND, because the property itself exists. The whole array
  // misses for the same gap: joining 10 and 12 would move the value of instance 2 to place 1.
  EXPECT_EQ(cached(*transaction, instanceTag, 1).state, PropTransferFormat::STATE_EMPTY);
  EXPECT_EQ(cached(*transaction, kMultiTag).state, PropTransferFormat::STATE_EMPTY);
}

TEST_F(LoadingTest, TheSidRowIsLoadedAndANullSidRefused) {
  // The schema keeps SIDs from being null; this database lets one be, before any
  // statement reads the column.
  {
    DbTransaction schema(store.connection());
    schema.executeImmediate("alter domain T_OBJECT_SID drop not null");
    schema.commit();
  }
  auto transaction = reader();
  ASSERT_TRUE(transaction->getStorage()->lockingInitObjectFromDatabase(*transaction, version, true, false, false));
  const PropTransferFormat sid = cached(*transaction, kSidTag);
  ASSERT_EQ(sid.state, PropTransferFormat::STATE_VALUE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sid.value.bin.lpb), sid.value.bin.cb), kSid);
  // Dropped without a commit, so the good SID record does not reach the shared level, where it
  // would make the last check of this test fail.
  transaction.reset();

  // A message without a SID row gets no SID entry.
  {
    DbTransaction writer(store.connection());
    // This message lives in a transaction that is not committed. The writer can load it because it
    // sees its own rows.
    const ObjectVersion other = createMessage(writer, testGuid(0xB2));
    ASSERT_TRUE(writer.getStorage()->lockingInitObjectFromDatabase(writer, other, true, true, false));
    PropTransferFormat none;
    writer.getStorage()->getPropertyValue(chain.get(), other, kSidTag, 0, false, none, false);
    EXPECT_EQ(none.state, PropTransferFormat::STATE_NOT_FOUND);
  }

  execute("update sid set sid = null where object_version = ?");
  auto refused = reader();
  // The last argument forces the load, so the row is read whatever is cached. A refused load must
  // not leave a record marked as fully loaded, or later reads would take the missing SID for a
  // property that does not exist.
  expectRaised([&] { refused->getStorage()->lockingInitObjectFromDatabase(*refused, version, true, false, true); },
               E_INVALIDARG, L"Got null in SID query");
  EXPECT_NE(refused->getStorage()->getCachedObjectState(version), DbCache::OBJECT_LOADED_FULLY);
}

TEST_F(LoadingTest, VisibleInformationIsReadOnceAndForceReloadReplacesTheSharedRecordAtCommit) {
  auto first = reader();
  ASSERT_TRUE(first->getStorage()->lockingInitObjectFromDatabase(*first, version, true, true, false));
  // The commit moves the loaded record to the shared level. The rest of the test needs it there,
  // as the rows are changed next and the stale record has to be told from a fresh one.
  first->commit();
  first.reset();
  ASSERT_EQ(sharedState(), DbCache::OBJECT_LOADED_FULLY);

  execute("update object set unread = 'F' where object_version = ?");
  execute("update property set number = 6 where object_version = ? and prop_id = 26113");

  // Fully loaded in the shared level: nothing is loaded without force.
  auto plain = reader();
  EXPECT_FALSE(plain->getStorage()->lockingInitObjectFromDatabase(*plain, version, true, true, false));
  EXPECT_EQ(cached(*plain, kNumberTag).value.l, 5);
  plain.reset();

  auto forced = reader();
  ASSERT_TRUE(forced->getStorage()->lockingInitObjectFromDatabase(*forced, version, true, true, true));
  // The reload is seen by its own transaction at once, 6 instead of 5, while a transaction beside
  // it still gets 5 from the shared record until the commit below.
  EXPECT_EQ(cached(*forced, kNumberTag).value.l, 6);
  {
    auto other = reader();
    EXPECT_EQ(cached(*other, kNumberTag).value.l, 5);
  }
  // The visible information came with the first load and is not read again.
  ObjectVersion found = 0;
  // Starts as false, and the row now says 'F' too, so true can only come from the information
  // cached by the first load.
  bool unread = false;
  EXPECT_EQ(forced->getStorage()->getVisibleObjectVersionFromId(kMessageId, kFolderId, false, found, unread), 0);
  EXPECT_EQ(found, version);
  EXPECT_TRUE(unread);
  forced->commit();
  forced.reset();
  auto after = reader();
  EXPECT_EQ(cached(*after, kNumberTag).value.l, 6);
}

TEST_F(LoadingTest, AnObjectWithoutRowsIsFullyLoadedWithNothingInIt) {
  // Stands for a version that has no rows. An empty load still counts as complete: the absence
  // itself is cached, and the read below answers NOT_FOUND without asking the database.
  version = 987654;
  auto transaction = reader();
  DbCache::ObjectState state = DbCache::OBJECT_NOT_LOADED;
  EXPECT_TRUE(tags(*transaction, 0, 0, true, &state).empty());
  EXPECT_EQ(state, DbCache::OBJECT_LOADED_FULLY);
  EXPECT_EQ(cached(*transaction, kNumberTag).state, PropTransferFormat::STATE_NOT_FOUND);
}

TEST_F(LoadingTest, TheDisabledCacheAnswersNothingCached) {
  DbCache::setCacheDisabled(true);
  auto transaction = reader();
  // Starts with the opposite of the expected answer, so the check fails if the call leaves it
  // untouched. With the cache disabled even a forced load, below, reports that nothing was loaded.
  DbCache::ObjectState state = DbCache::OBJECT_LOADED_FULLY;
  EXPECT_TRUE(tags(*transaction, 0, 0, true, &state).empty());
  EXPECT_EQ(state, DbCache::OBJECT_NOT_LOADED);
  EXPECT_FALSE(transaction->getStorage()->lockingInitObjectFromDatabase(*transaction, version, true, true, true));
}

// A load reads the transaction's snapshot, so it stays in the transaction's own level
// until the commit publishes it.
TEST_F(LoadingTest, ALoadOfUncommittedRowsIsNotPublishedWhenTheWriterRollsBack) {
  {
    DbTransaction writer(store.connection());
    writeNumber(writer, version, 0x6650, PT_LONG, 1);
    // The writer sees its own uncommitted row, so its load contains 0x6650. Publishing that record
    // now would show other transactions a property that the rollback takes away.
    const std::vector<ULONG> own = tags(writer, 0, 0, true);
    EXPECT_NE(std::find(own.begin(), own.end(), PROP_TAG(PT_LONG, 0x6650)), own.end());
    EXPECT_EQ(sharedState(), DbCache::OBJECT_NOT_LOADED);
    writer.rollback();
  }
  EXPECT_EQ(sharedState(), DbCache::OBJECT_NOT_LOADED);
  auto later = reader();
  const std::vector<ULONG> seen = tags(*later, 0, 0, true);
  EXPECT_EQ(std::find(seen.begin(), seen.end(), PROP_TAG(PT_LONG, 0x6650)), seen.end());
  // A read-only commit publishes its load.
  later->commit();
  EXPECT_EQ(sharedState(), DbCache::OBJECT_LOADED_FULLY);
}

TEST_F(LoadingTest, ALoadFromAnOlderSnapshotCommittedAfterANewerWriteDoesNotBringOldValuesBack) {
  constexpr ULONG kAddedTag = PROP_TAG(PT_LONG, 0x6651);
  auto old = reader();  // its snapshot starts now
  DbTransaction writer(store.connection());
  writeNumber(writer, version, 0x6651, PT_LONG, 7);
  PropTransferFormat value;
  // The write is entered in the writer's cache level as well as in the rows. Its commit thereby
  // tells the shared level that this object has changed since the older snapshot.
  value.setNumeric(nullptr, kAddedTag, 7, false, 1);
  writer.getStorage()->setPropertyValue(version, kAddedTag, value, true);

  const std::vector<ULONG> stale = tags(*old, 0, 0, true);
  EXPECT_EQ(std::find(stale.begin(), stale.end(), kAddedTag), stale.end());
  // The order is the point of the test: the newer write commits first, then the older reader tries
  // to publish a full record that lacks 0x6651. Were that record accepted, later readers would be
  // told the property does not exist.
  writer.commit();
  old->commit();

  // The older load is dropped with the newer record rather than replacing it.
  EXPECT_NE(sharedState(), DbCache::OBJECT_LOADED_FULLY);
  // A snapshot begun after both commits has to load again, and this time finds the added row.
  auto fresh = reader();
  const std::vector<ULONG> seen = tags(*fresh, 0, 0, true);
  EXPECT_NE(std::find(seen.begin(), seen.end(), kAddedTag), seen.end());
}

}  // namespace
