// Several transactions at once on one shared level: reads that store what they load in
// place, copy-on-write changes, commits, rollbacks, abandoned transactions and in-place
// invalidations. A map stands for the database: commits write their changes to it before
// they take their new id, and loads read it. After every commit, and at the end, every
// cached value must be the one the map holds.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/props/testing/CacheTesting.h"
#include "platform/testing/WaitBound.h"

namespace {

using namespace vesk::testing;
using DbCache::ObjectVersion;
using DbCache::Storage;

constexpr int kThreads = 4;
constexpr int kIterations = 400;
constexpr ObjectVersion kVersions = 6;
constexpr std::array<ULONG, 2> kTags{kLongTag, 0x66020003};

class Database {
 public:
  explicit Database(boost::shared_ptr<DbCache::MainStorage> main) : main_(std::move(main)) {
    for (ObjectVersion v = 1; v <= kVersions; ++v) {
      for (const ULONG tag : kTags) values_[{v, tag}] = 0;
    }
  }
  std::int32_t load(ObjectVersion v, ULONG tag) {
    std::lock_guard guard(mutex_);
    return values_.at({v, tag});
  }
  // Writes the changes and publishes the storage under a new id, in the order of the
  // transaction layer: the database commit first, then the id, then the cache.
  void commit(const std::map<std::pair<ObjectVersion, ULONG>, std::int32_t>& changes, Storage& storage,
              std::atomic<DbCache::SequenceNumber>& ids) {
    std::lock_guard commitGuard(commitMutex_);
    {
      std::lock_guard guard(mutex_);
      for (const auto& [key, value] : changes) values_[key] = value;
    }
    storage.commitToMainCache(++ids);
    verify(ids);
  }
  // Compares what the shared level answers with the database; false when nothing is cached.
  bool verify(std::atomic<DbCache::SequenceNumber>& ids) {
    Storage reader(main_, ++ids);
    bool cached = false;
    for (const auto& [key, value] : values_) {
      const std::int64_t answer = readLong(reader, key.first, key.second);
      if (answer == kMiss) continue;
      cached = true;
      EXPECT_EQ(answer, value) << key.first << " " << std::hex << key.second;
    }
    return cached;
  }

 private:
  const boost::shared_ptr<DbCache::MainStorage> main_;
  std::mutex commitMutex_;
  std::mutex mutex_;
  // Guarded by mutex_; changed only under commitMutex_ too, which makes it stable for verify.
  std::map<std::pair<ObjectVersion, ULONG>, std::int32_t> values_;
};

Guid idOf(ObjectVersion v) {
  GUID guid{};
  guid.Data1 = static_cast<std::uint32_t>(v);
  return Guid(guid);
}

TEST(DbCacheConcurrency, CachedValuesEndAsTheCommitsLeftThem) {
  CacheEnabledGuard enabled;
  const auto main = boost::make_shared<DbCache::MainStorage>(4096, boost::make_shared<RecordingLogger>(false), false);
  Database database(main);
  std::atomic<DbCache::SequenceNumber> ids{0};
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;

  const auto work = [&](int thread) {
    std::mt19937 random(static_cast<unsigned>(thread) + 1);
    const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int iteration = 0; iteration < kIterations && std::chrono::steady_clock::now() < deadline; ++iteration) {
      Storage storage(main, ++ids);
      std::map<std::pair<ObjectVersion, ULONG>, std::int32_t> changes;
      for (int op = pick(5); op >= 0; --op) {
        const ObjectVersion v = 1 + pick(static_cast<int>(kVersions));
        const ULONG tag = kTags[pick(2)];
        switch (pick(8)) {
          case 0:
          case 1:
          case 2:
            if (readLong(storage, v, tag) == kMiss)
              storage.setPropertyValue(v, tag, longValue(tag, database.load(v, tag)), false);
            break;
          case 3:
          case 4: {
            const std::int32_t value = thread * 1000000 + iteration * 10 + op;
            storage.setPropertyValue(v, tag, longValue(tag, value), true);
            changes[{v, tag}] = value;
            break;
          }
          case 5:
            switch (pick(3)) {
              case 0: storage.invalidateObject(v); break;
              case 1: storage.invalidateValueOfProperty(v, static_cast<USHORT>(PROP_ID(tag))); break;
              default: storage.invalidatePropertyValue(v, static_cast<USHORT>(PROP_ID(tag))); break;
            }
            break;
          case 6: storage.setVisibleObjectAdditionalInfo(v, idOf(v), pick(2) == 0, false, Guid(), true); break;
          default: {
            ObjectVersion found = 0;
            bool unread = false;
            if (storage.getVisibleObjectVersionFromId(idOf(v), Guid(), false, found, unread) == 0) {
              EXPECT_EQ(found, v);
            }
            std::vector<PropTransferFormat> out;
            storage.getPropertyValueList(nullptr, false, v, {PROP_ID(kTags[0]), PROP_ID(kTags[1])}, false, out, false);
          }
        }
      }
      switch (pick(4)) {
        case 0: storage.rollbackLocalChanges(); break;
        case 1: break;  // abandoned
        default: database.commit(changes, storage, ids); break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (auto& thread : threads) thread.join();

  EXPECT_TRUE(database.verify(ids));
}

}  // namespace
