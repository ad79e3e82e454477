/*
 * Keeps the indexing position of each index table in the daemon's table index_status. Reads go
 * through storeQueryResult and a freeing holder, and the other statements go through executeQuery,
 * whose HRESULT is handed back unchanged. A missing row reads as position 0, so callers need no
 * separate step to set up a new index.
 */
#include "dbserver/search/IndexStatusTable.h"

#include <cstdlib>
#include <memory>

#include "platform/hresults.h"

namespace {

// Frees the result set on each way out of a method, early returns included.
struct ResultFree {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using Result = std::unique_ptr<MYSQL_RES, ResultFree>;

// The first field of the first row as a signed decimal number; none without a row.
bool firstNumber(MYSQL_RES* result, long long& value) {
  MYSQL_ROW row = mysql_fetch_row(result);
  // A row whose field is null counts as no number, and value keeps what the caller put there.
  if (row == nullptr || row[0] == nullptr) return false;
  value = std::strtoll(row[0], nullptr, 10);
  return true;
}

}  // namespace

HRESULT IndexStatusTable::create() {
  return executor_.executeQuery("CREATE TABLE IF NOT EXISTS index_status(index_name string, last_indexed_time bigint)",
                                nullptr);
}

HRESULT IndexStatusTable::flush() { return executor_.executeQuery("FLUSH TABLE index_status", nullptr); }

HRESULT IndexStatusTable::getPosition(const std::string& indexName, ULONG& position) {
  // Set before the query, so a caller that gets E_FAIL still holds 0.
  position = 0;
  const Result result(
      executor_.storeQueryResult("SELECT last_indexed_time from index_status WHERE index_name='" + indexName + "'"));
  if (!result) return E_FAIL;
  long long value = 0;
  if (firstNumber(result.get(), value) && value < 4294967295LL) position = static_cast<ULONG>(value);
  return S_OK;
}

HRESULT IndexStatusTable::setPosition(const std::string& indexName, ULONG position) {
  // The row is updated through its document id, which create() does not declare. Ids from 1 up
  // mean an existing row; 0 leads to the insert.
  long long rowId = 0;
  if (const Result result(
          executor_.storeQueryResult("SELECT id from index_status WHERE index_name='" + indexName + "' "));
      result && !firstNumber(result.get(), rowId))
    rowId = 0;
  if (rowId >= 1)
    return executor_.executeQuery(
        "UPDATE index_status SET last_indexed_time=" + std::to_string(position) + " where id=" + std::to_string(rowId),
        nullptr);
  return executor_.executeQuery("INSERT INTO index_status(index_name, last_indexed_time) values('" + indexName + "', " +
                                    std::to_string(position) + ")",
                                nullptr);
}

HRESULT IndexStatusTable::decreasePosition(const std::string& indexName, ULONG count) {
  ULONG position = 0;
  if (const HRESULT hr = getPosition(indexName, position); FAILED(hr)) return hr;
  // Nothing to lower, which also covers an index without a row, so no statement is sent.
  if (position == 0) return S_OK;
  // ULONG subtraction would wrap below zero: 10 less 3 gives 7, while 10 less 12 gives 0.
  const ULONG lowered = position > count ? position - count : 0;
  return executor_.executeQuery(
      "UPDATE index_status SET last_indexed_time=" + std::to_string(lowered) + " where index_name='" + indexName + "'",
      nullptr);
}
