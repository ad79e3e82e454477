/*
 * Checks the two-level object and property cache by letting several Storage objects over one
 * shared level play concurrent transactions on a single thread. A test picks the sequence numbers
 * itself, makes a change through one Storage, and reads through another before and after commit or
 * rollback, so the order of the statements is the scenario being tested. Later checks often build
 * on records left by earlier ones in the same test. The answers compared are a value, a miss (the
 * database would have to be asked) and a property known not to exist.
 */
#include "dbserver/db/DbCacheStorage.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <vector>

#include "common/HResultException.h"
#include "dbserver/props/testing/CacheTesting.h"
#include "dbserver/props/testing/PropValues.h"

namespace {

using namespace vesk::testing;
using DbCache::MainStorage;
using DbCache::Storage;

// The upper half of a tag is the property id and the lower half its type: 0x66020003 is id 0x6602
// with type 0x0003, a long. PROP_ID extracts the upper half, which is what the id-based calls
// take.
constexpr ULONG kOtherTag = 0x66020003;
constexpr ULONG kMessageFlagsTag = 0x0E070003;
constexpr ULONG kChangeCounterTag = 0xAF260014;

// Holds the shared level that the Storages of a test have in common. Members are initialized in
// declaration order, so the logger must stay above the shared level that receives it.
class DbCacheStorage : public ::testing::Test {
 protected:
  // A new Storage has an empty local level, so reading through a fresh one shows just what has
  // reached the shared level.
  boost::shared_ptr<Storage> storage(DbCache::SequenceNumber sequence) {
    return boost::make_shared<Storage>(main, sequence);
  }
  // A value committed by a transaction that took the sequence number at its commit.
  void commitValue(DbCache::ObjectVersion objectVersion, std::int32_t number, DbCache::SequenceNumber commitAs,
                   ULONG tag = kLongTag) {
    // The writer starts one number below its commit, as a transaction already running would:
    // commitValue(20, 1, 12) writes as 11 and leaves the shared record at 12. The change goes to
    // the local level, so publication depends on the commit.
    const auto writer = storage(commitAs - 1);
    writer->setPropertyValue(objectVersion, tag, longValue(tag, number), true);
    writer->commitToMainCache(commitAs);
  }

