// The table command of the store provider stand-in's sessions: a contents, associated
// contents or hierarchy table of the current folder opened with columns, a sort and a
// restriction as the store provider sets them, and every row printed.

#include <boost/format.hpp>

#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/server/StoreProviderCommandText.h"
#include "dbserver/server/StoreProviderPropText.h"
#include "dbserver/server/StoreProviderSession.h"
#include "dbserver/tables/IDbTable.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// Rows asked for in one queryRows call.
constexpr LONG kRowBatch = 100;

// One output line for a row, such as "row 1 | subject = Figures two". The number comes from the
// caller because a row does not know its place in the table.
std::string rowText(std::size_t number, const SRow& row) {
  std::string text = "row " + std::to_string(number);
  for (ULONG i = 0; i < row.cValues; ++i)
    text += " | " + propText::tagName(row.lpProps[i].ulPropTag) + " = " + propText::lineText(row.lpProps[i]);
  return text;
}

}  // namespace

HRESULT StoreProviderSession::runTableCommand(const std::vector<std::string>& words, std::vector<std::string>& out) {
  if (!folder_) {
    out.push_back("no folder: openroot, openfolder or createfolder first");
    return E_UNEXPECTED;
  }
  std::string error;
  std::optional<commandText::TableRequest> request =
      commandText::readTable(std::vector<std::string>(words.begin() + 1, words.end()), error);
  if (!request) {
    out.push_back(error);
    return E_INVALIDARG;
  }
  ComPtr<IDbTable> table;
  HRESULT hr = request->kind == commandText::TableRequest::Kind::hierarchy
                   ? folder_->getHierarchyTable(0, table.put())
                   : folder_->getContentsTable(request->kind == commandText::TableRequest::Kind::associated ? 1 : 0,
                                               table.put());
  if (FAILED(hr)) return hr;
  commandText::ColumnList columns(request->columns);
  hr = table->setColumns(columns.get(), 0);
  if (FAILED(hr)) return hr;
  if (!request->sorts.empty()) {
    commandText::SortOrder order(request->sorts);
    hr = table->sortTable(order.get(), 0);
    if (FAILED(hr)) return hr;
  }
  if (SRestriction* restriction = request->restriction.get()) {
    hr = table->restrict(restriction, 0);
    if (FAILED(hr)) return hr;
  }
  // Asked after the restriction is set, so "rows N" counts the rows that pass it.
  ULONG count = 0;
  hr = table->getRowCount(&count);
  if (FAILED(hr)) return hr;
  out.push_back((boost::format("rows %u") % count).str());
  // Puts the cursor before the first row, so that the printed numbers start with the table's first
  // row.
  hr = table->seekRow(BOOKMARK_BEGINNING, 0, nullptr);
  if (FAILED(hr)) return hr;
  std::size_t number = 0;
  for (;;) {
    RowSetHolder rows(MapiAlloc::taskMemoryFunctions().freeBuffer);
    // Reads until a batch comes back empty. With full batches, 250 rows take calls of 100, 100 and
    // 50 and a fourth that ends the loop. The holder is new in each pass, so a batch is freed
    // before the next is fetched, while `number` runs on across batches.
    hr = table->queryRows(kRowBatch, 1, rows.out());
    if (FAILED(hr)) return hr;
    if (!rows || rows->cRows == 0) break;
    for (ULONG i = 0; i < rows->cRows; ++i) out.push_back(rowText(++number, rows->aRow[i]));
  }
  return S_OK;
}
