/*
 * Collects a table's notifications as lines of text until the session asks for them. Starting a
 * log advises a sink on the table; when the table calls the sink, each table event becomes a line,
 * stored under a mutex, and waiting threads are woken. Taking empties the store, while waiting
 * only looks for a matching line and leaves it there. The log keeps the table, the sink and the
 * connection number, and unadvises when destroyed.
 */
#include "dbserver/storeprovider/StoreProviderTableLog.h"

#include <algorithm>
#include <array>

#include "dbserver/storeprovider/StoreProviderPropText.h"
#include "platform/com/ComObject.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// These names are also what waitFor compares with, so changing one changes the event word a user
// must type.
std::string eventName(ULONG event) {
  switch (event) {
    case TABLE_CHANGED: return "table_changed";
    case TABLE_ERROR: return "table_error";
    case TABLE_ROW_ADDED: return "row_added";
    case TABLE_ROW_DELETED: return "row_deleted";
    case TABLE_ROW_MODIFIED: return "row_modified";
    case TABLE_SORT_DONE: return "sort_done";
    case TABLE_RESTRICT_DONE: return "restrict_done";
    case TABLE_SETCOL_DONE: return "setcol_done";
    case TABLE_RELOAD: return "reload";
    default: return "table event " + std::to_string(event);
  }
}

}  // namespace

class TableNotificationLog::Sink : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<Sink, IDbAdviseSink>()}; }

  HRESULT OnNotify(_NOTIFICATION_ARRAY* notifications) override {
    if (notifications == nullptr) return S_OK;
    std::vector<std::string> lines;
    for (ULONG i = 0; i < notifications->count; ++i) {
      const NOTIFICATION& notification = notifications->notifications[i];
      // info is a union, and its tab member is valid for this event type only.
      if (notification.ulEventType != fnevTableModified) continue;
      const TABLE_NOTIFICATION& table = notification.info.tab;
      std::string line = "notification " + eventName(table.ulTableEvent);
      for (ULONG v = 0; v < table.row.cValues && table.row.lpProps != nullptr; ++v)
        line += " | " + propText::tagName(table.row.lpProps[v].ulPropTag) + " = " +
                propText::lineText(table.row.lpProps[v]);
      lines.push_back(std::move(line));
    }
    if (lines.empty()) return S_OK;
    {
      std::lock_guard guard(mutex_);
      for (std::string& line : lines) lines_.push_back(std::move(line));
    }
    // Signalled after the mutex is released, so a woken waiter can lock it at once.
    arrived_.notify_all();
    return S_OK;
  }

  std::vector<std::string> take() {
    std::lock_guard guard(mutex_);
    return std::exchange(lines_, {});
  }

  bool waitFor(std::chrono::milliseconds timeout, const std::string& event) {
    // The name must match whole: row_added fits "notification row_added | ...", but table does not
    // fit "notification table_changed". An empty event matches any line.
    const std::string prefix = "notification " + event;
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
        return line.rfind(prefix, 0) == 0 &&
               (event.empty() || line.size() == prefix.size() || line.compare(prefix.size(), 3, " | ") == 0);
      });
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  std::condition_variable arrived_;
};

// Sets out only after advise succeeded, so every log has a connection for its destructor to end.
HRESULT TableNotificationLog::start(IDbTable& table, std::unique_ptr<TableNotificationLog>& out) {
  ComPtr<ComObject<Sink>> sink;
  HRESULT hr = ComObject<Sink>::create(sink);
  if (FAILED(hr)) return hr;
  ULONGLONG connection = 0;
  hr = table.advise(sink.get(), 0, &connection);
  if (FAILED(hr)) return hr;
  out.reset(new TableNotificationLog(ComPtr<IDbTable>(&table), ComPtr<Sink>(sink.get()), connection));
  return S_OK;
}

TableNotificationLog::TableNotificationLog(ComPtr<IDbTable> table, ComPtr<Sink> sink, ULONGLONG connection)
    : table_(std::move(table)), sink_(std::move(sink)), connection_(connection) {}

TableNotificationLog::~TableNotificationLog() { table_->unadvise(connection_); }

std::vector<std::string> TableNotificationLog::take() { return sink_->take(); }

bool TableNotificationLog::waitFor(std::chrono::milliseconds timeout, const std::string& event) {
  return sink_->waitFor(timeout, event);
}
