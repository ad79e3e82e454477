/*
 * Implements the record container of a cache level and the holder of its lock. Lookups and changes
 * go through whichever index suits them, and Boost keeps the other indexes in step. The container
 * does not lock itself: a caller first takes the mutex through CacheMapLock, whose mode decides
 * which transitions are allowed and what release() must unlock.
 */
#include "dbserver/db/DbCacheMap.h"

#include <utility>

#include "common/ErrorLocation.h"
#include "platform/hresults.h"

namespace DbCache {

ObjectCacheRecordPtr ObjectCacheMapWrapper::find(ObjectVersion objectVersion) const {
  const auto& byVersion = records_.get<ByVersion>();
  const auto found = byVersion.find(objectVersion);
  return found == byVersion.end() ? ObjectCacheRecordPtr() : *found;
}

ObjectCacheRecordPtr ObjectCacheMapWrapper::findVisible(const Guid& id) const {
  // Every record that is not visible is indexed under the null id, so a search for it would return
  // an unrelated record.
  if (!id.isSet()) return {};
  const auto& byId = records_.get<ByVisibleId>();
  const auto found = byId.find(id);
  return found == byId.end() ? ObjectCacheRecordPtr() : *found;
}

bool ObjectCacheMapWrapper::insert(const ObjectCacheRecordPtr& record) {
  return records_.get<ByUse>().push_back(record).second;
}

bool ObjectCacheMapWrapper::replace(const ObjectCacheRecordPtr& record) {
  auto& byVersion = records_.get<ByVersion>();
  const auto found = byVersion.find(record->objectVersion);
  return found != byVersion.end() && byVersion.replace(found, record);
}

bool ObjectCacheMapWrapper::moveToFront(ObjectVersion objectVersion) {
  const auto found = records_.get<ByVersion>().find(objectVersion);
  if (found == records_.get<ByVersion>().end()) return false;
  auto& byUse = records_.get<ByUse>();
  // Turns the version iterator into the order-of-use iterator of the same element without a second
  // search.
  const auto position = records_.project<ByUse>(found);
  if (position != byUse.begin()) byUse.relocate(byUse.begin(), position);
  return true;
}

bool ObjectCacheMapWrapper::erase(ObjectVersion objectVersion) {
  return records_.get<ByVersion>().erase(objectVersion) != 0;
}

void ObjectCacheMapWrapper::clear() noexcept { records_.clear(); }

bool ObjectCacheMapWrapper::applyVisibleObjectInfo(const ObjectCacheRecordPtr& record, const VisibleObjectInfo& info) {
  auto& byVersion = records_.get<ByVersion>();
  const auto found = byVersion.find(record->objectVersion);
  // A different record object under the same version counts as not held. No index here depends on
  // it, so it can be written directly; a held one must change inside modify(), or the visible-id
  // index would stay sorted by an outdated key.
  if (found == byVersion.end() || *found != record) {
    info.assignTo(*record);
    return true;
  }
  // Boost erases an element whose new keys its indexes refuse.
  return byVersion.modify(found, [&info](const ObjectCacheRecordPtr& held) { info.assignTo(*held); });
}

void CacheMapLock::expect(Mode mode, const char* function) const {
  // Runs before the mutex is touched, so a wrong call leaves lock and mode as they were.
  if (mode_ != mode) VESK_HERE(function).raise(E_UNEXPECTED, L"The cache level's lock is not in the required mode");
}

void CacheMapLock::lockShared(const ObjectCacheMapPtr& container) {
  expect(Mode::none, "DbCache::CacheMapLock::lockShared");
  // The container must not be null. Mode and container are recorded after the lock is obtained, so
  // if locking throws, the destructor has nothing to unlock.
  container->mutex.lock_shared();
  container_ = container;
  mode_ = Mode::shared;
}

void CacheMapLock::downgrade() {
  expect(Mode::exclusive, "DbCache::CacheMapLock::downgrade");
  container_->mutex.unlock_and_lock_shared();
  mode_ = Mode::shared;
}

void CacheMapLock::lockExclusive(const ObjectCacheMapPtr& container) {
  expect(Mode::none, "DbCache::CacheMapLock::lockExclusive");
  container->mutex.lock();
  container_ = container;
  mode_ = Mode::exclusive;
}

void CacheMapLock::upgrade() {
  expect(Mode::shared, "DbCache::CacheMapLock::upgrade");
  container_->mutex.unlock_shared();
  // The mode is none while waiting, so a throwing lock() does not lead to unlocking a mutex that
  // is not held. Other threads may change the container in this gap.
  mode_ = Mode::none;
  container_->mutex.lock();
  mode_ = Mode::exclusive;
}

void CacheMapLock::release() noexcept {
  switch (mode_) {
    case Mode::shared: container_->mutex.unlock_shared(); break;
    case Mode::exclusive: container_->mutex.unlock(); break;
    case Mode::none: break;
  }
  mode_ = Mode::none;
  // Dropped after the unlock, because this may be the last reference and destroy the mutex. A
  // second call finds mode none and does nothing.
  container_.reset();
}

void CacheMapLock::swap(CacheMapLock& other) noexcept {
  std::swap(mode_, other.mode_);
  container_.swap(other.container_);
}

}  // namespace DbCache
