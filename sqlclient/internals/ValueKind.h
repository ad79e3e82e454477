#pragma once
// The program-side type of a value handed to a row's conversions.

namespace sqlclient_internals {

enum class ValueKind {
  Array = 0,
  Blob = 1,
  Date = 2,
  Time = 3,
  Timestamp = 4,
  String = 5,
  Int16 = 6,
  Int32 = 7,
  Int64 = 8,
  Float = 9,
  Double = 10,
  Bool = 11,
  DBKey = 12,
  Bytes = 13
};

// The name an error text gives the kind ("std::string", "int16_t", ...), or null.
const char* ValueKindName(ValueKind kind) noexcept;

// The name of an engine SQL type code (its nullable bit ignored), or null.
const char* SqlTypeName(int sqlType) noexcept;

}  // namespace sqlclient_internals