  CacheEnabledGuard enabled;
  boost::shared_ptr<RecordingLogger> logger = boost::make_shared<RecordingLogger>(false);
  boost::shared_ptr<MainStorage> main = boost::make_shared<MainStorage>(512, logger, false);
};

TEST_F(DbCacheStorage, CopyOnWriteIsSeenByItsStorageAtOnceAndByOthersAfterCommitOrNeverAfterRollback) {
  commitValue(7, 1, 5);
  const auto writer = storage(6);
  const auto reader = storage(7);
  // Copies the record of version 7 into the writer's local level and changes the copy, so from
  // here to the rollback the two Storages disagree.
  writer->setPropertyValue(7, kLongTag, longValue(kLongTag, 2), true);
  EXPECT_EQ(readLong(*writer, 7), 2);
  EXPECT_EQ(readLong(*reader, 7), 1);
  // Dropping the local copy uncovers the shared record again, hence the writer is back at 1.
  writer->rollbackLocalChanges();
  EXPECT_EQ(readLong(*writer, 7), 1);

  writer->setPropertyValue(7, kLongTag, longValue(kLongTag, 3), true);
  EXPECT_EQ(readLong(*reader, 7), 1);
  writer->commitToMainCache(8);
  EXPECT_EQ(writer->getCommitSequence(), 8);
  // Reads are not filtered by sequence number: the reader took 7, yet it gets the value committed
  // under 8. The number matters when a reader stores something.
  EXPECT_EQ(readLong(*reader, 7), 3);
  EXPECT_EQ(readLong(*writer, 7), 3);
  // The local level is empty after the commit and takes new work.
  writer->setPropertyValue(7, kLongTag, longValue(kLongTag, 4), true);
  EXPECT_EQ(readLong(*reader, 7), 3);
  writer->rollbackLocalChanges();
  EXPECT_EQ(readLong(*writer, 7), 3);
}

TEST_F(DbCacheStorage, InPlaceChangesAndInvalidationsAreSeenByAllAtOnce) {
  const auto a = storage(3);
  const auto b = storage(4);
  // The two flags say that the list is complete and that the change is made in place, so b sees a
  // fully loaded object without any commit.
  a->setPropertyValues(9, {longValue(kLongTag, 5), longValue(kOtherTag, 6)}, true, false);
  EXPECT_EQ(readLong(*b, 9), 5);
  EXPECT_EQ(b->getCachedObjectState(9), DbCache::OBJECT_LOADED_FULLY);

  // Forgets the value but keeps the entry. The property is still known to exist, so the object
  // stays fully loaded although reading it misses.
  a->invalidateValueOfProperty(9, PROP_ID(kLongTag));
  EXPECT_EQ(readLong(*b, 9), kMiss);
  EXPECT_EQ(b->getCachedObjectState(9), DbCache::OBJECT_LOADED_FULLY);
  // Here the entry itself goes. The cache can no longer tell whether the property exists, so the
  // object must drop to partly loaded, or a later read would wrongly answer not found.
  a->invalidatePropertyValue(9, PROP_ID(kOtherTag));
  EXPECT_EQ(readLong(*b, 9, kOtherTag), kMiss);
  EXPECT_EQ(b->getCachedObjectState(9), DbCache::OBJECT_LOADED_PARTLY);

  a->setPropertyValue(9, kLongTag, longValue(kLongTag, 8), false);
  EXPECT_EQ(readLong(*b, 9), 8);
  // The second id has no entry in the record; a list may name such ids, and the known one is still
  // invalidated.
  const USHORT ids[] = {static_cast<USHORT>(PROP_ID(kLongTag)), 0x1234};
  a->invalidateValuesOfProperties(9, 2, ids);
  EXPECT_EQ(readLong(*b, 9), kMiss);

  EXPECT_TRUE(a->invalidateObject(9));
  // The invalidated record stays behind as not loaded, which is why the answer depends on
  // acceptNotLoaded.
  EXPECT_FALSE(b->isObjectInCache(9, false));
  EXPECT_TRUE(b->isObjectInCache(9, true));
  EXPECT_FALSE(a->invalidateObject(10));

  // An invalidation reaches the transaction's own copy, not the shared record.
  commitValue(11, 1, 5);
  // The copy-on-write change puts version 11 into a's local level, where the following
  // invalidation finds it first.
  a->setPropertyValue(11, kOtherTag, longValue(kOtherTag, 2), true);
  a->invalidateObject(11);
  // The invalidated local copy hides the shared record. Falling through to the shared level would
  // hand the transaction the value it has just invalidated.
  EXPECT_EQ(readLong(*a, 11), kMiss);
  EXPECT_EQ(readLong(*b, 11), 1);
}

TEST_F(DbCacheStorage, ValuesReadBeforeANewerCommitAreNotStoredInPlace) {
  commitValue(20, 1, 12);
  // The record stands at 12. Readers 10 and 11 are lower and their values are refused; 12 is equal
  // and already accepted. The order of the cases counts, since an accepted value stays for the
  // next one.
  struct Case {
    DbCache::SequenceNumber reader;
    std::int64_t expected;
  } cases[] = {{10, 1}, {11, 1}, {12, 2}, {13, 2}};
  for (const auto& c : cases) {
    const auto reader = storage(c.reader);
    reader->setPropertyValue(20, kLongTag, longValue(kLongTag, 1), false);
    reader->setPropertyValue(20, kLongTag, longValue(kLongTag, 2), false);
    // Reading through another Storage shows the shared record itself; its high number has no
    // influence on the read.
    EXPECT_EQ(readLong(*storage(99), 20), c.expected) << c.reader;
  }
  // Written values always reach the transaction's own copy.
  const auto writer = storage(1);
  // Number 1 is far below the record's 12, but the sequence rule guards in-place stores. A
  // transaction must always see its own writes.
  writer->setPropertyValue(20, kLongTag, longValue(kLongTag, 3), true);
  EXPECT_EQ(readLong(*writer, 20), 3);
}

TEST_F(DbCacheStorage, SequenceNumbersKeepTheirOrderBeyondThirtyTwoBits) {
  // The one is widened before the shift, because shifting a 32-bit int by 32 is undefined. The
  // result is 4294967301; one less is refused below and the equal number accepted.
  const DbCache::SequenceNumber big = (DbCache::SequenceNumber{1} << 32) + 5;
  commitValue(21, 1, big);
  storage(big - 1)->setPropertyValue(21, kLongTag, longValue(kLongTag, 2), false);
  EXPECT_EQ(readLong(*storage(1), 21), 1);
  storage(big)->setPropertyValue(21, kLongTag, longValue(kLongTag, 3), false);
  EXPECT_EQ(readLong(*storage(1), 21), 3);
}

TEST_F(DbCacheStorage, ACommitDoesNotOverwriteANewerCommitOfTheSameVersion) {
  commitValue(30, 1, 5);
  commitValue(30, 1, 5, kOtherTag);
  // Both writers start from the record at 5 and change different properties, so neither copy
  // contains the other's change.
  const auto early = storage(6);
  const auto late = storage(7);
  early->setPropertyValue(30, kLongTag, longValue(kLongTag, 2), true);  // copied at 5
  late->setPropertyValue(30, kOtherTag, longValue(kOtherTag, 3), true);
  late->commitToMainCache(8);
  // The shared record is now at 8, but this copy was taken at 5. Moving it in would bring back the
  // old 0x6602 value 1 over the committed 3, so both values end up as misses, and the record takes
  // number 9.
  early->commitToMainCache(9);
  // The early copy lacks the other commit's value: nothing stale is answered.
  const auto reader = storage(10);
  EXPECT_EQ(readLong(*reader, 30, kOtherTag), kMiss);
  EXPECT_EQ(readLong(*reader, 30), kMiss);
  // Readers that began before that commit cannot put their readings back.
  storage(8)->setPropertyValue(30, kOtherTag, longValue(kOtherTag, 1), false);
  EXPECT_EQ(readLong(*reader, 30, kOtherTag), kMiss);
  // Reader 10 is not below the record's 9, so its value is stored, unlike that of Storage 8 just
  // before.
  reader->setPropertyValue(30, kOtherTag, longValue(kOtherTag, 3), false);
  EXPECT_EQ(readLong(*storage(11), 30, kOtherTag), 3);
  // A copy taken after the last commit replaces the record.
  const auto next = storage(11);
  // Takes its copy from the record at 9, which already holds the 3 just stored. No commit comes
  // between copy and commit, so the record is replaced whole and the 3 survives next to the new 4.
  next->setPropertyValue(30, kLongTag, longValue(kLongTag, 4), true);
  next->commitToMainCache(12);
  EXPECT_EQ(readLong(*reader, 30), 4);
  EXPECT_EQ(readLong(*reader, 30, kOtherTag), 3);
}

TEST_F(DbCacheStorage, TheVisibleRoleMovesWithTheVisibleObjectInformation) {
  const Guid id = Guid::create();
  const Guid parent = Guid::create();
  const auto binder = storage(1);
  binder->setPropertyValue(40, kLongTag, longValue(kLongTag, 1), true);
  binder->setVisibleObjectAdditionalInfo(40, id, true, false, parent, true);
  binder->commitToMainCache(2);

  const auto reader = storage(3);
  DbCache::ObjectVersion version = 0;
  bool unread = false;
  EXPECT_EQ(reader->getVisibleObjectVersionFromId(id, parent, false, version, unread), 0);
  EXPECT_EQ(version, 40);
  EXPECT_TRUE(unread);
  // A visible object under another parent than the expected one is answered like an unknown
  // object, with 2.
  EXPECT_EQ(reader->getVisibleObjectVersionFromId(id, Guid::create(), false, version, unread), 2);
  Guid found;
  EXPECT_TRUE(reader->getVisibleObjectParent(id, found, false));
  EXPECT_EQ(found, parent);

  const auto saver = storage(4);
  // The shadow version exists in the saver's local level alone, values included, until the commit.
  saver->copyCachedObject(40, 41);
  EXPECT_EQ(readLong(*saver, 41), 1);
  EXPECT_EQ(readLong(*reader, 41), kMiss);
  // Hands the visible role from 40 to 41. Taking it from 40 acts on the shared level at once,
  // while 41 is still local, so other transactions find no visible version until the commit: a
  // miss, and not an outdated version.
  saver->setVisibleObjectAdditionalInfo(41, id, false, false, parent, true);
  // Reset so that the 41 below must come from the call.
  version = 0;
  EXPECT_EQ(saver->getVisibleObjectVersionFromId(id, parent, false, version, unread), 0);
  EXPECT_EQ(version, 41);
  // The old version lost the role for everyone at once; the new one is seen after commit.
  EXPECT_EQ(reader->getVisibleObjectVersionFromId(id, parent, false, version, unread), 2);
  saver->commitToMainCache(5);
  EXPECT_EQ(reader->getVisibleObjectVersionFromId(id, parent, false, version, unread), 0);
  EXPECT_EQ(version, 41);
  EXPECT_FALSE(unread);

  DbCache::ObjectVersion moved = 0;
  const Guid newParent = Guid::create();
  // The change is copy-on-write and stays in the reader's own level; the same Storage therefore
  // has to be asked for the new parent.
  EXPECT_TRUE(reader->setVisibleObjectParent(id, newParent, moved));
  EXPECT_EQ(moved, 41);
  EXPECT_EQ(reader->getVisibleObjectVersionFromId(id, newParent, false, version, unread), 0);
  EXPECT_FALSE(reader->setVisibleObjectParent(Guid::create(), newParent, moved));
}

TEST_F(DbCacheStorage, SoftDeletedObjectsAndDeletedValuesAreSkippedOnlyWhereAsked) {
  const Guid id = Guid::create();
  const Guid parent = Guid::create();
  const auto a = storage(1);
  a->setPropertyValue(50, kLongTag, longValue(kLongTag, 1), true);
  a->setVisibleObjectAdditionalInfo(50, id, false, false, parent, true);
  // Marks the local copy soft-deleted and keeps it, so that callers who accept soft-deleted
  // objects still find it after the commit.
  a->deleteObject(50, true);
  a->deletePropertyValue(50, PROP_ID(kLongTag), true);
  a->commitToMainCache(2);

  const auto b = storage(3);
  DbCache::ObjectVersion version = 0;
  bool unread = false;
  Guid found;
  EXPECT_EQ(b->getVisibleObjectVersionFromId(id, parent, true, version, unread), 2);
  EXPECT_FALSE(b->getVisibleObjectParent(id, found, true));
  EXPECT_EQ(b->getVisibleObjectVersionFromId(id, parent, false, version, unread), 0);
  EXPECT_TRUE(b->getVisibleObjectParent(id, found, false));
  // A value marked deleted counts as not existing for a read that skips deleted ones, so the
  // answer is not found and no miss that would send the caller to the database.
  EXPECT_EQ(readLong(*b, 50, kLongTag, true), kNotFound);
  EXPECT_EQ(readLong(*b, 50, kLongTag, false), 1);

  // Without the mark the property becomes not existing, so even a read that accepts deleted values
  // no longer gets the 1.
  b->deletePropertyValue(50, PROP_ID(kLongTag), false);
  EXPECT_EQ(readLong(*b, 50, kLongTag, false), kNotFound);
  EXPECT_EQ(readLong(*storage(4), 50, kLongTag, false), 1);  // copy-on-write
}

TEST_F(DbCacheStorage, ReadsTellMissesFromPropertiesThatDoNotExist) {
  const auto a = storage(1);
  EXPECT_EQ(readLong(*a, 60), kMiss);
  // Creating a record through a single value leaves it partly loaded: nothing is known about its
  // other properties, and asking for one is a miss.
  a->setPropertyValue(60, kLongTag, longValue(kLongTag, 1), false);
  EXPECT_EQ(readLong(*a, 60, kOtherTag), kMiss);  // partly loaded
  // The completeness flag turns a missing entry into knowledge, so the same question now gets not
  // found.
  a->setPropertyValues(61, {longValue(kLongTag, 1), PropTransferFormat()}, true, false);
  EXPECT_EQ(readLong(*a, 61, kOtherTag), kNotFound);  // fully loaded

  // A value under another property id than its tag's is ignored.
  a->setPropertyValue(60, kOtherTag, longValue(kLongTag, 2), false);
  EXPECT_EQ(readLong(*a, 60, kOtherTag), kMiss);
  EXPECT_EQ(readLong(*a, 60), 1);
}

TEST_F(DbCacheStorage, MultiValuedPropertiesAnswerWholeOrByInstance) {
  MapiChain chain;
  const ULONG tag = tagOf(PT_MV_LONG);
  const auto a = storage(1);
  a->setPropertyValue(62, tag, sampleRecord(PT_MV_LONG, chain.get(), 3), false);
  PropTransferFormat target;
  // The tag lacks MV_INSTANCE, so index 7 is ignored, though there are just three elements, and
  // the whole property is returned.
  a->getPropertyValue(chain.get(), 62, tag, 7, false, target, false);
  ASSERT_EQ(target.state, PropTransferFormat::STATE_VALUE);
  EXPECT_EQ(target.value.MVl.cValues, 3u);
  // Instance indexes count from zero, so 2 is the last of the three elements; it comes back as a
  // single value.
  a->getPropertyValue(chain.get(), 62, tag | MV_INSTANCE, 2, false, target, false);
  ASSERT_EQ(target.state, PropTransferFormat::STATE_VALUE);
  EXPECT_EQ(elementOf(target, 0), sampleValue(PT_LONG, 2));
  // An index just past the end gives a miss, neither an error nor not found.
  a->getPropertyValue(chain.get(), 62, tag | MV_INSTANCE, 3, false, target, false);
  EXPECT_EQ(target.state, PropTransferFormat::STATE_EMPTY);
}

TEST_F(DbCacheStorage, ValueListsAnswerInOrderAndStopAtTheFirstMissWhenAsked) {
  const auto a = storage(1);
  const USHORT known = PROP_ID(kLongTag);
  const USHORT unknown = 0x6603;
  std::vector<PropTransferFormat> out;
  EXPECT_FALSE(a->getPropertyValueList(nullptr, false, 63, {known}, false, out, false));  // not cached
  // For an object that is not cached even an empty list returns false, although no id was left
  // unanswered.
  EXPECT_FALSE(a->getPropertyValueList(nullptr, false, 63, {}, false, out, false));
  a->setPropertyValue(63, kLongTag, longValue(kLongTag, 1), false);
  // A repeated id is answered again for each place in the list.
  EXPECT_TRUE(a->getPropertyValueList(nullptr, true, 63, {known, known}, false, out, false));
  EXPECT_EQ(out.size(), 2u);

  // Answers are appended, so the vector has to be emptied before its size can be checked again.
  out.clear();
  // The miss comes first, so the known id behind it is never looked at and nothing is appended.
  EXPECT_FALSE(a->getPropertyValueList(nullptr, true, 63, {unknown, known}, false, out, false));
  EXPECT_TRUE(out.empty());
  // Going on past the miss yields one answer for two ids. Misses leave no placeholder, so when the
  // result is false, positions in the output do not match positions in the id list.
  EXPECT_FALSE(a->getPropertyValueList(nullptr, false, 63, {unknown, known}, false, out, false));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value.l, 1);

