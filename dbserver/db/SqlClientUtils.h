#pragma once
// Binding of statement arguments by position: setParam binds one value at a 1-based
// position and answers the next one; bindAndExecute binds its arguments in order from
// position 1 and executes the statement. A GUID goes as its 16 bytes in memory order; a
// NullParam binds SQL null; a NoParam is an argument slot that binds nothing and takes
// no position. Failures of the client layer pass through unchanged.
//
// getNotNull reads a result column that must hold a value: a null raises the caller's
// HRESULT with the column's name and leaves the out value unchanged.

#include <cstdint>
#include <string>

#include "common/ErrorLocation.h"
#include "common/Guid.h"
#include "sqlclient/IRow.h"
#include "sqlclient/IStatement.h"

namespace sqlClientUtils {

struct NullParam {};
struct NoParam {};
// Bytes bound as one binary value.
struct ByteBuffer {
  const void* data;
  std::int32_t length;
};

inline std::uint32_t setParam(SqlClient::IStatementPtr statement, std::uint32_t position, const Guid& value) {
  statement->Set(static_cast<int>(position), value.bytes(), 16);
  return position + 1;
}
inline std::uint32_t setParam(SqlClient::IStatementPtr statement, std::uint32_t position, bool value) {
  statement->Set(static_cast<int>(position), value);
  return position + 1;
}
inline std::uint32_t setParam(SqlClient::IStatementPtr statement, std::uint32_t position, std::int16_t value) {
  statement->Set(static_cast<int>(position), value);
  return position + 1;
}
inline std::uint32_t setParam(SqlClient::IStatementPtr statement, std::uint32_t position, std::int32_t value) {
  statement->Set(static_cast<int>(position), value);
  return position + 1;
}
inline std::uint32_t setParam(SqlClient::IStatementPtr statement, std::uint32_t position, std::int64_t value) {
  statement->Set(static_cast<int>(position), value);
  return position + 1;
}
inline std::uint32_t setParam(SqlClient::IStatementPtr statement, std::uint32_t position, const std::string& value) {
  statement->Set(static_cast<int>(position), value);
  return position + 1;
}
inline std::uint32_t setParam(SqlClient::IStatementPtr statement, std::uint32_t position, const char* value) {
  statement->Set(static_cast<int>(position), value);
  return position + 1;
}
inline std::uint32_t setParam(SqlClient::IStatementPtr statement, std::uint32_t position, const ByteBuffer& value) {
  statement->Set(static_cast<int>(position), value.data, value.length);
  return position + 1;
}
inline std::uint32_t setParam(SqlClient::IStatementPtr statement, std::uint32_t position, NullParam) {
  statement->SetNull(static_cast<int>(position));
  return position + 1;
}
inline std::uint32_t setParam(SqlClient::IStatementPtr, std::uint32_t position, NoParam) { return position; }

// Binds the arguments from position 1 in order, executes, and hands the statement back
// for its result rows. Earlier values of positions not bound again stay.
template <class... Args>
SqlClient::IStatementPtr bindAndExecute(SqlClient::IStatementPtr statement, const Args&... args) {
  static_assert(sizeof...(Args) <= 9, "at most nine arguments");
  [[maybe_unused]] std::uint32_t position = 1;
  ((position = setParam(statement, position, args)), ...);
  statement->Execute();
  return statement;
}

// The named column of a row as a GUID ("Column <name> in database row is null" for a
// null); a length other than 16 is refused by Guid::setData.
inline void getNotNull(const SqlClient::IRowPtr& row, const std::string& column, HRESULT hr, Guid& out) {
  std::string bytes;
  if (row->Get(column, bytes))
    VESK_HERE("sqlClientUtils::getNotNull").raiseFormatted(hr, "Column %s in database row is null", column);
  out.setData(bytes);
}

}  // namespace sqlClientUtils
