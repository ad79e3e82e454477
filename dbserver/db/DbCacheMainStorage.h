#pragma once
// The levels of the object and property cache. AbstractStorage holds what both kinds
// share: the logger, the container, the size limit and the keep-on flag. MainStorage is
// the shared level of one database: it holds committed state, takes the records that a
// committing transaction changed, and is trimmed to its size limit, least recently used
// records first, once it holds more than the limit and an eighth.
//
// Every operation of a level that does not keep on answers nothing-cached while the cache
// is disabled for the process (DbCacheSettings.h). Log texts go out at info severity to
// the cache facility and are built only when that is enabled.

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "common/ILogger.h"
#include "common/SafeFormat.h"
#include "dbserver/db/DbCacheMap.h"

namespace DbCache {

class AbstractStorage : private boost::noncopyable {
 public:
  using ObjectCacheMapWrapper = DbCache::ObjectCacheMapWrapper;

  virtual ~AbstractStorage();

  ULONG getSizeLimit() const noexcept { return sizeLimit; }
  bool ignoresDisabledSetting() const noexcept { return ignoreDisabledSetting; }
  // True while the cache is disabled and this level does not keep on.
  bool isDisabled() const;

  // Trims the container, whose exclusive lock the caller holds, to the size limit once it
  // holds more than the limit and an eighth.
  void shrinkCacheIfTooBig(ObjectCacheMapWrapper& container) const;

 protected:
  AbstractStorage(boost::shared_ptr<ILogger> logger, ULONG sizeLimit, bool ignoreDisabledSetting);

  bool isLogEnabled() const;
  template <class... Args>
  void logText(int line, const char* function, const wchar_t* format, const Args&... args) const {
    if (isLogEnabled()) writeLog(line, function, safeFormat(format, args...));
  }
  void writeLog(int line, const char* function, const std::wstring& text) const;

  const boost::shared_ptr<ILogger> logger;
  // Empty only in a transaction-local level made while the cache was disabled.
  ObjectCacheMapPtr objectMap;
  const ULONG sizeLimit;
  const bool ignoreDisabledSetting;
};

class Storage;

class MainStorage : public AbstractStorage {
 public:
  // Limited by the "Cache Size" setting, obeying the disabled flag.
  explicit MainStorage(boost::shared_ptr<ILogger> logger);
  MainStorage(ULONG sizeLimit, boost::shared_ptr<ILogger> logger, bool ignoreDisabledSetting);

  // Takes the dirty records of a committing transaction's level, whose exclusive lock the
  // caller holds: each, stamped with the commit's sequence number, replaces or joins the
  // record of its object version and moves to the front, unless the held record was
  // committed after the transaction took its copy, in which case both are dropped (the held
  // one stays as a not-loaded record with the newer number, so that older readers cannot
  // put values back). Then trims. False while disabled or when a record could not be placed.
  bool lockingUpdateObjects(const ObjectCacheMapPtr& localMap, SequenceNumber commitSequence);
  // Removes the object version at once.
  void lockingDeleteObject(ObjectVersion objectVersion);

 private:
  friend class Storage;
  void logDisabled() const;
};

}  // namespace DbCache