  out.clear();
  // An empty but complete list adds no values; it makes the object fully loaded, so the unknown id
  // is no longer a miss.
  a->setPropertyValues(63, {}, true, false);
  a->deletePropertyValue(63, known, true);
  // Not found is an answer, so the list is complete and does not stop early, even for the value
  // marked deleted.
  EXPECT_TRUE(a->getPropertyValueList(nullptr, true, 63, {unknown, known}, false, out, true));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].state, PropTransferFormat::STATE_NOT_FOUND);
  EXPECT_EQ(out[1].state, PropTransferFormat::STATE_NOT_FOUND);
  EXPECT_EQ(PROP_ID(out[1].tag), known);
}

TEST_F(DbCacheStorage, EveryTypeIsReadBackAsItWasStoredWithTextAsUnicode) {
  MapiChain chain;
  const auto a = storage(1);
  std::vector<ULONG> types(std::begin(kScalarTypes), std::end(kScalarTypes));
  types.insert(types.end(), std::begin(kMultiTypes), std::end(kMultiTypes));
  DbCache::ObjectVersion version = 100;
  for (const ULONG type : types) {
    const PropTransferFormat stored = sampleRecord(type, chain.get());
    // A version of its own per type, from 101 on, keeps the stored samples from touching each
    // other.
    a->setPropertyValue(++version, stored.tag, stored, true);
    // Eight-bit text is read back as Unicode, single or multi-valued. The multi-value bit is
    // carried over: 0x101E becomes 0x101F, just as 0x001E becomes 0x001F.
    const ULONG readType = (type & ~MV_FLAG) == PT_STRING8 ? (type & MV_FLAG) | PT_UNICODE : type;
    PropTransferFormat target;
    a->getPropertyValue(chain.get(), version, tagOf(readType), 0, false, target, false);
    ASSERT_EQ(target.state, PropTransferFormat::STATE_VALUE) << type;
    EXPECT_EQ(target.type, readType);
    EXPECT_EQ(target.flags, kRowFlags);
    // Asserted before the loop, which uses one index for both records.
    ASSERT_EQ(target.getValueCount(), stored.getValueCount());
    for (ULONG i = 0; i < stored.getValueCount(); ++i) EXPECT_EQ(elementOf(target, i), elementOf(stored, i)) << type;
  }
}

