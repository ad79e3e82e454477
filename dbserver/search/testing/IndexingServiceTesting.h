#pragma once
// Test support for the indexing service: a logger that keeps every line, connection
// groups whose sync-events UI records each indexing status it is told, and a fixture
// with the search daemon stand-in running and a service connected to it.

#include <gtest/gtest.h>

#include <functional>

#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/testing/GroupTesting.h"
#include "dbserver/db/testing/RecordingGroupFactory.h"
#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "platform/searchd/testing/SearchDaemon.h"
#include "platform/statusui/IIndexingStatus.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

class AllLinesLogger final : public ILogger {
 public:
  struct Line {
    int severity;
    std::string text;
  };

  bool isEnabled(int, unsigned) override { return true; }
  HRESULT logException(int severity, unsigned, const char*, int, const char*, const std::wstring& text,
                       const std::exception&) override {
    return record(severity, text);
  }
  HRESULT log(int severity, unsigned, const char*, int, const char*, const std::wstring& text, HRESULT) override {
    return record(severity, text);
  }
  HRESULT log(int severity, unsigned, const char*, int, const char*, const wchar_t* text, HRESULT) override {
    return record(severity, text);
  }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }

  std::vector<Line> lines() {
    const std::lock_guard guard(mutex_);
    return lines_;
  }
  // The statements sent, from the debug lines "[FTS] Executing query: ...".
  std::vector<std::string> statements() {
    static const std::string prefix = "[FTS] Executing query: \"";
    std::vector<std::string> sent;
    for (const Line& line : lines())
      if (line.text.rfind(prefix, 0) == 0)
        sent.push_back(line.text.substr(prefix.size(), line.text.size() - prefix.size() - 1));
    return sent;
  }
  bool has(const std::string& text) {
    for (const Line& line : lines())
      if (line.text == text) return true;
    return false;
  }
  // The error lines, one a line (for failure messages).
  std::string errors() {
    std::string text;
    for (const Line& line : lines())
      if (line.severity == logSeverity::error) text += line.text + "\n";
    return text;
  }
  void clear() {
    const std::lock_guard guard(mutex_);
    lines_.clear();
  }

  // Called with every line on the logging thread, before the line is recorded; set
  // before the logger is handed out.
  std::function<void(const std::string&)> onLine;

 private:
  HRESULT record(int severity, const std::wstring& text) {
    std::string line = utf::wideToUtf8(text);
    if (onLine) onLine(line);
    const std::lock_guard guard(mutex_);
    lines_.push_back({severity, std::move(line)});
    return S_OK;
  }
  std::mutex mutex_;
  std::vector<Line> lines_;  // guarded by mutex_
};

