#pragma once
// Test support for the object and property cache: a logger that records what the cache
// writes, numbers as property values, reads of one value, and a guard that turns the
// process-wide cache back on after a test that disabled it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "common/ILogger.h"
#include "dbserver/db/DbCacheSettings.h"
#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/db/PropTransferFormat.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace vesk::testing {

class RecordingLogger : public ILogger {
 public:
  explicit RecordingLogger(bool enabled) : enabled_(enabled) {}

  bool isEnabled(int severity, unsigned facility) override {
    ++enabledQueries;
    return enabled_ && severity == logSeverity::info && facility == logFacility::dbCache;
  }
  HRESULT logException(int, unsigned, const char*, int, const char*, const std::wstring& text,
                       const std::exception&) override {
    return record(text);
  }
  HRESULT log(int severity, unsigned facility, const char* file, int, const char*, const std::wstring& text,
              HRESULT) override {
    EXPECT_EQ(severity, logSeverity::info);
    EXPECT_EQ(facility, logFacility::dbCache);
    EXPECT_STREQ(file, "DbCache");
    return record(text);
  }
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function, const wchar_t* text,
              HRESULT hr) override {
    return log(severity, facility, file, line, function, std::wstring(text), hr);
  }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }

  std::vector<std::wstring> texts() {
    std::lock_guard guard(mutex_);
    return texts_;
  }
  bool wrote(const std::wstring& text) {
    std::lock_guard guard(mutex_);
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
  }

  std::atomic<int> enabledQueries{0};

 private:
  HRESULT record(const std::wstring& text) {
    std::lock_guard guard(mutex_);
    texts_.push_back(text);
    return S_OK;
  }

  const bool enabled_;
  std::mutex mutex_;
  std::vector<std::wstring> texts_;  // guarded by mutex_
};

// Turns the process's cache on now and again when it goes.
struct CacheEnabledGuard {
  CacheEnabledGuard() { DbCache::setCacheDisabled(false); }
  ~CacheEnabledGuard() { DbCache::setCacheDisabled(false); }
};

inline constexpr ULONG kLongTag = 0x66010003;  // a PT_LONG property

inline PropTransferFormat longValue(ULONG tag, std::int32_t number, USHORT rowFlags = 0) {
  PropTransferFormat value;
  EXPECT_EQ(value.setNumeric(nullptr, tag, number, false, rowFlags), S_OK);
  return value;
}

// What a read of one single-valued PT_LONG property answers: the number, or -1 for not
// found and -2 for a miss.
inline std::int64_t readLong(DbCache::Storage& storage, DbCache::ObjectVersion objectVersion, ULONG tag = kLongTag,
                             bool skipDeleted = false) {
  PropTransferFormat target;
  storage.getPropertyValue(nullptr, objectVersion, tag, 0, false, target, skipDeleted);
  switch (target.state) {
    case PropTransferFormat::STATE_VALUE: return target.value.l;
    case PropTransferFormat::STATE_NOT_FOUND: return -1;
    default: return -2;
  }
}

inline constexpr std::int64_t kNotFound = -1;
inline constexpr std::int64_t kMiss = -2;

}  // namespace vesk::testing
