#pragma once
// Test support for the connection pools and transactions: a logger that records every
// line with its severity, facility and function; a process state whose optimisation
// bits a test sets; and the two databases restored from the carried images with a pool
// of each in a profile's wrapper.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "common/ILogger.h"
#include "dbserver/db/DbConnectionPoolsWrapper.h"
#include "dbserver/db/DbProcessState.h"
#include "dbserver/db/testing/SchemaDatabases.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

class DbRecordingLogger : public ILogger {
 public:
  struct Line {
    int severity;
    unsigned facility;
    std::string function;  // "<none>" when no function was given
    std::wstring text;
    HRESULT hr;
  };

  // Severities enabled for every facility (errors always are).
  explicit DbRecordingLogger(std::vector<int> enabled = {logSeverity::warning, logSeverity::info})
      : enabled_(std::move(enabled)) {}

  bool isEnabled(int severity, unsigned) override {
    if (severity == logSeverity::error) return true;
    for (int allowed : enabled_)
      if (allowed == severity) return true;
    return false;
  }
  HRESULT logException(int severity, unsigned facility, const char* file, int line, const char* function,
                       const std::wstring& text, const std::exception&) override {
    return log(severity, facility, file, line, function, text, 0);
  }
  HRESULT log(int severity, unsigned facility, const char*, int, const char* function, const std::wstring& text,
              HRESULT hr) override {
    std::lock_guard guard(mutex_);
    lines_.push_back(Line{severity, facility, function == nullptr ? "<none>" : function, text, hr});
    return S_OK;
  }
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function, const wchar_t* text,
              HRESULT hr) override {
    return log(severity, facility, file, line, function, std::wstring(text), hr);
  }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }

  std::vector<Line> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  // The lines of the facility.
  std::vector<Line> lines(unsigned facility) {
    std::vector<Line> result;
    for (const Line& line : lines())
      if (line.facility == facility) result.push_back(line);
    return result;
  }
  // The texts logged in the facility.
  std::vector<std::wstring> texts(unsigned facility) {
    std::vector<std::wstring> result;
    for (const Line& line : lines())
      if (line.facility == facility) result.push_back(line.text);
    return result;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }

 private:
  const std::vector<int> enabled_;
  std::mutex mutex_;
  std::vector<Line> lines_;  // guarded by mutex_
};

// "Database Optimizations Disabled" as the test sets it, installed for its scope.
class TestProcessState : public DbProcess::IProcessState {
 public:
  bool isDatabaseOptimizationEnabled(DWORD bit) override { return (disabled & bit) == 0; }
  bool testAndSetMigrationRunning(bool set) override {
    std::lock_guard guard(DbProcess::globalLock());
    const bool was = running;
    running = running || set;
    return was;
  }
  std::atomic<DWORD> disabled{0};
  bool running = false;  // guarded by DbProcess::globalLock()
};

struct ProcessStateGuard {
  ProcessStateGuard() : state(boost::make_shared<TestProcessState>()) { DbProcess::installProcessState(state); }
  ~ProcessStateGuard() { DbProcess::installProcessState({}); }
  boost::shared_ptr<TestProcessState> state;
};

// A profile's pools over a common database and one store database (named by its
// namespace GUID), both restored from the carried images. The logger records the given
// severities (benchmarks keep it quiet, so that they time no diagnostic lines).
struct ProfilePools {
  explicit ProfilePools(std::vector<int> loggedSeverities = {logSeverity::warning, logSeverity::info})
      : logger(boost::make_shared<DbRecordingLogger>(std::move(loggedSeverities))),
        wrapper(boost::make_shared<DbConnectionPoolsWrapper>(logger)),
        storeGuid(Guid::create()),
        namespaceGuid(Guid::create()) {
    commonPath = databaseFromImage(SchemaImage::Common, "base.fdb");
    storePath = databaseFromImage(SchemaImage::Store, (namespaceGuid.toString() + ".fdb").c_str());
    wrapper->addPool(Guid(), utf::utf8ToWide(commonPath));
    wrapper->addPool(storeGuid, utf::utf8ToWide(storePath));
  }

  boost::shared_ptr<DbConnectionPool> pool(bool store) {
    return wrapper->getExistingConnectionPool(store ? storeGuid : Guid(), true);
  }

  boost::shared_ptr<DbRecordingLogger> logger;
  boost::shared_ptr<DbConnectionPoolsWrapper> wrapper;
  Guid storeGuid;
  Guid namespaceGuid;
  std::string commonPath;
  std::string storePath;
};

// The one-row information table of a database kind, which both kinds carry with a
// SCHEDULED_STATS_UPDATE column and a unique PROTECTION column.
inline std::string infoTable(bool store) { return store ? "INFO" : "COMMON_INFO"; }
// An insert of one row into it with the given PROTECTION.
inline std::string infoInsert(bool store, int protection) {
  return store
             ? "insert into INFO (PROTECTION) values (" + std::to_string(protection) + ")"
             : "insert into COMMON_INFO (MAPPING_SIGNATURE, PROTECTION) values (x'000102030405060708090A0B0C0D0E0F', " +
                   std::to_string(protection) + ")";
}

}  // namespace vesk::testing