// Holds the indexing thread at the start of one statement until released: by release(),
// or by a later line of the log that `releaseWhen` accepts. Its onLine is given every
// line of the service's log (AllLinesLogger::onLine), on the thread that logs it; inert
// until armed. Each hold is bounded, so that a release that never comes hangs nothing.
class StatementGate {
 public:
  void arm(const std::string& statementPrefix, std::function<bool(const std::string&)> releaseWhen = {}) {
    const std::lock_guard guard(mutex_);
    prefix_ = "[FTS] Executing query: \"" + statementPrefix;
    releaseWhen_ = std::move(releaseWhen);
  }
  void onLine(const std::string& line) {
    std::unique_lock lock(mutex_);
    if (prefix_.empty() || released_) return;
    if (!held_ && line.rfind(prefix_, 0) == 0) {
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(300), [&] { return released_; });
    } else if (held_ && releaseWhen_ && releaseWhen_(line)) {
      released_ = true;
      releasedBy_ = line;
      changed_.notify_all();
    }
  }
  bool isHeld() {
    const std::lock_guard guard(mutex_);
    return held_;
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(300), [&] { return held_; });
  }
  void release() {
    const std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The line that released the statement; empty while none did.
  std::string releasedBy() {
    const std::lock_guard guard(mutex_);
    return releasedBy_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string prefix_;                                   // guarded by mutex_
  std::function<bool(const std::string&)> releaseWhen_;  // guarded by mutex_
  bool held_ = false;                                    // guarded by mutex_
  bool released_ = false;                                // guarded by mutex_
  std::string releasedBy_;                               // guarded by mutex_
};

// The (status, percent) pairs a group's sync-events UI was told.
class StatusRecord {
 public:
  void add(ULONG status, ULONG percent) {
    const std::lock_guard guard(mutex_);
    seen_.emplace_back(status, percent);
  }
  std::vector<std::pair<ULONG, ULONG>> seen() {
    const std::lock_guard guard(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<ULONG, ULONG>> seen_;  // guarded by mutex_
};

class StatusRecordingFactory : public RecordingGroupFactory {
 public:
  class Ui : public ComObjectRoot, public StatusUi::ISyncEventsUI, public StatusUi::IIndexingStatus {
   public:
    static constexpr auto interfaceMap() {
      return std::array{comInterface<Ui, StatusUi::ISyncEventsUI>(), comInterface<Ui, StatusUi::IIndexingStatus>()};
    }
    explicit Ui(std::shared_ptr<StatusRecord> record) : record_(std::move(record)) {}
    HRESULT setUp(const WCHAR*, const WCHAR*, BOOL) override { return S_OK; }
    HRESULT setIndexingStatus(ULONG status, ULONG percent) override {
      record_->add(status, percent);
      return S_OK;
    }

   private:
    std::shared_ptr<StatusRecord> record_;
  };

  HRESULT createSyncEventsUI(IDbNotificationEngine*, ILog*, StatusUi::ISyncEventsUI** out) override {
    return ComObject<Ui>::createInstance(StatusUi::IID_ISyncEventsUI, reinterpret_cast<void**>(out), status);
  }

  std::shared_ptr<StatusRecord> status = std::make_shared<StatusRecord>();
};

// A group of the MAPI profile "Outlook" whose UI records the indexing status.
struct StatusGroup {
  // With `indexing`, the group holds that service, as the application server's groups do.
  explicit StatusGroup(const ConfigurationTexts& texts = {}, const boost::shared_ptr<FTSIndexingService>& indexing = {})
      : factory(boost::make_shared<StatusRecordingFactory>()), configuration(makeConfiguration(texts)) {
    createCommonLog(commonLog);
    group = ConnectionGroup::create(configuration.record(), texts.profileName, commonLog, indexing, factory);
    factory->appServerGroup = group;
  }
  std::vector<std::pair<ULONG, ULONG>> seen() const { return factory->status->seen(); }

  boost::shared_ptr<StatusRecordingFactory> factory;
  ServerConfigurationGuard configuration;
  boost::shared_ptr<CommonLog> commonLog;
  boost::shared_ptr<ConnectionGroup> group;
};

inline Guid testNamespace(unsigned char last) {
  unsigned char bytes[16] = {0x0a, 0x1b, 0x2c, 0x3d};
  bytes[15] = last;
  Guid id;
  id.setData(bytes, 16);
  return id;
}

// The daemon stand-in and a service connected to it. The tests drive the service's steps
// themselves, so its indexing thread (which would take the same steps on the same
// connection beside them) is stopped.
class IndexingServiceFixture : public ::testing::Test {
 protected:
  IndexingServiceFixture()
      : logger(boost::make_shared<AllLinesLogger>()), service(FTSIndexingServiceImpl::create(logger)) {
    service->stop();
    service->connect(FTSIndexingServiceImpl::Connection::indexing);
    service->connect(FTSIndexingServiceImpl::Connection::search);
  }

  // Runs a statement of the test's own on the daemon.
  std::vector<std::vector<std::string>> rows(const std::string& query) {
    if (!db_) db_ = daemon.open();
    return vesk::searchd::testing::queryRows(db_.get(), query);
  }
  void execute(const std::string& statement) {
    if (!db_) db_ = daemon.open();
    vesk::searchd::testing::execute(db_.get(), statement);
  }

  vesk::searchd::testing::SearchDaemon daemon;
  boost::shared_ptr<AllLinesLogger> logger;
  boost::shared_ptr<FTSIndexingServiceImpl> service;

 private:
  vesk::searchd::testing::MysqlHandle db_;
};

}  // namespace vesk::testing
