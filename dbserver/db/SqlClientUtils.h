#pragma once
// Reading result columns that must hold a value: getNotNull reads the named column of a
// row; a null raises the caller's HRESULT with "Column <name> in database row is null"
// and leaves the out value unchanged.

#include <string>

#include "common/ErrorLocation.h"
#include "common/Guid.h"
#include "sqlclient/IRow.h"

namespace sqlClientUtils {

// The column's 16 bytes as a GUID; any other length is refused by Guid::setData.
inline void getNotNull(const SqlClient::IRowPtr& row, const std::string& column, HRESULT hr, Guid& out) {
  std::string bytes;
  if (row->Get(column, bytes))
    VESK_HERE("sqlClientUtils::getNotNull").raiseFormatted(hr, "Column %s in database row is null", column);
  out.setData(bytes);
}

}  // namespace sqlClientUtils
