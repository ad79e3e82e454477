#pragma once
// The container of one cache level and the scoped holder of its lock.
//
// ObjectCacheMapWrapper keeps the level's records in three indexes: unique by object
// version, the order of use (front most recently used) and, not unique, by visible id
// (the id of a visible record, the null id for every other). Its reader/writer lock is
// held shared for lookups and exclusively for every change, moves in the order of use
// included.
//
// CacheMapLock holds one container and its lock in one of three modes. An exclusive lock
// turns into a shared one in one step; a shared lock turns exclusive only by releasing
// and acquiring again, after which the holder must look its record up again.

#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstddef>

#include "dbserver/db/DbCacheRecords.h"

namespace DbCache {

struct ByVersion {};
struct ByUse {};
struct ByVisibleId {};

using ObjectCacheMap = boost::multi_index_container<
    ObjectCacheRecordPtr,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<ByVersion>,
            boost::multi_index::member<ObjectCacheRecord, ObjectVersion, &ObjectCacheRecord::objectVersion>>,
        boost::multi_index::sequenced<boost::multi_index::tag<ByUse>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<ByVisibleId>,
            boost::multi_index::const_mem_fun<ObjectCacheRecord, Guid, &ObjectCacheRecord::visibleId>>>>;

class ObjectCacheMapWrapper {
 public:
  // Every member below needs the lock: shared for the const ones, exclusive for the others.

  ObjectCacheRecordPtr find(ObjectVersion objectVersion) const;
  // The first record visible under the id; none for the null id.
  ObjectCacheRecordPtr findVisible(const Guid& id) const;
  // Appends the record at the back of the order of use; false when the container holds its
  // object version already.
  bool insert(const ObjectCacheRecordPtr& record);
  // Puts the record in place of the one of its object version, keeping that one's place.
  bool replace(const ObjectCacheRecordPtr& record);
  // Moves the record of the object version before every other; false when there is none.
  bool moveToFront(ObjectVersion objectVersion);
  bool erase(ObjectVersion objectVersion);
  void clear() noexcept;
  // Applies the visible-object information to the record and re-indexes it. A record the
  // container holds but cannot re-index is removed (false); a record it does not hold just
  // takes the information.
  bool applyVisibleObjectInfo(const ObjectCacheRecordPtr& record, const VisibleObjectInfo& info);
  std::size_t size() const noexcept { return records_.size(); }
  const ObjectCacheMap& records() const noexcept { return records_; }
  ObjectCacheMap& records() noexcept { return records_; }

  boost::shared_mutex mutex;

 private:
  ObjectCacheMap records_;  // guarded by mutex
};

using ObjectCacheMapPtr = boost::shared_ptr<ObjectCacheMapWrapper>;

class CacheMapLock {
 public:
  enum class Mode { none, shared, exclusive };

  CacheMapLock() = default;
  ~CacheMapLock() { release(); }
  CacheMapLock(const CacheMapLock&) = delete;
  CacheMapLock& operator=(const CacheMapLock&) = delete;

  // From none.
  void lockShared(const ObjectCacheMapPtr& container);
  // From exclusive: the held lock becomes shared without being released.
  void downgrade();
  // From none.
  void lockExclusive(const ObjectCacheMapPtr& container);
  // From shared: releases, then waits for the exclusive lock.
  void upgrade();
  // Unlocks as the mode says and drops the container.
  void release() noexcept;
  void swap(CacheMapLock& other) noexcept;

  Mode mode() const noexcept { return mode_; }
  // The held container (null when none is held).
  ObjectCacheMapWrapper* get() const noexcept { return container_.get(); }
  ObjectCacheMapWrapper* operator->() const noexcept { return container_.get(); }

 private:
  void expect(Mode mode, const char* function) const;

  Mode mode_ = Mode::none;
  ObjectCacheMapPtr container_;
};

}  // namespace DbCache