TEST_F(DbCacheStorage, TruncatedTextAnswersOnlyReadsThatTruncate) {
  MapiChain chain;
  const auto a = storage(1);
  const ULONG tag = tagOf(PT_UNICODE);
  PropTransferFormat stored;
  ASSERT_EQ(stored.setString(chain.get(), tag, std::u16string_view(u"leading part"), false, 1, 0), S_OK);
  a->setPropertyValue(70, tag, stored, false);
  PropTransferFormat target;
  a->getPropertyValue(chain.get(), 70, tag, 0, true, target, false);
  ASSERT_EQ(target.state, PropTransferFormat::STATE_VALUE);
  EXPECT_EQ(target.isTruncated, 1);
  EXPECT_EQ(std::u16string(target.value.lpszW, target.length), u"leading part");
  // The cache holds just the leading part. Answering a full read with it would pass off shortened
  // text as the whole, so the read misses.
  a->getPropertyValue(chain.get(), 70, tag, 0, false, target, false);
  EXPECT_EQ(target.state, PropTransferFormat::STATE_EMPTY);
}

TEST_F(DbCacheStorage, MessageFlagsAndChangeFlagsOfTheVisibleVersion) {
  const Guid id = Guid::create();
  const auto a = storage(1);
  // The third argument is the row's flags. Flag 1 marks a change and 2 a deletion, which decides
  // below whether clearing keeps the entry or drops it.
  a->setPropertyValues(80, {longValue(kLongTag, 1, 1), longValue(kOtherTag, 2, 2), longValue(kChangeCounterTag, 9, 1)},
                       true, false);
  a->setVisibleObjectAdditionalInfo(80, id, false, false, Guid(), false);
  // Flags of 0 also make the object unread, overriding the false given one call earlier; the check
  // after the second commit sees it.
  a->setVisibleObjectMessageFlags(80, id, 0, true);  // not read
  EXPECT_EQ(readLong(*a, 80, kMessageFlagsTag), 0);
  a->commitToMainCache(2);
  const auto b = storage(3);
  DbCache::ObjectVersion version = 0;
  bool unread = false;
  a->setVisibleObjectParent(id, Guid(), version);
  // The first commit published the record without a parent, and such a record does not match even
  // an empty expected parent. The parent set just above is still in a's local level.
  EXPECT_EQ(b->getVisibleObjectVersionFromId(id, Guid(), false, version, unread), 2);  // not committed yet
  a->commitToMainCache(4);
  EXPECT_EQ(b->getVisibleObjectVersionFromId(id, Guid(), false, version, unread), 0);
  EXPECT_TRUE(unread);

  // Clears everything but keeps the counter: 0x6601 loses its flag, 0x6602 with flag 2 is dropped,
  // and the counter's 9 becomes 0.
  EXPECT_TRUE(a->clearPropertyFlags(80, id, true, false));
  std::vector<PropTransferFormat> out;
  EXPECT_TRUE(
      a->getPropertyValueList(nullptr, true, 80, {PROP_ID(kLongTag), PROP_ID(kChangeCounterTag)}, false, out, false));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].flags, 0);
  EXPECT_EQ(out[1].value.li.QuadPart, 0);
  EXPECT_EQ(readLong(*a, 80, kOtherTag), kNotFound);  // the deletion is done
  EXPECT_EQ(readLong(*b, 80, kOtherTag), 2);          // until commit
  // Now the counter is dropped. The object is fully loaded, so reading it gives not found instead
  // of a miss.
  EXPECT_TRUE(a->clearPropertyFlags(80, id, false, true));
  EXPECT_EQ(readLong(*a, 80, kChangeCounterTag), kNotFound);
  // Neither the version nor the id is cached, so there is no record to clear.
  EXPECT_FALSE(a->clearPropertyFlags(81, Guid::create(), true, true));

  a->setVisibleObjectMessageFlags(80, id, 1, false);  // read
  a->commitToMainCache(5);
  EXPECT_EQ(b->getVisibleObjectVersionFromId(id, Guid(), false, version, unread), 0);
  EXPECT_FALSE(unread);
}

