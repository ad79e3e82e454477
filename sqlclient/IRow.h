#pragma once
// The values of one row of statement parameters or result columns, set and read by
// 1-based column number or by column name. Every Get answers true when the column is
// null (the output is then left untouched) and false when a value was delivered.

#include <cstdint>
#include <string>

#include "sqlclient/Pointers.h"
#include "sqlclient/Values.h"

namespace SqlClient {

// The class of a column, from its engine type.
enum class DataType {
  Array = 0,
  Blob = 1,
  Date = 2,
  Time = 3,
  Timestamp = 4,
  String = 5,  // CHAR and VARCHAR
  SmallInt = 6,
  Integer = 7,
  BigInt = 8,  // also NUMERIC and DECIMAL of more than 9 digits
  Float = 9,
  Double = 10,
  Boolean = 11
};

class IRow {
 public:
  virtual void SetNull(int column) = 0;
  virtual void Set(int column, const IArrayPtr& value) = 0;
  virtual void Set(int column, const IBlobPtr& value) = 0;
  virtual void Set(int column, const DBKey& value) = 0;
  virtual void Set(int column, const Time& value) = 0;
  virtual void Set(int column, const Date& value) = 0;
  virtual void Set(int column, const Timestamp& value) = 0;
  virtual void Set(int column, double value) = 0;
  virtual void Set(int column, float value) = 0;
  virtual void Set(int column, std::int64_t value) = 0;
  virtual void Set(int column, std::int32_t value) = 0;
  virtual void Set(int column, std::int16_t value) = 0;
  virtual void Set(int column, const std::string& value) = 0;
  virtual void Set(int column, const char* value) = 0;
  virtual void Set(int column, const void* bytes, std::int32_t length) = 0;
  virtual void Set(int column, bool value) = 0;

  virtual bool IsNull(const std::string& name) = 0;
  virtual bool IsNull(int column) = 0;

  virtual bool Get(const std::string& name, IArrayPtr& value) = 0;
  virtual bool Get(const std::string& name, IBlobPtr& value) = 0;
  virtual bool Get(const std::string& name, DBKey& value) = 0;
  virtual bool Get(const std::string& name, Time& value) = 0;
  virtual bool Get(const std::string& name, Date& value) = 0;
  virtual bool Get(const std::string& name, Timestamp& value) = 0;
  virtual bool Get(const std::string& name, double& value) = 0;
  virtual bool Get(const std::string& name, float& value) = 0;
  virtual bool Get(const std::string& name, std::int64_t& value) = 0;
  virtual bool Get(const std::string& name, std::int32_t& value) = 0;
  virtual bool Get(const std::string& name, std::int16_t& value) = 0;
  virtual bool Get(const std::string& name, std::string& value) = 0;
  virtual bool Get(const std::string& name, void* bytes, std::int32_t& length) = 0;
  virtual bool Get(const std::string& name, bool& value) = 0;

  // The array and blob getters need an object in the pointer (for blobs one made by
  // BlobFactory); it receives the column's id.
  virtual bool Get(int column, IArrayPtr& value) = 0;
  virtual bool Get(int column, IBlobPtr& value) = 0;
  virtual bool Get(int column, DBKey& value) = 0;
  virtual bool Get(int column, Time& value) = 0;
  virtual bool Get(int column, Date& value) = 0;
  virtual bool Get(int column, Timestamp& value) = 0;
  virtual bool Get(int column, double& value) = 0;
  virtual bool Get(int column, float& value) = 0;
  virtual bool Get(int column, std::int64_t& value) = 0;
  virtual bool Get(int column, std::int32_t& value) = 0;
  virtual bool Get(int column, std::int16_t& value) = 0;
  virtual bool Get(int column, std::string& value) = 0;
  // Copies at most length bytes of a CHAR or VARCHAR column and sets length to the count.
  virtual bool Get(int column, void* bytes, std::int32_t& length) = 0;
  virtual bool Get(int column, bool& value) = 0;

  // Finds a column by name, then by alias; the name is compared in upper case.
  virtual int ColumnNum(const std::string& name) = 0;
  virtual std::string ColumnName(int column) = 0;
  virtual std::string ColumnAlias(int column) = 0;
  virtual std::string ColumnTable(int column) = 0;
  virtual DataType ColumnType(int column) = 0;
  virtual int ColumnSubtype(int column) = 0;
  virtual int ColumnSize(int column) = 0;
  // The number of decimal digits of a scaled numeric (NUMERIC(9,2) answers 2).
  virtual int ColumnScale(int column) = 0;
  virtual int Columns() = 0;
  virtual bool ColumnUpdated(int column) = 0;
  virtual bool ColumnUpdated() = 0;

  virtual IDatabasePtr DatabasePtr() = 0;
  virtual ITransactionPtr TransactionPtr() = 0;
  // An independent copy of the values and descriptions.
  virtual IRowPtr Clone() = 0;

  virtual ~IRow() = default;
};

}  // namespace SqlClient
