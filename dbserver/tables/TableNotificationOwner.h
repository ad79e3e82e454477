#pragma once
// What a table's notification queue takes from the table that owns it: the current
// column set and the filling of a row's values at the flush, whether the table serves a
// client (soft) connection, the connection group's notification engine, and the logger
// and error reporter that a failed delivery is reported to.

#include <boost/shared_ptr.hpp>

#include "common/ErrorReporter.h"
#include "common/ILogger.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/tables/TableRow.h"
#include "platform/com/ComPtr.h"
#include "platform/mapi/MapiStructs.h"

class ITableNotificationOwner {
 public:
  // The table's current column set; null when it has none.
  virtual const SPropTagArray* currentColumns() const = 0;
  // One value per column of the set, from a leaf row or from a category or group header
  // row, allocated under parent; raise when the values cannot be read.
  virtual void fillLeafRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                           void* parent) = 0;
  virtual void fillCategoryRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                               void* parent) = 0;
  // True when the table has no bound connection or serves the client-role one.
  virtual bool isClientCall() const = 0;
  // Null when the table has none.
  virtual ComPtr<IDbNotificationEngine> notificationEngine() const = 0;
  virtual boost::shared_ptr<ILogger> logger() const = 0;
  virtual ErrorReporter* errorReporter() = 0;

 protected:
  ~ITableNotificationOwner() = default;
};
