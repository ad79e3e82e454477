/*
 * Checks the shared level through the transaction levels that write to it and read from it: which
 * versions survive a trim, in what order they are dropped, and what deletion and the disabled flag
 * do. The helpers commit a run of versions through one Storage and then probe, through another,
 * which of them are still cached. Expected results follow from the limit plus an eighth and from
 * commits placing later versions nearer the front.
 */
#include "dbserver/db/DbCacheMainStorage.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/props/testing/CacheTesting.h"

namespace {

using namespace vesk::testing;
using DbCache::MainStorage;
using DbCache::Storage;

// Versions first..last committed by one transaction, in that order.
void commitVersions(const boost::shared_ptr<MainStorage>& main, DbCache::ObjectVersion first,
                    DbCache::ObjectVersion last) {
  Storage writer(main, 1);
  for (DbCache::ObjectVersion v = first; v <= last; ++v)
    writer.setPropertyValue(v, kLongTag, longValue(kLongTag, 1), true);
  writer.commitToMainCache(2);
}

// Probes in ascending order, so results compare directly with range(). The probes must leave the
// order of use alone: the first test calls this before its trim and still expects the order set by
// the commit.
std::vector<DbCache::ObjectVersion> cachedVersions(const boost::shared_ptr<MainStorage>& main,
                                                   DbCache::ObjectVersion last) {
  Storage reader(main, 3);
  std::vector<DbCache::ObjectVersion> cached;
  for (DbCache::ObjectVersion v = 1; v <= last; ++v) {
    if (reader.isObjectInCache(v, true)) cached.push_back(v);
  }
  return cached;
}

std::vector<DbCache::ObjectVersion> range(DbCache::ObjectVersion first, DbCache::ObjectVersion last) {
  std::vector<DbCache::ObjectVersion> versions;
  for (DbCache::ObjectVersion v = first; v <= last; ++v) versions.push_back(v);
  return versions;
}

class DbCacheMainStorage : public ::testing::Test {
 protected:
  CacheEnabledGuard enabled;
  boost::shared_ptr<RecordingLogger> logger = boost::make_shared<RecordingLogger>(true);
};

TEST_F(DbCacheMainStorage, CommitsTrimToTheLimitOnlyBeyondAnEighthMoreLeastRecentlyUsedFirst) {
  // The threshold is 512 + 512 / 8 = 576, so the first commit fills the slack without a trim.
  const auto main = boost::make_shared<MainStorage>(512, logger, false);
  commitVersions(main, 1, 576);
  EXPECT_EQ(cachedVersions(main, 576).size(), 576u);
  // A read that answers moves its record to the front.
  EXPECT_EQ(readLong(*boost::make_shared<Storage>(main, 3), 1), 1);
  // Record 577 passes the threshold and the map drops to 512, losing 65 records. Version 1 was
  // just read, so 2 to 66 go; 577, 1 and the 510 versions from 67 to 576 stay.
  commitVersions(main, 577, 577);
  auto expected = range(67, 577);
  expected.insert(expected.begin(), 1);
  EXPECT_EQ(cachedVersions(main, 577), expected);
  std::wstring erased;
  // The log lists victims from the front of the order of use to the back, hence the descending
  // versions.
  for (DbCache::ObjectVersion v = 66; v >= 2; --v) erased += std::to_wstring(v) + (v > 2 ? L", " : L"");
  EXPECT_TRUE(
      logger->wrote(L"OldSize = 577, NewSize = 512. Erasing LRU entries with object versions: (" + erased + L")."));
}

TEST_F(DbCacheMainStorage, TheOneObjectLevelKeepsTheMoreRecentlyUsed) {
  const auto main = boost::make_shared<MainStorage>(1, logger, true);
  // For a limit of 1 the eighth rounds down to 0, so two records are already too many and the one
  // placed last stays.
  commitVersions(main, 1, 2);
  EXPECT_EQ(cachedVersions(main, 2), std::vector<DbCache::ObjectVersion>{2});
  // This level was made to ignore the disabled setting, so both the commit and the probe still
  // work with the flag set.
  DbCache::setCacheDisabled(true);
  commitVersions(main, 3, 3);
  EXPECT_EQ(cachedVersions(main, 3), std::vector<DbCache::ObjectVersion>{3});
}

TEST_F(DbCacheMainStorage, RecordsThatReadersCreateAreTrimmedToo) {
  const auto main = boost::make_shared<MainStorage>(8, logger, false);
  Storage reader(main, 1);
  // Here nothing is committed: the reader's own calls fill the shared level. Nine records equal
  // the threshold of 8 + 8 / 8, so all stay.
  for (DbCache::ObjectVersion v = 1; v <= 9; ++v) reader.setPropertyValue(v, kLongTag, longValue(kLongTag, 1), false);
  EXPECT_EQ(cachedVersions(main, 9).size(), 9u);
  // The tenth record triggers the trim to 8, which drops the two oldest, 1 and 2.
  reader.setPropertyValue(10, kLongTag, longValue(kLongTag, 1), false);
  EXPECT_EQ(cachedVersions(main, 10), range(3, 10));
  EXPECT_EQ(readLong(reader, 10), 1);
}

TEST_F(DbCacheMainStorage, DeletingAVersionRemovesItAtOnce) {
  const auto main = boost::make_shared<MainStorage>(512, logger, false);
  commitVersions(main, 1, 3);
  main->lockingDeleteObject(2);
  // Version 9 was never cached; deleting it must change nothing.
  main->lockingDeleteObject(9);
  EXPECT_EQ(cachedVersions(main, 3), (std::vector<DbCache::ObjectVersion>{1, 3}));
  EXPECT_TRUE(logger->wrote(L"deleteObject"));
  EXPECT_TRUE(main->lockingUpdateObjects(nullptr, 5));
  EXPECT_TRUE(main->lockingUpdateObjects(boost::make_shared<DbCache::ObjectCacheMapWrapper>(), 5));
  DbCache::setCacheDisabled(true);
  // The same null map gave true above; the disabled check comes before the empty-map check and
  // turns the answer to false.
  EXPECT_FALSE(main->lockingUpdateObjects(nullptr, 5));
  // Ignored while disabled, so version 1 is still there once the cache is enabled again.
  main->lockingDeleteObject(1);
  DbCache::setCacheDisabled(false);
  EXPECT_EQ(cachedVersions(main, 3), (std::vector<DbCache::ObjectVersion>{1, 3}));
}

TEST_F(DbCacheMainStorage, TheLevelOfTheSettingsTakesTheirLimit) {
  EXPECT_EQ(MainStorage(logger).getSizeLimit(), DbCache::getCacheSizeLimit());
  EXPECT_FALSE(MainStorage(logger).ignoresDisabledSetting());
}

}  // namespace
