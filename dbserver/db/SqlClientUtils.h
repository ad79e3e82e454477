#pragma once
// Binding of statement arguments by position: setParam binds one value at a 1-based
// position and answers the next one; bindAndExecute binds its arguments in order from
// position 1 and executes the statement. A GUID goes as its 16 bytes in memory order; a
// NullParam binds SQL null; a NoParam is an argument slot that binds nothing and takes
// no position. Failures of the client layer pass through unchanged.

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/ErrorLocation.h"
#include "common/Guid.h"
#include "common/ObjectTypes.h"
#include "platform/text/Utf.h"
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
inline std::uint32_t setParam(SqlClient::IStatementPtr statement, std::uint32_t position, double value) {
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

// ---- Reading columns that must hold a value
//
// getNotNull reads the named column of a statement's result row or of a fetched row into
// `out`; a null raises the caller's HRESULT with "Column <name> in statement result is
// null" (statement form) or "Column <name> in database row is null" (row form), leaving
// `out` unchanged. A Guid column must hold exactly 16 bytes (E_INVALIDARG); wide text is
// decoded from UTF-8; an object type is its two-letter code (otUnknown for another code).

namespace detail {

// Where a null must-column is raised from, whichever member read it.
inline constexpr ErrorLocation kNotNullLocation{"SqlClientUtils", 30, "sqlClientUtils::getNotNull"};

template <class Source>
const char* nullText(const Source&) {
  if constexpr (std::is_same_v<Source, SqlClient::IRowPtr>) {
    return "Column %s in database row is null";
  } else {
    return "Column %s in statement result is null";
  }
}

template <class Source, class Raw>
Raw readNotNull(const Source& source, const std::string& column, HRESULT hr) {
  Raw raw{};
  if (source->Get(column, raw)) kNotNullLocation.raiseFormatted(hr, nullText(source), column);
  return raw;
}

}  // namespace detail

template <class Source>
void getNotNull(const Source& source, const std::string& column, Guid& out, HRESULT hr) {
  const std::string bytes = detail::readNotNull<Source, std::string>(source, column, hr);
  Guid read;
  read.setData(bytes);
  out = read;
}
template <class Source>
void getNotNull(const Source& source, const std::string& column, std::wstring& out, HRESULT hr) {
  out = utf::utf8ToWide(detail::readNotNull<Source, std::string>(source, column, hr));
}
template <class Source>
void getNotNull(const Source& source, const std::string& column, std::string& out, HRESULT hr) {
  out = detail::readNotNull<Source, std::string>(source, column, hr);
}
template <class Source>
void getNotNull(const Source& source, const std::string& column, bool& out, HRESULT hr) {
  out = detail::readNotNull<Source, bool>(source, column, hr);
}
template <class Source>
void getNotNull(const Source& source, const std::string& column, std::int32_t& out, HRESULT hr) {
  out = detail::readNotNull<Source, std::int32_t>(source, column, hr);
}
template <class Source>
void getNotNull(const Source& source, const std::string& column, std::int64_t& out, HRESULT hr) {
  out = detail::readNotNull<Source, std::int64_t>(source, column, hr);
}
template <class Source>
void getNotNull(const Source& source, const std::string& column, _ObjectType& out, HRESULT hr) {
  out = objectTypeFromCode(detail::readNotNull<Source, std::string>(source, column, hr));
}

}  // namespace sqlClientUtils