TEST_F(DbCacheStorage, WithTheCacheDisabledOnlyLevelsThatKeepOnAnswer) {
  const auto a = storage(1);
  // Stored in the shared level while the cache is still on, so the misses below come from the
  // switch and not from an empty cache.
  a->setPropertyValue(90, kLongTag, longValue(kLongTag, 1), false);
  const auto keepOn = boost::make_shared<Storage>(boost::make_shared<MainStorage>(1, logger, true), 1);
  boost::shared_ptr<Storage> special;
  ASSERT_TRUE(DbCache::createSpecialStorage(1024, logger, true, 0, special));

  // The switch is process-wide and acts on Storages that already exist, so it must be turned back
  // before the test ends.
  DbCache::setCacheDisabled(true);
  const auto loud = boost::make_shared<RecordingLogger>(true);
  MainStorage disabled(512, loud, false);
  Storage disabledLocal(boost::make_shared<MainStorage>(512, loud, false), 1);
  // Three levels are built with this logger: two shared ones and the local level over the second.
  // Each reports once.
  EXPECT_EQ(loud->texts(), std::vector<std::wstring>(3, L"Caching disabled in registry."));
  EXPECT_EQ(readLong(*a, 90), kMiss);
  std::vector<PropTransferFormat> out;
  EXPECT_FALSE(a->getPropertyValueList(nullptr, false, 90, {PROP_ID(kLongTag)}, false, out, false));
  EXPECT_FALSE(a->isObjectInCache(90, true));
  EXPECT_EQ(a->getCachedObjectState(90), DbCache::OBJECT_NOT_LOADED);
  DbCache::ObjectVersion version = 0;
  bool unread = false;
  Guid parent;
  EXPECT_EQ(a->getVisibleObjectVersionFromId(Guid::create(), Guid(), false, version, unread), 2);
  EXPECT_FALSE(a->getVisibleObjectParent(Guid::create(), parent, false));
  EXPECT_FALSE(a->setVisibleObjectParent(Guid::create(), parent, version));
  EXPECT_FALSE(a->invalidateObject(90));
  a->setPropertyValue(91, kLongTag, longValue(kLongTag, 1), true);
  a->commitToMainCache(7);
  EXPECT_EQ(a->getCachedObjectState(91), DbCache::OBJECT_NOT_LOADED);
  // A commit while disabled does nothing at all: the number passed was 7, but the Storage stays at
  // 1.
  EXPECT_EQ(a->getCommitSequence(), 1);
  EXPECT_FALSE(boost::make_shared<Storage>(main, 1)->isObjectInCache(90, false));

  // Both were built with the keep-on flag, one directly and one through createSpecialStorage, and
  // go on storing and answering.
  for (const auto& kept : {keepOn, special}) {
    kept->setPropertyValue(92, kLongTag, longValue(kLongTag, 4), false);
    EXPECT_EQ(readLong(*kept, 92), 4);
    kept->commitToMainCache(0);
  }
  DbCache::setCacheDisabled(false);
  // Nothing changed meanwhile.
  EXPECT_EQ(readLong(*a, 90), 1);
}

