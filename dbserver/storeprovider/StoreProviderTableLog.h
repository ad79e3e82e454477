#pragma once
// What the store provider stand-in hears of an open table: an advise sink on the table
// that records each table notification as a line ("notification row_added | TAG =
// VALUE ..."), held while the log lives.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbserver/tables/IDbTable.h"
#include "platform/com/ComPtr.h"

class TableNotificationLog {
 public:
  // Advises the table; the table's failure when it cannot.
  static HRESULT start(IDbTable& table, std::unique_ptr<TableNotificationLog>& out);
  ~TableNotificationLog();
  TableNotificationLog(const TableNotificationLog&) = delete;
  TableNotificationLog& operator=(const TableNotificationLog&) = delete;

  // The lines recorded since the last call.
  std::vector<std::string> take();
  // Waits until a line not taken yet is recorded, of the event when one is named
  // ("row_added"); false when the time passed.
  bool waitFor(std::chrono::milliseconds timeout, const std::string& event);

 private:
  class Sink;
  TableNotificationLog(ComPtr<IDbTable> table, ComPtr<Sink> sink, ULONGLONG connection);

  ComPtr<IDbTable> table_;
  ComPtr<Sink> sink_;
  ULONGLONG connection_;
};
