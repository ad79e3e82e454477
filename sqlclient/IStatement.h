#pragma once
// One SQL text prepared on one database attachment and run in a transaction. A prepared
// statement survives its transaction: SetTransaction binds it to the next one.
// Parameters are bound by 1-based position; result columns are read by 1-based number
// or by name. A select opens a result set read with Fetch until it answers false; any
// other statement returns its one output row at once on Execute.

#include <cstdint>
#include <string>

#include "sqlclient/IRow.h"
#include "sqlclient/Pointers.h"
#include "sqlclient/Values.h"

namespace SqlClient {

enum class StatementType {
  NotPrepared = 0,
  Unsupported = 1,
  Select = 2,
  Insert = 3,
  Update = 4,
  Delete = 5,
  Ddl = 6,
  ExecProcedure = 7,
  SelectForUpdate = 8,
  SetGenerator = 9,
  SavePoint = 10
};

class IStatement {
 public:
  virtual void Prepare(const std::string& sql) = 0;
  // A non-empty text is prepared first.
  virtual void Execute(const std::string& sql) = 0;
  virtual void Execute() = 0;
  // Drops what is prepared and runs the text once.
  virtual void ExecuteImmediate(const std::string& sql) = 0;
  // Runs a SELECT ... FOR UPDATE and names its cursor for positioned updates.
  virtual void CursorExecute(const std::string& cursor, const std::string& sql) = 0;
  virtual void CursorExecute(const std::string& cursor) = 0;
  // Reads the next row into a new copy of the result row, which the handle then holds; a
  // copy this statement handed out before and that only the handle still holds is filled
  // again in place of a new one.
  virtual bool Fetch(IRowPtr& row) = 0;
  // Reads the next row into the statement's own result row.
  virtual bool Fetch() = 0;
  virtual int AffectedRows() = 0;
  virtual void Close() = 0;
  virtual const std::string& Sql() = 0;
  virtual StatementType Type() = 0;

  virtual void SetNull(int index) = 0;
  virtual void Set(int index, const IArrayPtr& value) = 0;
  virtual void Set(int index, const IBlobPtr& value) = 0;
  virtual void Set(int index, const DBKey& value) = 0;
  virtual void Set(int index, const Time& value) = 0;
  virtual void Set(int index, const Date& value) = 0;
  virtual void Set(int index, const Timestamp& value) = 0;
  virtual void Set(int index, double value) = 0;
  virtual void Set(int index, float value) = 0;
  virtual void Set(int index, std::int64_t value) = 0;
  virtual void Set(int index, std::int32_t value) = 0;
  virtual void Set(int index, std::int16_t value) = 0;
  virtual void Set(int index, const std::string& value) = 0;
  virtual void Set(int index, const char* value) = 0;
  virtual void Set(int index, const void* bytes, std::int32_t length) = 0;
  virtual void Set(int index, bool value) = 0;

  // The statement's own parameter row, not a copy.
  virtual IRowPtr GetParams() = 0;
  virtual bool IsNull(const std::string& name) = 0;
  virtual bool IsNull(int index) = 0;
  virtual bool Get(const std::string& name, double* value) = 0;
  virtual bool Get(int index, double* value) = 0;
  virtual bool Get(const std::string& name, float* value) = 0;
  virtual bool Get(int index, float* value) = 0;
  virtual bool Get(const std::string& name, std::int64_t* value) = 0;
  virtual bool Get(int index, std::int64_t* value) = 0;
  virtual bool Get(const std::string& name, std::int32_t* value) = 0;
  virtual bool Get(int index, std::int32_t* value) = 0;
  virtual bool Get(const std::string& name, std::int16_t* value) = 0;
  virtual bool Get(int index, std::int16_t* value) = 0;
  virtual bool Get(const std::string& name, bool* value) = 0;
  virtual bool Get(int index, bool* value) = 0;
  // Copies the column's bytes and a terminating zero; the buffer holds the declared
  // length plus one.
  virtual bool Get(const std::string& name, char* buffer) = 0;
  virtual bool Get(int index, char* buffer) = 0;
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
  virtual bool Get(int index, IArrayPtr& value) = 0;
  virtual bool Get(int index, IBlobPtr& value) = 0;
  virtual bool Get(int index, DBKey& value) = 0;
  virtual bool Get(int index, Time& value) = 0;
  virtual bool Get(int index, Date& value) = 0;
  virtual bool Get(int index, Timestamp& value) = 0;
  virtual bool Get(int index, double& value) = 0;
  virtual bool Get(int index, float& value) = 0;
  virtual bool Get(int index, std::int64_t& value) = 0;
  virtual bool Get(int index, std::int32_t& value) = 0;
  virtual bool Get(int index, std::int16_t& value) = 0;
  virtual bool Get(int index, std::string& value) = 0;
  virtual bool Get(int index, void* bytes, std::int32_t& length) = 0;
  virtual bool Get(int index, bool& value) = 0;

  virtual int ColumnNum(const std::string& name) = 0;
  virtual std::string ColumnName(int index) = 0;
  virtual std::string ColumnAlias(int index) = 0;
  virtual std::string ColumnTable(int index) = 0;
  virtual DataType ColumnType(int index) = 0;
  virtual int ColumnSubtype(int index) = 0;
  virtual int ColumnSize(int index) = 0;
  virtual int ColumnScale(int index) = 0;
  virtual int Columns() = 0;
  virtual DataType ParameterType(int index) = 0;
  virtual int ParameterSubtype(int index) = 0;
  virtual int ParameterSize(int index) = 0;
  virtual int ParameterScale(int index) = 0;
  virtual int Parameters() = 0;

  // The engine's access plan of the prepared statement.
  virtual void Plan(std::string& plan) = 0;
  virtual IDatabasePtr DatabasePtr() = 0;
  virtual ITransactionPtr TransactionPtr() = 0;
  virtual void SetTransaction(const ITransactionPtr& transaction) = 0;

  virtual ~IStatement() = default;
};

}  // namespace SqlClient
