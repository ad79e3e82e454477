#pragma once
// One SQL text prepared on one database attachment. A prepared statement survives its
// transaction: it is bound by a weak reference only, keeps its engine handle, rows and
// type when that transaction ends, and SetTransaction binds it to the next one.
// Prepare sizes the descriptors from the text (commas before the first "from", question
// marks) so that most statements are described in one engine call, and makes every
// parameter nullable. The parameter and column operations forward to the rows.
// Lock: one reader/writer lock, taken before the locks of the rows and of the linked
// database and transaction.

#include <ibase.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "sqlclient/IStatement.h"
#include "sqlclient/internals/RowImpl.h"
#include "sqlclient/internals/TypedGetters.h"

namespace sqlclient_internals {

class DatabaseImpl;
class TransactionImpl;
class RB;

class StatementImpl : public TypedGetters<SqlClient::IStatement, StatementImpl>,
                      public boost::enable_shared_from_this<StatementImpl> {
 public:
  void Prepare(const std::string& sql) override;
  void Execute(const std::string& sql) override;
  void Execute() override;
  void ExecuteImmediate(const std::string& sql) override;
  void CursorExecute(const std::string& cursor, const std::string& sql) override;
  void CursorExecute(const std::string& cursor) override;
  bool Fetch(SqlClient::IRowPtr& row) override;
  bool Fetch() override;
  int AffectedRows() override;
  void Close() override;
  const std::string& Sql() override;
  SqlClient::StatementType Type() override;

  void SetNull(int index) override;
  void Set(int index, const SqlClient::IArrayPtr& value) override;
  void Set(int index, const SqlClient::IBlobPtr& value) override;
  void Set(int index, const SqlClient::DBKey& value) override;
  void Set(int index, const SqlClient::Time& value) override;
  void Set(int index, const SqlClient::Date& value) override;
  void Set(int index, const SqlClient::Timestamp& value) override;
  void Set(int index, double value) override;
  void Set(int index, float value) override;
  void Set(int index, std::int64_t value) override;
  void Set(int index, std::int32_t value) override;
  void Set(int index, std::int16_t value) override;
  void Set(int index, const std::string& value) override;
  void Set(int index, const char* value) override;
  void Set(int index, const void* bytes, std::int32_t length) override;
  void Set(int index, bool value) override;

  SqlClient::IRowPtr GetParams() override;
  using TypedGetters::Get;
  bool IsNull(const std::string& name) override;
  bool IsNull(int index) override;
  bool Get(const std::string& name, double* value) override;
  bool Get(int index, double* value) override;
  bool Get(const std::string& name, float* value) override;
  bool Get(int index, float* value) override;
  bool Get(const std::string& name, std::int64_t* value) override;
  bool Get(int index, std::int64_t* value) override;
  bool Get(const std::string& name, std::int32_t* value) override;
  bool Get(int index, std::int32_t* value) override;
  bool Get(const std::string& name, std::int16_t* value) override;
  bool Get(int index, std::int16_t* value) override;
  bool Get(const std::string& name, bool* value) override;
  bool Get(int index, bool* value) override;
  bool Get(const std::string& name, char* buffer) override;
  bool Get(int index, char* buffer) override;
  bool Get(const std::string& name, void* bytes, std::int32_t& length) override;
  bool Get(int index, void* bytes, std::int32_t& length) override;

  int ColumnNum(const std::string& name) override;
  std::string ColumnName(int index) override;
  std::string ColumnAlias(int index) override;
  std::string ColumnTable(int index) override;
  SqlClient::DataType ColumnType(int index) override;
  int ColumnSubtype(int index) override;
  int ColumnSize(int index) override;
  int ColumnScale(int index) override;
  int Columns() override;
  SqlClient::DataType ParameterType(int index) override;
  int ParameterSubtype(int index) override;
  int ParameterSize(int index) override;
  int ParameterScale(int index) override;
  int Parameters() override;

  void Plan(std::string& plan) override;
  SqlClient::IDatabasePtr DatabasePtr() override;
  SqlClient::ITransactionPtr TransactionPtr() override;
  void SetTransaction(const SqlClient::ITransactionPtr& transaction) override;
  ~StatementImpl() override;

  void AttachDatabase(const boost::shared_ptr<DatabaseImpl>& database);
  void AttachTransaction(const boost::shared_ptr<TransactionImpl>& transaction);
  // Called by the database when it cuts its statements loose (also from its destructor):
  // closes, then forgets it.
  void DetachDatabase();
  // Frees the cursor, then forgets the transaction.
  void DetachTransaction();

 protected:
  StatementImpl() = default;

 private:
  void DoClose();
  void CursorFree();
  // Runs the prepared statement; named runs a SELECT FOR UPDATE and names its cursor.
  void Run(const char* context, const std::string& cursor, bool named);
  // The SQL information of one item into a buffer of the size, after the checks of
  // AffectedRows and Plan.
  void SqlInfo(const char* context, char item, RB& result);
  template <class T>
  void SetParameter(const char* context, int index, const T& value);
  // The typed getters' reading of a result column, under the statement's lock.
  friend class TypedGetters<SqlClient::IStatement, StatementImpl>;
  template <class T>
  bool GetTyped(int index, T& value) {
    const std::shared_lock guard(lock_);
    RowImpl& row = ResultRow("Statement::Get");
    if constexpr (PlainKind<T>::known)
      return row.GetOwned(index, value);
    else
      return row.Get(index, value);
  }
  template <class T>
  bool GetTyped(const std::string& name, T& value) {
    const std::shared_lock guard(lock_);
    RowImpl& row = ResultRow(std::is_same_v<T, std::string> ? "Statement::GetString" : "Statement::Get");
    if constexpr (PlainKind<T>::known)
      return row.GetOwned(row.ColumnNumOwned(name), value);
    else
      return row.Get(name, value);
  }
  template <class T>
  bool GetPointer(const std::string& name, T* value);
  template <class T>
  bool GetPointer(int index, T* value);
  RowImpl& ParameterRow(const char* context, const char* noParameters);
  RowImpl& ResultRow(const char* context);

  FB_API_HANDLE handle_ = 0;
  boost::weak_ptr<DatabaseImpl> database_;
  boost::weak_ptr<TransactionImpl> transaction_;
  boost::shared_ptr<RowImpl> parameters_;  // guarded by lock_ (and its own lock: GetParams shares it)
  // guarded by lock_ alone: never handed out, so its own lock is not taken to read it
  boost::shared_ptr<RowImpl> results_;
  // The last copy of results_ handed out by Fetch(row), which a later Fetch(row) may fill
  // again; guarded by lock_.
  boost::weak_ptr<RowImpl> lastFetched_;
  bool resultSet_ = false;
  bool cursorOpen_ = false;
  SqlClient::StatementType type_ = SqlClient::StatementType::NotPrepared;
  std::string sql_;
  std::shared_mutex lock_;
};

}  // namespace sqlclient_internals
