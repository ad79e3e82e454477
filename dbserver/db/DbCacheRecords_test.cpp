/*
 * Checks the cache's building blocks on their own: turning a transfer value into a cached record
 * and an entry back into a transfer value, the growth of multi-value slots, the container's keys,
 * and the modes of a lock holder. A value travels from PropTransferFormat into
 * PropertyCacheRecord, sits in a slot of a PropertyEntry, and comes out again as a whole or as one
 * instance. The tests share no state; records and containers are built inside the test that uses
 * them.
 */
#include "dbserver/db/DbCacheRecords.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "dbserver/db/DbCacheMap.h"
#include "dbserver/props/testing/CacheTesting.h"
#include "dbserver/props/testing/PropValues.h"

namespace {

using namespace vesk::testing;
using namespace DbCache;

// Fills the record with element i of the sample data, so slots made with different i can be told
// apart by their value.
PropertyCacheRecord presentRecord(ULONG type, int i) {
  PropertyCacheRecord record;
  record.state = PROPERTY_PRESENT;
  record.propType = static_cast<USHORT>(type);
  record.propId = 0x6001;
  record.value = sampleValue(type, i);
  return record;
}

TEST(DbCacheRecords, RecordsTakeTheStateOfTheirTransferValueWithNarrowTextAsUnicode) {
  MapiChain chain;
  PropertyCacheRecord record;
  // Index 1 picks the second element of the multi-value. The record reports PT_MV_UNICODE although
  // the source was PT_MV_STRING8, and its value is compared with that single element.
  record.fromPropTransferFormat(sampleRecord(PT_MV_STRING8, chain.get()), 1);
  EXPECT_EQ(record.state, PROPERTY_PRESENT);
  EXPECT_EQ(record.propType, PT_MV_UNICODE);
  EXPECT_EQ(record.propId, 0x6001);
  EXPECT_EQ(record.value, sampleValue(PT_STRING8, 1));

  record.fromPropTransferFormat(sampleRecord(PT_MV_LONG, chain.get(), 2), 2);  // past the end
  EXPECT_EQ(record.state, PROPERTY_NOT_EXIST);
  EXPECT_EQ(record.propType, PT_ERROR);

  PropTransferFormat notFound;
  notFound.setNotFound(tagOf(PT_LONG));
  record.fromPropTransferFormat(notFound, 0);
  EXPECT_EQ(record.state, PROPERTY_NOT_EXIST);
  // A failed transfer tells nothing about the property, so it gives ABSENT, as an empty transfer
  // value does, while a not-found one gives a definite NOT_EXIST. The record is reused, so this
  // also shows that the earlier state is overwritten.
  PropTransferFormat tooLong;
  tooLong.setOutOfMemory(tagOf(PT_BINARY));
  record.fromPropTransferFormat(tooLong, 0);
  EXPECT_EQ(record.state, PROPERTY_ABSENT);
  record.fromPropTransferFormat(PropTransferFormat(), 0);
  EXPECT_EQ(record.state, PROPERTY_ABSENT);
}

TEST(DbCacheRecords, EntriesAnswerWholeOrByInstanceAndHideDeletedValuesWhenAsked) {
  MapiChain chain;
  PropertyEntry entry;
  // Slot 1 is skipped on purpose: writing slot 2 creates it as an ABSENT filler. That gap makes
  // the whole value a miss, while instance 2 can still be answered.
  entry.recordAt(0) = presentRecord(PT_MV_LONG, 0);
  entry.recordAt(2) = presentRecord(PT_MV_LONG, 2);
  ASSERT_EQ(entry.values.size(), 3u);
  EXPECT_EQ(entry.values[1].state, PROPERTY_ABSENT);

  PropTransferFormat ptf;
  EXPECT_EQ(entry.toPropTransferFormat(chain.get(), false, false, std::nullopt, ptf), PROPERTY_ABSENT);
  EXPECT_EQ(ptf.state, PropTransferFormat::STATE_EMPTY);
  EXPECT_EQ(entry.toPropTransferFormat(chain.get(), false, false, 2, ptf), PROPERTY_PRESENT);
  EXPECT_EQ(ptf.tag, tagOf(PT_MV_LONG | MV_INSTANCE));
  EXPECT_EQ(elementOf(ptf, 0), sampleValue(PT_LONG, 2));
  ptf.reset();
  // Index 1 is the gap and index 3 lies past the end. Both give ABSENT, a miss, and not a claim
  // that the instance does not exist.
  EXPECT_EQ(entry.toPropTransferFormat(chain.get(), false, false, 1, ptf), PROPERTY_ABSENT);
  EXPECT_EQ(entry.toPropTransferFormat(chain.get(), false, false, 3, ptf), PROPERTY_ABSENT);

  entry.recordAt(1) = presentRecord(PT_MV_LONG, 1);
  ptf.reset();
  EXPECT_EQ(entry.toPropTransferFormat(chain.get(), false, false, std::nullopt, ptf), PROPERTY_PRESENT);
  EXPECT_EQ(ptf.getValueCount(), 3u);

  // Both flag bits are set, so the unfiltered read below can show that they travel out with the
  // value, while the read that skips deleted values reports NOT_EXIST.
  entry.flags = kDeletedRowFlag | 1;
  ptf.reset();
  EXPECT_EQ(entry.toPropTransferFormat(chain.get(), true, false, std::nullopt, ptf), PROPERTY_NOT_EXIST);
  EXPECT_EQ(ptf.state, PropTransferFormat::STATE_NOT_FOUND);
  ptf.reset();
  EXPECT_EQ(entry.toPropTransferFormat(chain.get(), false, false, std::nullopt, ptf), PROPERTY_PRESENT);
  EXPECT_EQ(ptf.flags, kDeletedRowFlag | 1);

  EXPECT_EQ(PropertyEntry().toPropTransferFormat(chain.get(), false, false, std::nullopt, ptf), PROPERTY_ABSENT);
}

TEST(DbCacheRecords, MultiValueSlotsGrowToMultiplesOfEight) {
  struct Case {
    ULONG index;
    std::size_t minimumCapacity;
  } cases[] = {{0, 8}, {7, 8}, {8, 16}, {20, 24}};
  // Index 8 needs 9 slots and so room for 16; index 20 needs 21 and room for 24. The size stays
  // exactly index + 1, and only the capacity is rounded up.
  for (const auto& c : cases) {
    PropertyEntry entry;
    entry.recordAt(c.index);
    EXPECT_EQ(entry.values.size(), c.index + 1);
    EXPECT_GE(entry.values.capacity(), c.minimumCapacity);
    EXPECT_EQ(entry.values.front().propType, PT_ERROR);
  }
  // Asking for a lower slot must not shrink the entry or disturb slot 3.
  PropertyEntry entry;
  entry.recordAt(3).propId = 5;
  entry.recordAt(1);
  EXPECT_EQ(entry.values.size(), 4u);
  EXPECT_EQ(entry.values[3].propId, 5);
}

TEST(DbCacheRecords, CopiesAreCleanAndContainersKeyByVersionAndVisibleId) {
  auto record = boost::make_shared<ObjectCacheRecord>(1, 4);
  record->isDirty = true;
  record->properties[0x6001].values.push_back(presentRecord(PT_LONG, 0));
  // A copy keeps the commit sequence and the properties but starts clean, so whoever changes it
  // must set isDirty again.
  const ObjectCacheRecord copy(*record);
  EXPECT_FALSE(copy.isDirty);
  EXPECT_EQ(copy.commitSequence, 4);
  EXPECT_EQ(copy.properties.size(), 1u);

  ObjectCacheMapWrapper container;
  EXPECT_TRUE(container.insert(record));
  EXPECT_TRUE(container.insert(boost::make_shared<ObjectCacheRecord>(2, 4)));  // both without an id
  // Version 1 is taken, and a different commit sequence does not make it a new key.
  EXPECT_FALSE(container.insert(boost::make_shared<ObjectCacheRecord>(1, 5)));
  EXPECT_EQ(container.size(), 2u);

  const Guid id = Guid::create();
  EXPECT_FALSE(container.findVisible(id));
  VisibleObjectInfo info;
  info.isVisible = true;
  info.id = id;
  EXPECT_TRUE(container.applyVisibleObjectInfo(record, info));
  EXPECT_EQ(container.findVisible(id), record);
  // Version 2 has no id, yet an unset id must not find it.
  EXPECT_FALSE(container.findVisible(Guid()));
  EXPECT_TRUE(container.applyVisibleObjectInfo(record, VisibleObjectInfo::cleared(true)));
  EXPECT_FALSE(container.findVisible(id));
  EXPECT_TRUE(record->isDirty);
}

TEST(DbCacheRecords, StateNames) {
  EXPECT_EQ(objectStateToString(OBJECT_NOT_LOADED), L"OBJECT_NOT_LOADED");
  EXPECT_EQ(objectStateToString(OBJECT_LOADED_PARTLY), L"OBJECT_LOADED_PARTLY");
  EXPECT_EQ(objectStateToString(OBJECT_LOADED_FULLY), L"OBJECT_LOADED_FULLY");
  EXPECT_EQ(objectStateToString(static_cast<ObjectState>(7)), L"unknown object state 0x00000007");
}

TEST(DbCacheRecords, LockHoldersTurnExclusiveIntoSharedAndReleaseOnTheWayOut) {
  const auto container = boost::make_shared<ObjectCacheMapWrapper>();
  {
    CacheMapLock lock;
    lock.lockExclusive(container);
    lock.downgrade();
    EXPECT_EQ(lock.mode(), CacheMapLock::Mode::shared);
    EXPECT_TRUE(container->mutex.try_lock_shared());  // other readers get in
    // The probe gives its own shared lock back first, so the failed try_lock below is due to the
    // holder alone.
    container->mutex.unlock_shared();
    EXPECT_FALSE(container->mutex.try_lock());
    CacheMapLock other;
    other.swap(lock);
    EXPECT_EQ(lock.mode(), CacheMapLock::Mode::none);
    other.upgrade();
    EXPECT_EQ(other.mode(), CacheMapLock::Mode::exclusive);
    EXPECT_FALSE(container->mutex.try_lock_shared());
  }
  // With both holders destroyed, an exclusive lock succeeds only if neither a shared nor an
  // exclusive hold was left behind.
  EXPECT_TRUE(container->mutex.try_lock());
  container->mutex.unlock();
}

}  // namespace