TEST_F(DbCacheStorage, AStorageNeedsASharedLevel) {
  try {
    Storage refused(boost::shared_ptr<MainStorage>(), 1);
    // Reached only when the constructor fails to throw; without it the test would pass silently in
    // that case.
    ADD_FAILURE();
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_INVALIDARG);
  }
}

TEST_F(DbCacheStorage, LogTextsAreBuiltOnlyWhenEnabled) {
  const auto quiet = storage(1);
  quiet->setPropertyValue(95, kLongTag, longValue(kLongTag, 1), false);
  // The fixture's logger is built disabled, so neither creating the levels nor storing a value may
  // have left a text.
  EXPECT_TRUE(logger->texts().empty());

  const auto loud = boost::make_shared<RecordingLogger>(true);
  Storage a(boost::make_shared<MainStorage>(512, loud, false), 1);
  a.setPropertyValue(95, kLongTag, longValue(kLongTag, 1), false);
  PropTransferFormat target;
  a.getPropertyValue(nullptr, 95, kLongTag, 0, false, target, false);
  std::vector<PropTransferFormat> out;
  // 0x6609 was never stored and the object is partly loaded, so the list text has to show one hit
  // and one miss.
  a.getPropertyValueList(nullptr, false, 95, {PROP_ID(kLongTag), 0x6609}, false, out, false);
  EXPECT_TRUE(loud->wrote(L"Local cache initialization."));
  // Versions are logged in decimal, tags and property ids in hexadecimal without a prefix.
  EXPECT_TRUE(loud->wrote(L"setPropertyValue ov=95, pt=66010003, values=1"));
  EXPECT_TRUE(loud->wrote(L"getPropertyValue ov=95, pi=6601"));
  EXPECT_TRUE(
      loud->wrote(L"getPropertyValues ov=95, [OBJECT_LOADED_PARTLY], prop results : 6601=PROPERTY_FOUND 6609=MISS"));
}

}  // namespace
