/*
 * Merges committed transactions into the shared cache level and keeps that level near its size
 * limit. A commit hands over its local map; under the exclusive lock the dirty records are placed
 * in objectMap and moved to the front of the order of use, and the tail is then trimmed. The base
 * class supplies the disabled check, the logging and the trimming. Both locking methods test the
 * disabled flag first, so a disabled level is neither locked nor changed.
 */
#include "dbserver/db/DbCacheMainStorage.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <iterator>
#include <utility>

#include "dbserver/db/DbCacheSettings.h"

namespace DbCache {

AbstractStorage::AbstractStorage(boost::shared_ptr<ILogger> logger, ULONG sizeLimit, bool ignoreDisabledSetting)
    : logger(std::move(logger)), sizeLimit(sizeLimit), ignoreDisabledSetting(ignoreDisabledSetting) {}

AbstractStorage::~AbstractStorage() = default;

bool AbstractStorage::isDisabled() const { return !ignoreDisabledSetting && isCacheDisabled(); }

bool AbstractStorage::isLogEnabled() const {
  return logger && logger->isEnabled(logSeverity::info, logFacility::dbCache);
}

// Uses the logger without a null check, so a caller must have seen isLogEnabled() return true.
void AbstractStorage::writeLog(int line, const char* function, const std::wstring& text) const {
  logger->log(logSeverity::info, logFacility::dbCache, "DbCache", line, function, text, S_OK);
}

void AbstractStorage::shrinkCacheIfTooBig(ObjectCacheMapWrapper& container) const {
  const std::size_t oldSize = container.size();
  // The slack keeps a full cache from being trimmed at every insert: with a limit of 512, 576
  // records stay and a 577th cuts the map back to 512. A limit below 8 has no slack, because the
  // division gives 0.
  if (oldSize <= std::size_t{sizeLimit} + sizeLimit / 8) return;
  auto& byUse = container.records().get<ByUse>();
  // The check above guarantees more than sizeLimit records, so this step from the front stays
  // inside the sequence and lands on the first record to drop.
  const auto first = std::next(byUse.begin(), static_cast<std::ptrdiff_t>(sizeLimit));
  if (isLogEnabled()) {
    std::wstring versions;
    for (auto it = first; it != byUse.end(); ++it) {
      if (!versions.empty()) versions += L", ";
      versions += std::to_wstring((*it)->objectVersion);
    }
    writeLog(__LINE__, "DbCache::AbstractStorage::shrinkCacheIfTooBig",
             safeFormat(L"OldSize = %ld, NewSize = %ld. Erasing LRU entries with object versions: (%s).", oldSize,
                        std::size_t{sizeLimit}, versions));
  }
  byUse.erase(first, byUse.end());
}

MainStorage::MainStorage(boost::shared_ptr<ILogger> logger)
    : MainStorage(getCacheSizeLimit(), std::move(logger), false) {}

MainStorage::MainStorage(ULONG sizeLimit, boost::shared_ptr<ILogger> logger, bool ignoreDisabledSetting)
    : AbstractStorage(std::move(logger), sizeLimit, ignoreDisabledSetting) {
  logDisabled();
  objectMap = boost::make_shared<ObjectCacheMapWrapper>();
}

void MainStorage::logDisabled() const {
  if (isDisabled()) logText(__LINE__, "DbCache::MainStorage::MainStorage", L"Caching disabled in registry.");
}

bool MainStorage::lockingUpdateObjects(const ObjectCacheMapPtr& localMap, SequenceNumber commitSequence) {
  if (isDisabled()) return false;
  logText(__LINE__, "DbCache::MainStorage::lockingUpdateObjects", L"updateObjects");
  if (!localMap || localMap->size() == 0) return true;
  CacheMapLock lock;
  lock.lockExclusive(objectMap);
  bool placedAll = true;
  // Walking front to back while moving each placed record to the front reverses the batch: the
  // last one placed ends up most recently used. The record objects themselves enter objectMap, not
  // copies.
  for (const ObjectCacheRecordPtr& record : localMap->records().get<ByUse>()) {
    if (!record->isDirty) continue;
    record->isDirty = false;
    const ObjectCacheRecordPtr held = objectMap->find(record->objectVersion);
    // A copy keeps the number its original had. If it was taken at 5 and the held record is now at
    // 7, a commit numbered 8 empties the held record and stamps it 8; a commit numbered 6 leaves
    // the 7.
    if (held && held->commitSequence > record->commitSequence) {
      // Another transaction committed this object version after the copy was taken: the
      // copy lacks that commit, and the held record lacks this one.
      held->properties.clear();
      // With its properties gone the record must not stay fully loaded, or every property would
      // read as known not to exist.
      held->state = OBJECT_NOT_LOADED;
      held->commitSequence = std::max(held->commitSequence, commitSequence);
      if (held->isVisible) objectMap->applyVisibleObjectInfo(held, VisibleObjectInfo::cleared(false));
      continue;
    }
    record->commitSequence = commitSequence;
    const bool placed = held ? objectMap->replace(record) : objectMap->insert(record);
    if (placed) {
      // A replaced record keeps its old place and an inserted one starts at the back, where the
      // trim below would take it first.
      objectMap->moveToFront(record->objectVersion);
    } else {
      placedAll = false;
    }
  }
  shrinkCacheIfTooBig(*objectMap);
  return placedAll;
}

void MainStorage::lockingDeleteObject(ObjectVersion objectVersion) {
  if (isDisabled()) return;
  logText(__LINE__, "DbCache::MainStorage::lockingDeleteObject", L"deleteObject");
  CacheMapLock lock;
  lock.lockExclusive(objectMap);
  objectMap->erase(objectVersion);
}

}  // namespace DbCache
