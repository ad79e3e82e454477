/*
 * Runs one SQL statement through the engine's isc_dsql calls. Prepare allocates the handle and has
 * the engine describe the parameter and result rows, the Set methods fill the former, Run
 * executes, Fetch and the Get methods read the latter, and DoClose brings the object back to the
 * unprepared state. resultSet_ tells that rows may be fetched, cursorOpen_ that the engine's
 * cursor has to be closed before the next run. The database and the transaction are held weakly
 * and resolved at each use, so both must be attached and alive for Prepare. lock_ guards this
 * state; DoClose, CursorFree, SqlInfo, ParameterRow and ResultRow take no lock themselves and rely
 * on their caller's.
 */
#include "sqlclient/internals/StatementImpl.h"

#include <algorithm>
#include <boost/algorithm/string/find.hpp>
#include <exception>
#include <locale>
#include <mutex>

#include "sqlclient/internals/DatabaseImpl.h"
#include "sqlclient/internals/EngineStatus.h"
#include "sqlclient/internals/Exceptions.h"
#include "sqlclient/internals/GDS.h"
#include "sqlclient/internals/ResultBuffer.h"
#include "sqlclient/internals/RowImpl.h"
#include "sqlclient/internals/TransactionImpl.h"

namespace sqlclient_internals {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;
using SqlClient::StatementType;

namespace {

// The engine's descriptor (XSQLDA) counts its columns in signed 16-bit fields, so 32767 is the
// largest number it can hold; 32768 would turn negative.
constexpr int kMaxDescribed = 32767;

// Types without a case here become Unsupported, which Prepare turns into an error, so a new kind
// of statement needs a case here before it can be prepared.
StatementType typeFromEngine(int engineType) {
  switch (engineType) {
    case isc_info_sql_stmt_select: return StatementType::Select;
    case isc_info_sql_stmt_insert: return StatementType::Insert;
    case isc_info_sql_stmt_update: return StatementType::Update;
    case isc_info_sql_stmt_delete: return StatementType::Delete;
    case isc_info_sql_stmt_ddl: return StatementType::Ddl;
    case isc_info_sql_stmt_exec_procedure: return StatementType::ExecProcedure;
    case isc_info_sql_stmt_select_for_upd: return StatementType::SelectForUpdate;
    case isc_info_sql_stmt_set_generator: return StatementType::SetGenerator;
    case isc_info_sql_stmt_savepoint: return StatementType::SavePoint;
    default: return StatementType::Unsupported;
  }
}

// The commas before the first "from" (in any case) and the question marks of the text.
void estimate(const std::string& sql, std::size_t& commas, std::size_t& marks) {
  // The result is a first guess at the sizes of the rows, not a parse. "SELECT A, B FROM T WHERE C
  // = ?" gives 1 comma, hence 2 columns, and 1 mark. Commas inside function calls and marks inside
  // quoted text are counted too, which makes the guess too high; "SELECT *" makes it too low, and
  // Prepare then enlarges the row. The classic locale keeps the search independent of the
  // program's global locale.
  const auto from = boost::algorithm::ifind_first(sql, "from", std::locale::classic());
  const auto end = from.empty() ? sql.end() : from.begin();
  commas = static_cast<std::size_t>(std::count(sql.begin(), end, ','));
  marks = static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?'));
}

}  // namespace

// No exception may leave a destructor, and each step has its own try block so that a failure in
// one does not keep the next from running. The statement's own weak pointer has already expired at
// this point, so an empty one is handed to DetachStatement.
StatementImpl::~StatementImpl() {
  try {
    DoClose();
  } catch (const ExceptionBase&) {
  }
  try {
    if (auto transaction = transaction_.lock()) transaction->DetachStatement(boost::weak_ptr<StatementImpl>());
  } catch (const ExceptionBase&) {
  }
  try {
    if (auto database = database_.lock()) database->DetachStatement(boost::weak_ptr<StatementImpl>());
  } catch (const ExceptionBase&) {
  }
}

void StatementImpl::Prepare(const std::string& sql) {
  constexpr const char* context = "Statement::Prepare";
  // Both pointers are declared before the guard, so they are released after it. If one of them
  // turns out to be the last owner, the object's destructor runs with lock_ free and can still
  // call DetachDatabase or DetachTransaction, which take that lock.
  boost::shared_ptr<DatabaseImpl> database;
  boost::shared_ptr<TransactionImpl> transaction;
  WriteLock guard(lock_);
  if (sql.empty()) throw LogicExceptionImpl(context, "SQL statement can't be 0.");
  database = database_.lock();
  if (!database) throw LogicExceptionImpl(context, "An IDatabase must be attached.");
  if (!database->Connected()) throw LogicExceptionImpl(context, "IDatabase must be connected.");
  transaction = transaction_.lock();
  if (!transaction) throw LogicExceptionImpl(context, "An ITransaction must be attached.");
  if (!transaction->Started()) throw LogicExceptionImpl(context, "ITransaction must be started.");

  // The checks above come first, so a call refused by them leaves an earlier prepared statement
  // usable. From here on the old statement is gone, whatever happens to the new one.
  sql_ = sql;
  DoClose();
  const GDS& gds = GDS::Call();
  EngineStatus status;
  {
    // The locked handle lives for the engine call alone; the block ends it before the failure is
    // handled.
    const LockedHandle handle = database->GetLockedHandle();
    gds.isc_dsql_allocate_statement(status.Vector(), handle.Address(), &handle_);
  }
  if (status.Failed()) {
    handle_ = 0;
    throw SQLExceptionImpl(status, context, "isc_dsql_allocate_statement failed");
  }
  // From here on every failure leaves the statement unprepared.
  const auto fail = [&](const auto& error) {
    // The error was built by the caller before this clean-up, so it still holds the engine's first
    // status, and a failure of DoClose is dropped in its favour. Taking the error by its own type
    // keeps that type in the throw.
    try {
      DoClose();
    } catch (const ExceptionBase&) {
    }
    throw error;
  };

  std::size_t commas = 0;
  std::size_t marks = 0;
  estimate(sql, commas, marks);
  if (commas + 1 > kMaxDescribed) fail(LogicExceptionImpl(context, "too many output parameters encountered"));
  if (marks > kMaxDescribed) fail(LogicExceptionImpl(context, "too many input parameters encountered"));
  // The engine takes the text's length in 16 bits; a longer text goes whole, ended by
  // its zero byte, so it can never be cut to a prefix that would run instead.
  unsigned short length = static_cast<unsigned short>(sql.size());
  // A text of 70000 bytes would otherwise be announced as 70000 - 65536 = 4464 bytes. Length 0
  // tells the engine to read up to the closing zero byte; a text of exactly 65535 bytes still goes
  // with its length.
  if (sql.size() > 0xFFFF) {
    // With length 0 the engine would stop at a zero byte inside the text and run the part before
    // it, so such a text is refused.
    if (sql.find('\0') != std::string::npos) fail(LogicExceptionImpl(context, "SQL statement holds a zero byte."));
    length = 0;
  }

  const int dialect = database->Dialect();
  results_ = RowFactory(dialect, static_cast<int>(commas + 1), database, transaction);
  // A row handed out by Fetch(row) for the previous statement has that statement's columns.
  // Forgetting it here keeps the next Fetch(row) from writing into it.
  lastFetched_.reset();
  status.Reset();
  {
    const LockedHandle handle = transaction->GetLockedHandle();
    // Besides preparing, this call fills the result descriptor, and its sqld then holds the true
    // number of columns even when fewer were allocated.
    gds.isc_dsql_prepare(status.Vector(), handle.Address(), &handle_, length, sql.c_str(),
                         static_cast<unsigned short>(dialect), results_->Descriptor());
  }
  if (status.Failed()) fail(SQLExceptionImpl(status, "Statement::Prepare( " + sql + " )", "isc_dsql_prepare failed"));

  const char item = isc_info_sql_stmt_type;
  // Eight bytes fit the whole answer: the item, a length of two bytes, a value of four and the end
  // item.
  char answer[8] = {};
  status.Reset();
  gds.isc_dsql_sql_info(status.Vector(), &handle_, 1, &item, sizeof answer, answer);
  if (status.Failed()) fail(SQLExceptionImpl(status, context, "isc_dsql_sql_info failed"));
  // The value starts at the fourth byte with its low byte first, so 21, 4, 0, 1, 0, 0, 0 is type
  // 1, a select. If the answer does not begin with the item asked for, type_ is still NotPrepared
  // from DoClose and the check below fails.
  if (answer[0] == isc_info_sql_stmt_type) type_ = typeFromEngine(static_cast<unsigned char>(answer[3]));
  if (type_ == StatementType::NotPrepared || type_ == StatementType::Unsupported)
    fail(LogicExceptionImpl(context, "Unknown or unsupported statement type"));

  const int columns = results_->Descriptor()->sqld;
  // The statement returns no columns, as with DDL or a plain INSERT. A null results_ is how the
  // other methods recognise this.
  if (columns == 0) {
    results_.reset();
  } else if (columns > results_->AllocatedColumns()) {
    // The guess was too low, and the engine described no more columns than there was room for.
    // "SELECT * FROM T" on a table of two columns is guessed as 1, the engine answers 2, so the
    // row is enlarged and described a second time.
    results_->Resize(columns);
    results_->AttachDatabaseAndTransaction(database, transaction);
    status.Reset();
    gds.isc_dsql_describe(status.Vector(), &handle_, SQLDA_VERSION1, results_->Descriptor());
    if (status.Failed()) fail(SQLExceptionImpl(status, context, "isc_dsql_describe failed"));
  }

  // The count of marks is never below the number of parameter marks in the text, so with 0 the
  // engine need not be asked.
  if (marks > 0) {
    parameters_ = RowFactory(dialect, static_cast<int>(marks), database, transaction);
    status.Reset();
    gds.isc_dsql_describe_bind(status.Vector(), &handle_, SQLDA_VERSION1, parameters_->Descriptor());
    if (status.Failed()) fail(SQLExceptionImpl(status, context, "isc_dsql_describe_bind failed"));
    const int described = parameters_->Descriptor()->sqld;
    // The marks stood in quoted text or comments; the statement takes no parameters and
    // parameters_ goes back to null.
    if (described == 0) {
      parameters_.reset();
    } else if (described > parameters_->AllocatedColumns()) {
      parameters_->Resize(described);
      parameters_->AttachDatabaseAndTransaction(database, transaction);
      status.Reset();
      gds.isc_dsql_describe_bind(status.Vector(), &handle_, SQLDA_VERSION1, parameters_->Descriptor());
      if (status.Failed()) fail(SQLExceptionImpl(status, context, "isc_dsql_describe_bind failed"));
    }
  }
  if (parameters_) {
    XSQLDA* descriptor = parameters_->Descriptor();
    // The lowest bit of sqltype says that the value may be null. It is set for each parameter, so
    // that a null can be sent even where the engine described the parameter as not nullable: type
    // 496 becomes 497. This comes before AllocVariables, so the variables are made for the final
    // types.
    for (int i = 0; i < descriptor->sqld; ++i) descriptor->sqlvar[i].sqltype |= 1;
    parameters_->AllocVariables();
  }
  if (results_) results_->AllocVariables();
}

// An empty text runs the statement prepared earlier. Prepare and Run take the lock one after the
// other, since a shared_mutex must not be locked twice by the same thread.
void StatementImpl::Execute(const std::string& sql) {
  if (!sql.empty()) Prepare(sql);
  Run("Statement::Execute", "", false);
}

void StatementImpl::Execute() { Run("Statement::Execute", "", false); }

// The name is checked before Prepare, so a call without one does not discard the statement
// prepared earlier.
void StatementImpl::CursorExecute(const std::string& cursor, const std::string& sql) {
  if (cursor.empty()) throw LogicExceptionImpl("Statement::CursorExecute", "Cursor name can't be 0.");
  if (!sql.empty()) Prepare(sql);
  Run("Statement::CursorExecute", cursor, true);
}

void StatementImpl::CursorExecute(const std::string& cursor) { CursorExecute(cursor, ""); }

// Common end of the Execute and CursorExecute methods. A select, or a select for update with a
// cursor name, leaves a cursor open for Fetch; the other types run to completion in a single call.
// The pointer to the transaction precedes the guard for the same reason as in Prepare.
void StatementImpl::Run(const char* context, const std::string& cursor, bool named) {
  boost::shared_ptr<TransactionImpl> transaction;
  WriteLock guard(lock_);
  transaction = transaction_.lock();
  if (!transaction) throw LogicExceptionImpl(context, "An ITransaction must be attached.");
  if (handle_ == 0) throw LogicExceptionImpl(context, "No statement has been prepared.");
  if (named) {
    if (type_ != StatementType::SelectForUpdate)
      throw LogicExceptionImpl(context, "Statement must be a SELECT FOR UPDATE.");
    if (!results_) throw LogicExceptionImpl(context, "Statement would return no rows.");
  }
  // The checks stand before CursorFree, so a run refused for a missing parameter leaves the cursor
  // of the previous run open.
  if (parameters_ && parameters_->HasUnsetColumns())
    throw LogicExceptionImpl(context, "All parameters must be specified.");
  // The engine does not run a statement again while its cursor is open, so the one left by an
  // earlier run is closed first. The statement stays prepared.
  CursorFree();

  const GDS& gds = GDS::Call();
  const XSQLDA* input = parameters_ ? parameters_->Descriptor() : nullptr;
  // Made only on failure: the text is not copied on every run.
  const auto failedContext = [&] { return std::string(context) + "( " + sql_ + " )"; };
  EngineStatus status;
  if (named || type_ == StatementType::Select) {
    {
      const LockedHandle handle = transaction->GetLockedHandle();
      gds.isc_dsql_execute(status.Vector(), handle.Address(), &handle_, SQLDA_VERSION1, input);
    }
    if (status.Failed()) throw SQLExceptionImpl(status, failedContext(), "isc_dsql_execute failed");
    if (named) {
      status.Reset();
      // The name lets another statement of the transaction address the current row with WHERE
      // CURRENT OF.
      gds.isc_dsql_set_cursor_name(status.Vector(), &handle_, cursor.c_str(), 0);
      if (status.Failed()) throw SQLExceptionImpl(status, context, "isc_dsql_set_cursor_name failed");
    }
    if (results_) resultSet_ = cursorOpen_ = true;
  } else {
    {
      const LockedHandle handle = transaction->GetLockedHandle();
      // A statement such as INSERT ... RETURNING delivers its one row right here, into the result
      // row. The Get methods can read it at once; no result set is marked, so Fetch is not the way
      // to it.
      gds.isc_dsql_execute2(status.Vector(), handle.Address(), &handle_, SQLDA_VERSION1, input,
                            results_ ? results_->Descriptor() : nullptr);
    }
    if (status.Failed()) throw SQLExceptionImpl(status, failedContext(), "isc_dsql_execute2 failed");
  }
}

// Runs the text without preparing it: no handle is allocated, no parameters are passed and no rows
// come back. A statement prepared earlier is closed on the way, and Sql() keeps the text of the
// last Prepare.
void StatementImpl::ExecuteImmediate(const std::string& sql) {
  constexpr const char* context = "Statement::ExecuteImmediate";
  boost::shared_ptr<DatabaseImpl> database;
  boost::shared_ptr<TransactionImpl> transaction;
  WriteLock guard(lock_);
  database = database_.lock();
  if (!database) throw LogicExceptionImpl(context, "An IDatabase must be attached.");
  if (!database->Connected()) throw LogicExceptionImpl(context, "IDatabase must be connected.");
  transaction = transaction_.lock();
  if (!transaction) throw LogicExceptionImpl(context, "An ITransaction must be attached.");
  if (!transaction->Started()) throw LogicExceptionImpl(context, "ITransaction must be started.");
  if (sql.empty()) throw LogicExceptionImpl(context, "SQL statement can't be 0.");
  DoClose();
  EngineStatus status;
  {
    const LockedHandle transactionHandle = transaction->GetLockedHandle();
    const LockedHandle databaseHandle = database->GetLockedHandle();
    // The length 0 makes the engine read the text up to its zero byte, so the 16-bit length plays
    // no part here.
    GDS::Call().isc_dsql_execute_immediate(status.Vector(), databaseHandle.Address(), transactionHandle.Address(), 0,
                                           sql.c_str(), static_cast<unsigned short>(database->Dialect()), nullptr);
  }
  if (status.Failed())
    throw SQLExceptionImpl(status, "Statement::ExecuteImmediate( " + sql + " )", "isc_dsql_execute_immediate failed");
}

// Reads the next row into the statement's own result row, over the previous one. The write lock is
// needed because the row's buffers and the cursor flags change.
bool StatementImpl::Fetch() {
  WriteLock guard(lock_);
  if (!resultSet_ || !results_)
    throw LogicExceptionImpl("Statement::Fetch", "No statement has been executed or no result set available.");
  EngineStatus status;
  const ISC_STATUS result =
      GDS::Call().isc_dsql_fetch(status.Vector(), &handle_, SQLDA_VERSION1, results_->Descriptor());
  // 100 is the engine's answer for no more rows. It is looked at before the status, so the end of
  // the rows cannot be taken for a failure.
  if (result == 100) {
    resultSet_ = false;
    // CursorFree does nothing unless this flag is set, so it is raised to have the cursor closed
    // for certain. The statement stays prepared and can be executed again, while another Fetch
    // before that throws.
    cursorOpen_ = true;
    CursorFree();
    return false;
  }
  if (status.Failed()) {
    // A failed fetch leaves the statement unprepared. The engine's status is already held in a
    // local variable, so a second failure in DoClose cannot hide it.
    try {
      DoClose();
    } catch (const ExceptionBase&) {
    }
    throw SQLExceptionImpl(status, "Statement::Fetch", "isc_dsql_fetch failed.");
  }
  cursorOpen_ = true;
  return true;
}

bool StatementImpl::Fetch(SqlClient::IRowPtr& row) {
  WriteLock guard(lock_);
  if (!resultSet_ || !results_)
    throw LogicExceptionImpl("Statement::Fetch(row)", "No statement has been executed or no result set available.");
  // A copy that this statement made of its current result row and that no one but the
  // handle holds any more takes the next row in place of a new copy: nobody can tell the
  // two apart, and a loop over many rows allocates its buffers once.
  boost::shared_ptr<RowImpl> target;
  // With neither pointer ordered before the other, both share one owner, which means that the
  // handle holds the very row made here last time. A row from elsewhere, or one that a second
  // handle still holds, fails the test and gets a new copy.
  if (row && row.use_count() == 1 && !lastFetched_.owner_before(row) && !row.owner_before(lastFetched_)) {
    target = boost::static_pointer_cast<RowImpl>(row);
    // AttachTransaction updates the statement's own rows and not the copies handed out, so a copy
    // taken over again gets the present database and transaction.
    target->AttachDatabaseAndTransaction(database_.lock(), transaction_.lock());
  } else {
    target = boost::dynamic_pointer_cast<RowImpl>(results_->Clone());
    row = target;
    lastFetched_ = target;
  }
  EngineStatus status;
  // The engine writes straight into the caller's row. The statement's own result row is not
  // filled, so its Get methods do not show the values fetched this way.
  const ISC_STATUS result = GDS::Call().isc_dsql_fetch(status.Vector(), &handle_, SQLDA_VERSION1, target->Descriptor());
  if (result == 100) {
    resultSet_ = false;
    cursorOpen_ = true;
    CursorFree();
    // At the end of the rows the handle is emptied, a reused one too, so the caller cannot take
    // the last row for a new one.
    row.reset();
    return false;
  }
  if (status.Failed()) {
    row.reset();
    try {
      DoClose();
    } catch (const ExceptionBase&) {
    }
    throw SQLExceptionImpl(status, "Statement::Fetch(row)", "isc_dsql_fetch failed.");
  }
  return true;
}

// Asks the engine one question about the prepared statement and leaves the raw answer in the
// buffer for the caller to read. The size goes out as a short, so a buffer must stay below 32768
// bytes; the callers use 1024 and 4096.
void StatementImpl::SqlInfo(const char* context, char item, RB& result) {
  if (handle_ == 0) throw LogicExceptionImpl(context, "No statement has been prepared.");
  auto database = database_.lock();
  if (!database) throw LogicExceptionImpl(context, "A Database must be attached.");
  if (!database->Connected()) throw LogicExceptionImpl(context, "Database must be connected.");
  EngineStatus status;
  GDS::Call().isc_dsql_sql_info(status.Vector(), &handle_, 1, &item, static_cast<short>(result.Size()),
                                result.Buffer());
  if (status.Failed()) throw SQLExceptionImpl(status, context, "isc_dsql_sql_info failed.");
}

int StatementImpl::AffectedRows() {
  ReadLock guard(lock_);
  RB result(1024);
  SqlInfo("Statement::AffectedRows", isc_info_sql_records, result);
  switch (type_) {
    case StatementType::Select: return result.GetValue(isc_info_sql_records, isc_info_req_select_count);
    // Inserted and updated rows are added up for both types, so a statement that inserts 2 rows
    // and updates 3 reports 5. Types without a case give 0, but the engine is asked before that,
    // so an unprepared statement throws instead.
    case StatementType::Insert:
    case StatementType::Update:
      return result.GetValue(isc_info_sql_records, isc_info_req_insert_count) +
             result.GetValue(isc_info_sql_records, isc_info_req_update_count);
    case StatementType::Delete: return result.GetValue(isc_info_sql_records, isc_info_req_delete_count);
    default: return 0;
  }
}

void StatementImpl::Plan(std::string& plan) {
  WriteLock guard(lock_);
  RB result(4096);
  SqlInfo("Statement::Plan", isc_info_sql_get_plan, result);
  result.GetString(isc_info_sql_get_plan, plan);
  // The engine starts the plan with a line break; that one character is taken off, and the breaks
  // between later lines stay.
  if (!plan.empty() && plan.front() == '\n') plan.erase(0, 1);
}

void StatementImpl::Close() {
  WriteLock guard(lock_);
  DoClose();
}

void StatementImpl::DoClose() {
  // Every step runs, so the statement always ends unprepared; the first failure is
  // raised once all of them are done.
  std::exception_ptr failure;
  // The statement gives up its share of the rows. One handed out by GetParams lives on with its
  // holder but has no more effect on this statement.
  parameters_.reset();
  results_.reset();
  // The cursor is closed before the handle is dropped, as closing it needs the handle.
  if (resultSet_) {
    try {
      CursorFree();
    } catch (const ExceptionBase&) {
      failure = std::current_exception();
    }
  }
  resultSet_ = false;
  cursorOpen_ = false;
  type_ = StatementType::NotPrepared;
  if (handle_ != 0) {
    try {
      EngineStatus status;
      GDS::Call().isc_dsql_free_statement(status.Vector(), &handle_, DSQL_drop);
      if (status.Failed())
        throw SQLExceptionImpl(status, "Statement::Close(DSQL_drop)", "isc_dsql_free_statement failed.");
    } catch (const ExceptionBase&) {
      // A failure to drop the handle is kept only if closing the cursor has not failed before it.
      if (!failure) failure = std::current_exception();
    }
    // Cleared even when the drop failed, so that neither the destructor nor the next Prepare tries
    // to free the same handle again.
    handle_ = 0;
  }
  if (failure) std::rethrow_exception(failure);
}

// Closes the cursor with DSQL_close, which keeps the statement prepared for another run, unlike
// the DSQL_drop of DoClose. The flag is cleared before the engine is called, so a failed close is
// not repeated. resultSet_ is left to the caller.
void StatementImpl::CursorFree() {
  if (!cursorOpen_) return;
  cursorOpen_ = false;
  if (handle_ == 0) return;
  EngineStatus status;
  GDS::Call().isc_dsql_free_statement(status.Vector(), &handle_, DSQL_close);
  // The engine closes a transaction's cursors when the transaction ends; closing such a
  // cursor again answers one of these two codes (older engines the first, newer the
  // second), and the cursor is closed as asked.
  if (status.Failed() && status.EngineCode() != isc_dsql_error && status.EngineCode() != isc_dsql_cursor_close_err)
    throw SQLExceptionImpl(status, "StatementImpl::CursorFree(DSQL_close)", "isc_dsql_free_statement failed.");
}

// Holds the text of the last Prepare that passed its first checks, also after Close. The caller
// gets a reference, so the next Prepare changes what it refers to.
const std::string& StatementImpl::Sql() {
  ReadLock guard(lock_);
  return sql_;
}

StatementType StatementImpl::Type() {
  ReadLock guard(lock_);
  return type_;
}

// The result is null when no database is attached or when the attached one no longer exists;
// TransactionPtr does the same for the transaction.
SqlClient::IDatabasePtr StatementImpl::DatabasePtr() {
  ReadLock guard(lock_);
  return database_.lock();
}

SqlClient::ITransactionPtr StatementImpl::TransactionPtr() {
  ReadLock guard(lock_);
  return transaction_.lock();
}

// The cast gives null for a null pointer and for a transaction of another implementation, and
// AttachTransaction refuses both with an exception.
void StatementImpl::SetTransaction(const SqlClient::ITransactionPtr& transaction) {
  AttachTransaction(boost::dynamic_pointer_cast<TransactionImpl>(transaction));
}

void StatementImpl::AttachTransaction(const boost::shared_ptr<TransactionImpl>& transaction) {
  // Declared before the guard, so that the old transaction, should this be its last owner, is
  // destroyed after lock_ has been released.
  boost::shared_ptr<TransactionImpl> current;
  WriteLock guard(lock_);
  if (!transaction) throw LogicExceptionImpl("Statement::AttachTransaction", "Can't attach a 0 ITransaction object.");
  current = transaction_.lock();
  // This call and AttachStatement below are made with lock_ held, so neither may call back into a
  // method of this statement that takes the lock.
  if (current) current->DetachStatement(weak_from_this());
  transaction_ = transaction;
  // The rows keep a transaction of their own and have to follow the change, or they would go on
  // using the old one.
  if (parameters_) parameters_->AttachTransaction(transaction);
  if (results_) results_->AttachTransaction(transaction);
  transaction->AttachStatement(shared_from_this());
}

void StatementImpl::AttachDatabase(const boost::shared_ptr<DatabaseImpl>& database) {
  boost::shared_ptr<DatabaseImpl> current;
  WriteLock guard(lock_);
  if (!database) throw LogicExceptionImpl("Statement::AttachDatabase", "Can't attach a 0 IDatabase object.");
  current = database_.lock();
  if (current) current->DetachStatement(weak_from_this());
  database_ = database;
  // shared_from_this needs a shared pointer that already owns the statement, so this method cannot
  // be called from a constructor.
  database->AttachStatement(shared_from_this());
}

void StatementImpl::DetachDatabase() {
  WriteLock guard(lock_);
  // A database in destruction can no longer be resolved, but its attachment is still
  // open: the engine statement is freed on it all the same.
  const bool attached = database_.owner_before(boost::weak_ptr<DatabaseImpl>()) ||
                        boost::weak_ptr<DatabaseImpl>().owner_before(database_);
  // Comparing owners tells a pointer that was never set from one whose database is being
  // destroyed; lock() would give null for both, and the engine statement of the second would not
  // be freed.
  if (!attached) return;
  DoClose();
  database_.reset();
}

void StatementImpl::DetachTransaction() {
  boost::shared_ptr<TransactionImpl> transaction;
  WriteLock guard(lock_);
  transaction = transaction_.lock();
  if (!transaction) return;
  // The cursor belongs to the transaction and is closed, but the prepared handle is kept, so the
  // statement can run again once another transaction is attached. A failure to close is dropped,
  // for the detaching has to go through.
  try {
    CursorFree();
  } catch (const ExceptionBase&) {
  }
  transaction_.reset();
}

// Parameters and columns.

RowImpl& StatementImpl::ParameterRow(const char* context, const char* noParameters) {
  // The handle is checked first, so an unprepared statement is told apart from one that takes no
  // parameters. The second text varies by caller and is passed as an argument to "%s", so it is
  // not read as a format itself.
  if (handle_ == 0) throw LogicExceptionImpl(context, "No statement has been prepared.");
  if (!parameters_) throw LogicExceptionImpl(context, "%s", noParameters);
  return *parameters_;
}

RowImpl& StatementImpl::ResultRow(const char* context) {
  // results_ is null both before Prepare and for a statement without result columns, so the two
  // cases give the same message. The reference holds only as long as the caller keeps lock_,
  // because DoClose releases the row.
  if (!results_) throw LogicExceptionImpl(context, "The row is not initialized.");
  return *results_;
}

// Common body of the Set methods that take one value: the write lock, the checks of ParameterRow,
// then the row's own Set, which is chosen by the type of the value.
template <class T>
void StatementImpl::SetParameter(const char* context, int index, const T& value) {
  WriteLock guard(lock_);
  ParameterRow(context, "The statement does not take parameters.").Set(index, value);
}

// The result row is reached only under the statement's lock: plain values are read
// without the row's own.
template <class T>
bool StatementImpl::GetPointer(const std::string& name, T* value) {
  if (value == nullptr) throw LogicExceptionImpl("Statement::Get", "Null pointer detected");
  return Get(name, *value);
}

// Takes no lock itself: after the null check it hands over to the Get that takes a reference.
template <class T>
bool StatementImpl::GetPointer(int index, T* value) {
  if (value == nullptr) throw LogicExceptionImpl("Statement::Get", "Null pointer detected");
  return Get(index, *value);
}

void StatementImpl::SetNull(int index) {
  WriteLock guard(lock_);
  ParameterRow("Statement::SetNull", "The statement does not take parameters.").SetNull(index);
}
// The Set methods from here on differ in the type of the value and in the context text, which
// names the overload in the error message.
void StatementImpl::Set(int index, const SqlClient::IArrayPtr& value) {
  SetParameter("Statement::Set[Array]", index, value);
}
void StatementImpl::Set(int index, const SqlClient::IBlobPtr& value) {
  SetParameter("Statement::Set[Blob]", index, value);
}
void StatementImpl::Set(int index, const SqlClient::DBKey& value) {
  SetParameter("Statement::Set[DBKey]", index, value);
}
void StatementImpl::Set(int index, const SqlClient::Time& value) { SetParameter("Statement::Set[Time]", index, value); }
void StatementImpl::Set(int index, const SqlClient::Date& value) { SetParameter("Statement::Set[Date]", index, value); }
void StatementImpl::Set(int index, const SqlClient::Timestamp& value) {
  SetParameter("Statement::Set[Timestamp]", index, value);
}
void StatementImpl::Set(int index, double value) { SetParameter("Statement::Set[double]", index, value); }
void StatementImpl::Set(int index, float value) { SetParameter("Statement::Set[float]", index, value); }
void StatementImpl::Set(int index, std::int64_t value) { SetParameter("Statement::Set[int64_t]", index, value); }
void StatementImpl::Set(int index, std::int32_t value) { SetParameter("Statement::Set[int32_t]", index, value); }
void StatementImpl::Set(int index, std::int16_t value) { SetParameter("Statement::Set[int16_t]", index, value); }
void StatementImpl::Set(int index, const std::string& value) { SetParameter("Statement::Set[string]", index, value); }
void StatementImpl::Set(int index, bool value) { SetParameter("Statement::Set[bool]", index, value); }

void StatementImpl::Set(int index, const char* value) {
  WriteLock guard(lock_);
  ParameterRow("Statement::Set[char*]", "The statement does not take parameters.").Set(index, value);
}

// Bytes and length are two values and do not fit SetParameter, so its steps are written out here.
void StatementImpl::Set(int index, const void* bytes, std::int32_t length) {
  WriteLock guard(lock_);
  ParameterRow("Statement::Set[void*]", "The statement does not take parameters.").Set(index, bytes, length);
}

SqlClient::IRowPtr StatementImpl::GetParams() {
  ReadLock guard(lock_);
  // Called for its checks alone. The pointer itself is returned, so the caller shares the row with
  // the statement, and values set through it take effect at the next run without passing through
  // lock_.
  ParameterRow("Statement::GetParams", "The statement does not take parameters.");
  return parameters_;
}

bool StatementImpl::IsNull(const std::string& name) {
  ReadLock guard(lock_);
  return ResultRow("Statement::IsNull").IsNull(name);
}

bool StatementImpl::IsNull(int index) {
  ReadLock guard(lock_);
  return ResultRow("Statement::IsNull").IsNull(index);
}

bool StatementImpl::Get(const std::string& name, double* value) { return GetPointer(name, value); }
bool StatementImpl::Get(int index, double* value) { return GetPointer(index, value); }
bool StatementImpl::Get(const std::string& name, float* value) { return GetPointer(name, value); }
bool StatementImpl::Get(int index, float* value) { return GetPointer(index, value); }
bool StatementImpl::Get(const std::string& name, std::int64_t* value) { return GetPointer(name, value); }
bool StatementImpl::Get(int index, std::int64_t* value) { return GetPointer(index, value); }
bool StatementImpl::Get(const std::string& name, std::int32_t* value) { return GetPointer(name, value); }
bool StatementImpl::Get(int index, std::int32_t* value) { return GetPointer(index, value); }
bool StatementImpl::Get(const std::string& name, std::int16_t* value) { return GetPointer(name, value); }
bool StatementImpl::Get(int index, std::int16_t* value) { return GetPointer(index, value); }
bool StatementImpl::Get(const std::string& name, bool* value) { return GetPointer(name, value); }
bool StatementImpl::Get(int index, bool* value) { return GetPointer(index, value); }

// The name is turned into a column number first, and the value is then read by number. Both steps
// happen under one lock, so the row cannot be replaced between them.
bool StatementImpl::Get(const std::string& name, char* buffer) {
  ReadLock guard(lock_);
  RowImpl& row = ResultRow("Statement::Get[char*]");
  return row.Get(row.ColumnNum(name), buffer);
}

bool StatementImpl::Get(int index, char* buffer) {
  ReadLock guard(lock_);
  return ResultRow("Statement::Get").Get(index, buffer);
}

bool StatementImpl::Get(const std::string& name, void* bytes, std::int32_t& length) {
  ReadLock guard(lock_);
  return ResultRow("Statement::Get[void*,int]").Get(name, bytes, length);
}

bool StatementImpl::Get(int index, void* bytes, std::int32_t& length) {
  ReadLock guard(lock_);
  return ResultRow("Statement::Get").Get(index, bytes, length);
}

int StatementImpl::ColumnNum(const std::string& name) {
  ReadLock guard(lock_);
  return ResultRow("Statement::ColumnNum").ColumnNum(name);
}

std::string StatementImpl::ColumnName(int index) {
  ReadLock guard(lock_);
  return ResultRow("Statement::Columns").ColumnName(index);
}

std::string StatementImpl::ColumnAlias(int index) {
  ReadLock guard(lock_);
  return ResultRow("Statement::Columns").ColumnAlias(index);
}

std::string StatementImpl::ColumnTable(int index) {
  ReadLock guard(lock_);
  return ResultRow("Statement::Columns").ColumnTable(index);
}

// Checks the handle and the result row separately, so the message tells an unprepared statement
// from one that returns nothing; ResultRow alone would report both alike.
SqlClient::DataType StatementImpl::ColumnType(int index) {
  ReadLock guard(lock_);
  if (handle_ == 0) throw LogicExceptionImpl("Statement::ColumnType", "No statement has been prepared.");
  if (!results_) throw LogicExceptionImpl("Statement::ColumnType", "The statement does not return results.");
  return results_->ColumnType(index);
}

int StatementImpl::ColumnSubtype(int index) {
  ReadLock guard(lock_);
  if (handle_ == 0) throw LogicExceptionImpl("Statement::ColumnSubtype", "No statement has been prepared.");
  if (!results_) throw LogicExceptionImpl("Statement::ColumnSubtype", "The statement does not return results.");
  return results_->ColumnSubtype(index);
}

int StatementImpl::ColumnSize(int index) {
  ReadLock guard(lock_);
  if (handle_ == 0) throw LogicExceptionImpl("Statement::ColumnSize", "No statement has been prepared.");
  return ResultRow("Statement::ColumnSize").ColumnSize(index);
}

int StatementImpl::ColumnScale(int index) {
  ReadLock guard(lock_);
  if (handle_ == 0) throw LogicExceptionImpl("Statement::ColumnScale", "No statement has been prepared.");
  return ResultRow("Statement::ColumnScale").ColumnScale(index);
}

// A statement without result columns has no result row, so this throws for it and does not return
// 0.
int StatementImpl::Columns() {
  ReadLock guard(lock_);
  return ResultRow("Statement::Columns").Columns();
}

// Parameters are held in a row like results, so a parameter's type, subtype, size and scale are
// read as those of a column of the parameter row.
SqlClient::DataType StatementImpl::ParameterType(int index) {
  ReadLock guard(lock_);
  return ParameterRow("Statement::ParameterType", "The statement uses no parameters.").ColumnType(index);
}

int StatementImpl::ParameterSubtype(int index) {
  ReadLock guard(lock_);
  return ParameterRow("Statement::ParameterSubtype", "The statement uses no parameters.").ColumnSubtype(index);
}

int StatementImpl::ParameterSize(int index) {
  ReadLock guard(lock_);
  return ParameterRow("Statement::ParameterSize", "The statement uses no parameters.").ColumnSize(index);
}

int StatementImpl::ParameterScale(int index) {
  ReadLock guard(lock_);
  return ParameterRow("Statement::ParameterScale", "The statement uses no parameters.").ColumnScale(index);
}

// Throws for a statement that takes no parameters; a caller that needs 0 in that case has to
// handle the exception.
int StatementImpl::Parameters() {
  ReadLock guard(lock_);
  return ParameterRow("Statement::Parameters", "The statement uses no parameters.").Columns();
}

}  // namespace sqlclient_internals
