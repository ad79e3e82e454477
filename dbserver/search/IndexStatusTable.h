#pragma once
// IndexStatusTable: the statements on the search daemon's table index_status, which
// keeps one row per index table with its indexing position (how many message objects
// of the namespace are already in the index). The statements go through the query
// executor of the indexing service. Failures are returned, never raised or logged.

#include <mysql.h>

#include <string>

#include "platform/wintypes.h"

namespace FTSIndexingStatus {

// How the status table sends its statements.
class IQueryExecutor {
 public:
  virtual ~IQueryExecutor() = default;
  // Runs a statement; on failure, when errorText is given, it gets the client's text.
  virtual HRESULT executeQuery(const std::string& query, std::string* errorText) = 0;
  // Runs a statement and returns its result set (freed by the caller with
  // mysql_free_result), or null.
  virtual MYSQL_RES* storeQueryResult(const std::string& query) = 0;
};

}  // namespace FTSIndexingStatus

class IndexStatusTable {
 public:
  // Keeps the executor, which must outlive this object.
  explicit IndexStatusTable(FTSIndexingStatus::IQueryExecutor& executor) : executor_(executor) {}

  HRESULT create();
  HRESULT flush();
  // The stored position (0 without a row, or for a value of 4294967295 and more); E_FAIL
  // when the query gave no result set.
  HRESULT getPosition(const std::string& indexName, ULONG& position);
  // Updates the row of the index, or inserts one.
  HRESULT setPosition(const std::string& indexName, ULONG position);
  // Lowers the stored position by `count`, not below 0.
  HRESULT decreasePosition(const std::string& indexName, ULONG count);

 private:
  FTSIndexingStatus::IQueryExecutor& executor_;
};
