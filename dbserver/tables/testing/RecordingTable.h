/*
 * Lets a test follow a row's state from the table side to the client side. RecordingTable hands
 * out the column, engine and logger that its owner interface asks for and packs a row's state into
 * one 64-bit number; RecordingSink reads that number back from the first column, together with the
 * row keys. Neither class connects a sink to the engine, so the test has to do that. Sink and
 * logger each guard their records with a mutex and return them by value, so a test can look while
 * calls still arrive.
 */
#pragma once
// The table side of a notification queue under test, with a real notification engine:
// one column, filled with a leaf row's version or with a header's counts
// (contentCount * 1000 + unreadCount). RecordingSink is a client's advise sink that keeps
// what each batch told it; RecordingLogger keeps every text logged, with its severity.

#include <boost/make_shared.hpp>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/HResultException.h"
#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/tables/TableNotificationOwner.h"
#include "platform/com/ComObject.h"
#include "platform/mapi/MapiConstants.h"

namespace tablesTesting {

class RecordingLogger : public ILogger {
 public:
  // Every severity is reported as enabled, so a caller that asks first does not hold a text back.
  bool isEnabled(int, unsigned) override { return true; }
  HRESULT logException(int severity, unsigned, const char*, int, const char*, const std::wstring& text,
                       const std::exception&) override {
    return record(severity, text);
  }
  HRESULT log(int severity, unsigned, const char*, int, const char*, const std::wstring& text, HRESULT) override {
    return record(severity, text);
  }
  // The text must not be null, since it is converted to std::wstring on the way to record.
  HRESULT log(int severity, unsigned, const char*, int, const char*, const wchar_t* text, HRESULT) override {
    return record(severity, text);
  }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }

  // Empties the log as it returns it, so each line is handed out once and a second call shows only
  // what came since.
  std::vector<std::pair<int, std::wstring>> take() {
    std::lock_guard guard(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  HRESULT record(int severity, const std::wstring& text) {
    std::lock_guard guard(mutex_);
    lines_.emplace_back(severity, text);
    return S_OK;
  }

  std::mutex mutex_;
  std::vector<std::pair<int, std::wstring>> lines_;  // guarded by mutex_
};

// One table notification as the client saw it: instance keys as bytes (empty for none).
struct SeenNotification {
  ULONG event;
  std::string index;
  std::string prior;
  // 0 also when the notification carries no columns.
  LONGLONG value;
};

class RecordingSink : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<RecordingSink, IDbAdviseSink>()}; }

  static ComPtr<ComObject<RecordingSink>> create() {
    ComPtr<ComObject<RecordingSink>> sink;
    ComObject<RecordingSink>::create(sink);
    return sink;
  }

  // Expects table notifications only, as info.tab is read without a look at the event type. Keys
  // are copied into strings, so the record does not depend on the array after the call.
  HRESULT OnNotify(_NOTIFICATION_ARRAY* array) override {
    std::vector<SeenNotification> batch;
    for (ULONG i = 0; i < array->count; ++i) {
      const TABLE_NOTIFICATION& tab = array->notifications[i].info.tab;
      const LONGLONG value = tab.row.cValues > 0 ? tab.row.lpProps[0].Value.li.QuadPart : 0;
      // Each call stays one batch, so a test can check how notifications were grouped; an array
      // with count 0 leaves an empty batch.
      batch.push_back({tab.ulTableEvent, keyText(tab.propIndex), keyText(tab.propPrior), value});
    }
    std::lock_guard guard(mutex_);
    batches_.push_back(std::move(batch));
    return S_OK;
  }

  // Returns a copy, which stays unchanged when further batches arrive.
  std::vector<std::vector<SeenNotification>> batches() {
    std::lock_guard guard(mutex_);
    return batches_;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    batches_.clear();
  }

 private:
  static std::string keyText(const SPropValue& value) {
    // A key slot with any other tag holds no key, and its binary member must not be read.
    if (value.ulPropTag != PR_INSTANCE_KEY) return {};
    return std::string(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
  }

  std::mutex mutex_;
  std::vector<std::vector<SeenNotification>> batches_;  // guarded by mutex_
};

class RecordingTable : public ITableNotificationOwner {
 public:
  static constexpr ULONG kValueColumn = PROP_TAG(PT_I8, 0x6100);

  RecordingTable() {
    // SPropTagArray has room for a single tag, so a second column would need another kind of
    // storage.
    columns_.cValues = 1;
    columns_.aulPropTag[0] = kValueColumn;
    if (CDbNotificationEngine::create(group_, engine.put()) != S_OK) {
      raiseHResult(E_FAIL, __FILE__, __LINE__, "RecordingTable::RecordingTable");
    }
  }

  // What a notification of the row carries.
  static LONGLONG valueOf(const DbTableRow::TableRow& row) {
    if (row.rowType == static_cast<std::int32_t>(TBL_LEAF_ROW)) return row.version;
    // Any row that is not a leaf is taken for a category header; the cast is unchecked.
    const auto& header = static_cast<const DbTableRow::TableRowCategory&>(row);
    // Three messages with two unread give 3002. The two counts can be told apart only while
    // unreadCount stays below 1000. Widening to LONGLONG comes first so that the product is not
    // computed in 32 bits.
    return LONGLONG{header.contentCount} * 1000 + header.unreadCount;
  }

  const SPropTagArray* currentColumns() const override { return &columns_; }
  // Writes just the first value, under the caller's tag, so columns must name at least one.
  void fillLeafRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values, void*) override {
    values[0].ulPropTag = columns.aulPropTag[0];
    values[0].Value.li.QuadPart = valueOf(row);
  }
  void fillCategoryRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                       void* parent) override {
    // One fill serves both kinds of row because valueOf chooses by rowType.
    fillLeafRow(row, columns, values, parent);
  }
  bool isClientCall() const override { return true; }
  ComPtr<IDbNotificationEngine> notificationEngine() const override { return engine; }
  boost::shared_ptr<ILogger> logger() const override { return log; }
  // The reporter remains a member of this table, so the pointer is valid only as long as the table
  // lives.
  ErrorReporter* errorReporter() override { return &reporter; }

  ComPtr<IDbNotificationEngine> engine;
  // Held by its concrete type so that a test can call take() on it.
  boost::shared_ptr<RecordingLogger> log = boost::make_shared<RecordingLogger>();
  ErrorReporter reporter;

 private:
  struct NoLog : IProfileLogSource {
    ComPtr<ILog> getProfileLog() override { return {}; }
  };
  NoLog group_;
  SPropTagArray columns_;
};

}  // namespace tablesTesting
