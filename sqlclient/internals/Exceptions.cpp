/*
 * Builds the texts of the layer's exceptions and the names used in them. Each constructor formats
 * its variable arguments through BuildErrorMessage, which writes the common part and ends it with
 * an empty line; the SQL and type exceptions then append their own tail. Everything is copied into
 * the exception, so it doesn't depend on the status or strings it was made from.
 */
#include "sqlclient/internals/Exceptions.h"

#include <cstdio>

#include "sqlclient/internals/EngineStatus.h"

namespace sqlclient_internals {

void ExceptionBase::BuildErrorMessage(const char* header, const std::string& context, const char* format,
                                      va_list args) {
  text_ = header;
  context_ = context;
  char message[1024] = {};
  // vsnprintf cuts a longer message at 1023 characters and always ends it with a zero. A null
  // format leaves the zeroed buffer empty, so the Message line is dropped.
  if (format != nullptr) std::vsnprintf(message, sizeof message, format, args);
  if (!context_.empty()) text_.append("Context: ").append(context_).append("\n");
  if (message[0] != '\0') text_.append("Message: ").append(message).append("\n");
  // Written even when context and message are both missing, because the tails start after this
  // empty line.
  text_.append("\n");
}

LogicExceptionImpl::LogicExceptionImpl(const std::string& context, const char* format, ...) {
  va_list args;
  va_start(args, format);
  BuildErrorMessage("*** SqlClient::LogicException ***\n", context, format, args);
  va_end(args);
}

SQLExceptionImpl::SQLExceptionImpl(const EngineStatus& status, const std::string& context, const char* format, ...) {
  va_list args;
  // Each variadic constructor must pair va_start with va_end itself; BuildErrorMessage only
  // consumes the list it is handed.
  va_start(args, format);
  BuildErrorMessage("*** SqlClient::SQLException ***\n", context, format, args);
  va_end(args);
  AppendStatus(status);
}

SQLExceptionImpl::SQLExceptionImpl(const EngineStatus& status, const std::string& context) {
  // Only fills the parameter: with a null format the list is never read.
  va_list none{};
  BuildErrorMessage("*** SqlClient::SQLException ***\n", context, nullptr, none);
  AppendStatus(status);
}

void SQLExceptionImpl::AppendStatus(const EngineStatus& status) {
  // The codes are copied now, since the status may be reset for the next engine call while the
  // exception is still in flight.
  sqlCode_ = status.SqlCode();
  engineCode_ = status.EngineCode();
  systemError_ = status.SystemError();
  text_.append(status.Text());
}

WrongTypeImpl::WrongTypeImpl(const std::string& context, int sqlType, ValueKind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  BuildErrorMessage("*** SqlClient::WrongType ***\n", context, format, args);
  va_end(args);
  // A type or kind without a name leaves its side blank but keeps the separator, for example "
  // and  int8_t".
  const char* typeName = SqlTypeName(sqlType);
  const char* kindName = ValueKindName(kind);
  text_.append(typeName != nullptr ? typeName : "")
      .append("  and  ")
      .append(kindName != nullptr ? kindName : "")
      .append("\n");
}

const char* ValueKindName(ValueKind kind) noexcept {
  // The position in this table is the numeric value of the ValueKind, so the two orders must
  // change together.
  static const char* const names[] = {"Array",   "Blob",    "Date",  "Time",   "Timestamp", "std::string", "int16_t",
                                      "int32_t", "int64_t", "float", "double", "bool",      "DBKey",       "int8_t"};
  // As unsigned, a negative value becomes a huge index, so the single comparison below covers both
  // ends of the range.
  const auto index = static_cast<unsigned>(kind);
  return index < std::size(names) ? names[index] : nullptr;
}

const char* SqlTypeName(int sqlType) noexcept {
  // The lowest bit of an SQL type only marks the column as nullable. Clearing it lets SQL_LONG and
  // SQL_LONG + 1 both give INTEGER.
  switch (sqlType & ~1) {
    case SQL_VARYING: return "VARCHAR";
    case SQL_TEXT: return "CHAR";
    case SQL_DOUBLE: return "DOUBLE";
    case SQL_FLOAT: return "FLOAT";
    case SQL_LONG: return "INTEGER";
    case SQL_SHORT: return "SMALLINT";
    case SQL_TIMESTAMP: return "TIMESTAMP";
    case SQL_BLOB: return "BLOB";
    case SQL_ARRAY: return "ARRAY";
    case SQL_TYPE_TIME: return "TIME";
    case SQL_TYPE_DATE: return "DATE";
    case SQL_INT64: return "BIGINT";
    case SQL_BOOLEAN: return "BOOLEAN";
    default: return nullptr;
  }
}

}  // namespace sqlclient_internals
