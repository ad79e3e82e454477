/*
 * Manages one engine attachment: creating, attaching, detaching and dropping the database, and
 * asking the engine for information about it. A nonzero handle means attached, and the public
 * calls that change it hold the object lock and then the state lock, in that order. Before the
 * attachment goes, DetachAll rolls back the started transactions and unlinks the blobs, statements
 * and transactions held in the weak lists. The information calls share Query, which fills a result
 * buffer from which single values are then picked.
 */
#include "sqlclient/internals/DatabaseImpl.h"

#include <sys/stat.h>

#include <mutex>

#include "sqlclient/AttachedFiles.h"
#include "sqlclient/internals/BlobImpl.h"
#include "sqlclient/internals/CreateParameters.h"
#include "sqlclient/internals/EngineStatus.h"
#include "sqlclient/internals/Exceptions.h"
#include "sqlclient/internals/GDS.h"
#include "sqlclient/internals/ParameterBlocks.h"
#include "sqlclient/internals/ResultBuffer.h"
#include "sqlclient/internals/StatementImpl.h"
#include "sqlclient/internals/TransactionImpl.h"

namespace sqlclient_internals {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

DatabaseImpl::DatabaseImpl(const std::string& serverName, const std::string& databaseName, const std::string& userName,
                           const std::string& password, const std::string& roleName, const std::string& charSet,
                           const std::string& createParams)
    : serverName_(serverName),
      databaseName_(databaseName),
      userName_(userName),
      password_(password),
      roleName_(roleName),
      charSet_(charSet),
      createParams_(createParams) {}

// A destructor must not let an exception out, so a failed detach is dropped here. No locks are
// taken, since the last owner is already gone.
DatabaseImpl::~DatabaseImpl() {
  try {
    Detached detached;
    DoDisconnect(true, detached);
  } catch (const ExceptionBase&) {
  }
}

// The pointer is used after the guard is released. That works because the settings are const
// strings, so it stays valid as long as the database object lives; the same holds for the getters
// below.
const char* DatabaseImpl::ServerName() {
  ReadLock guard(objectLock_);
  return serverName_.c_str();
}
const char* DatabaseImpl::DatabaseName() {
  ReadLock guard(objectLock_);
  return databaseName_.c_str();
}
const char* DatabaseImpl::Username() {
  ReadLock guard(objectLock_);
  return userName_.c_str();
}
const char* DatabaseImpl::UserPassword() {
  ReadLock guard(objectLock_);
  return password_.c_str();
}
const char* DatabaseImpl::RoleName() {
  ReadLock guard(objectLock_);
  return roleName_.c_str();
}
const char* DatabaseImpl::CharSet() {
  ReadLock guard(objectLock_);
  return charSet_.c_str();
}
const char* DatabaseImpl::CreateParams() {
  ReadLock guard(objectLock_);
  return createParams_.c_str();
}

// Answers 3 until Connect has read the dialect from the database. Create doesn't change it, and a
// disconnect keeps the last value.
int DatabaseImpl::Dialect() { return dialect_; }

bool DatabaseImpl::Connected() {
  ReadLock guard(stateLock_);
  return handle_ != 0;
}

LockedHandle DatabaseImpl::GetLockedHandle() { return LockedHandle(stateLock_, &handle_); }

// Server "host" and name "/data/a.fdb" give "host:/data/a.fdb"; without a server the name stands
// alone and means a local file.
std::string DatabaseImpl::ConnectionString() const {
  return serverName_.empty() ? databaseName_ : serverName_ + ":" + databaseName_;
}

// For use while another error is being reported: it has its own status vector, so the caller's
// status still describes the first failure. The handle is zeroed whatever the engine answers.
void DatabaseImpl::DetachQuietly() {
  EngineStatus ignored;
  GDS::Call().isc_detach_database(ignored.Vector(), &handle_);
  handle_ = 0;
}

// Calling this while attached does nothing. Once the engine has attached, every later failure has
// to detach again before it raises, or the object would count as connected.
void DatabaseImpl::Connect() {
  WriteLock objectGuard(objectLock_);
  WriteLock stateGuard(stateLock_);
  if (handle_ != 0) return;
  if (databaseName_.empty()) throw LogicExceptionImpl("Database::Connect", "Unspecified database name.");

  DPB dpb;
  // The user name alone decides how to log in. Without one, the password is ignored and trusted
  // authentication is requested.
  if (!userName_.empty()) {
    dpb.Insert(isc_dpb_user_name, userName_);
    dpb.Insert(isc_dpb_password, password_);
  } else {
    // A parameter block entry is a tag, a length and the data: here one data byte with the value
    // 1.
    const char trusted[] = {isc_dpb_trusted_auth, 1, 1};
    dpb.InsertBytes(trusted, sizeof trusted);
  }
  if (!roleName_.empty()) dpb.Insert(isc_dpb_sql_role_name, roleName_);
  if (!charSet_.empty()) dpb.Insert(isc_dpb_lc_ctype, charSet_);

  const GDS& gds = GDS::Call();
  const std::string connection = ConnectionString();
  EngineStatus status;
  gds.isc_attach_database(status.Vector(), 0, connection.c_str(), &handle_, static_cast<short>(dpb.Size()), dpb.Data());
  if (status.Failed()) {
    // The handle doubles as the connected flag, so it must be zero after a failed attach.
    handle_ = 0;
    throw SQLExceptionImpl(status, "Database::Connect", "isc_attach_database failed");
  }

  RB result(100);
  const char items[] = {isc_info_ods_version, isc_info_db_sql_dialect, isc_info_end};
  // The same status object serves the second call, so the outcome of the attach is cleared first.
  status.Reset();
  gds.isc_database_info(status.Vector(), &handle_, sizeof items, items, static_cast<short>(result.Size()),
                        result.Buffer());
  if (status.Failed()) {
    DetachQuietly();
    throw SQLExceptionImpl(status, "Database::Connect", "isc_database_info failed");
  }
  // Both checks need a live attachment, so they can only run after attaching. ODS 9 is refused and
  // 10 accepted; of the dialects, 2 is refused like any other value but 1 and 3.
  try {
    const int ods = result.GetValue(isc_info_ods_version);
    if (ods <= 9)
      throw LogicExceptionImpl("Database::Connect",
                               "Unsupported Server : wrong ODS version (%d), at least '10' required.", ods);
    dialect_ = result.GetValue(isc_info_db_sql_dialect);
    if (dialect_ != 1 && dialect_ != 3) throw LogicExceptionImpl("Database::Connect", "Dialect 1 or 3 required");
  } catch (const ExceptionBase&) {
    DetachQuietly();
    throw;
  }
  // Registered only once nothing can fail any more; DoDisconnect and Drop take the entry out
  // again.
  RegisterAttachedFile(databaseName_);
}

// Makes the database and closes it again, so a caller has to call Connect before using it. Unlike
// Connect, it raises when already attached.
void DatabaseImpl::Create(int dialect) {
  WriteLock objectGuard(objectLock_);
  WriteLock stateGuard(stateLock_);
  if (handle_ != 0) throw LogicExceptionImpl("Database::Create", "Database is already connected.");
  if (databaseName_.empty()) throw LogicExceptionImpl("Database::Create", "Unspecified database name.");
  if (dialect != 1 && dialect != 3)
    throw LogicExceptionImpl("Database::Create", "Only dialects 1 and 3 are supported.");
  // The parameters go into the statement as they are, since clauses can't be quoted, so this check
  // must come before the text is built.
  if (!createParams_.empty() && !AreCreateParametersAllowed(createParams_))
    throw LogicExceptionImpl("Database::Create", "Unsupported create parameters.");

  // With no server, name "/data/a.fdb" and user "u", this builds CREATE DATABASE '/data/a.fdb'
  // USER 'u'. The USER and PASSWORD parts are left out when their settings are empty.
  std::string sql = "CREATE DATABASE " + SqlStringLiteral(ConnectionString());
  if (!userName_.empty()) sql += " USER " + SqlStringLiteral(userName_);
  if (!password_.empty()) sql += " PASSWORD " + SqlStringLiteral(password_);
  if (!createParams_.empty()) sql += " " + createParams_;

  EngineStatus status;
  // There is no transaction yet in a database that doesn't exist; the engine takes a zero handle
  // for this statement and fills in the attachment handle.
  isc_tr_handle transaction = 0;
  GDS::Call().isc_dsql_execute_immediate(status.Vector(), &handle_, &transaction, 0, sql.c_str(),
                                         static_cast<unsigned short>(dialect), nullptr);
  if (status.Failed()) {
    handle_ = 0;
    throw SQLExceptionImpl(status, "Database::Create", "isc_dsql_execute_immediate failed");
  }
  // A database file is its user's alone; the engine makes it group-readable.
  if (serverName_.empty()) ::chmod(databaseName_.c_str(), 0600);
  // DoDisconnect below unregisters the file, so it is registered first to keep the two calls
  // paired.
  RegisterAttachedFile(databaseName_);
  Detached none;
  DoDisconnect(false, none);
}

// Cuts all linked objects loose but keeps the attachment: Connected still answers true, and new
// transactions can be linked afterwards.
void DatabaseImpl::Inactivate() {
  Detached detached;
  WriteLock objectGuard(objectLock_);
  DetachAll(false, detached);
}

// Does nothing when there is no attachment.
void DatabaseImpl::Disconnect() {
  Detached detached;
  WriteLock objectGuard(objectLock_);
  WriteLock stateGuard(stateLock_);
  DoDisconnect(false, detached);
}

// In contrast to Disconnect, this raises without an attachment, as there would be nothing to drop.
void DatabaseImpl::Drop() {
  Detached detached;
  WriteLock objectGuard(objectLock_);
  if (handle_ == 0) throw LogicExceptionImpl("Database::Drop", "Database must be connected.");
  DetachAll(false, detached);
  WriteLock stateGuard(stateLock_);
  EngineStatus status;
  GDS::Call().isc_drop_database(status.Vector(), &handle_);
  // A refused drop leaves the handle in place, so the database stays attached and registered. The
  // linked objects have been cut loose by then and don't come back.
  if (status.Failed()) throw SQLExceptionImpl(status, "Database::Drop", "isc_drop_database failed");
  handle_ = 0;
  UnregisterAttachedFile(databaseName_);
}

// The caller provides the locking. The linked objects are released first, while the handle they
// depend on is still valid.
void DatabaseImpl::DoDisconnect(bool destructor, Detached& detached) {
  if (handle_ == 0) return;
  DetachAll(destructor, detached);
  EngineStatus status;
  GDS::Call().isc_detach_database(status.Vector(), &handle_);
  // Zeroed and unregistered before the status is looked at, so the object counts as disconnected
  // even when the detach raises.
  handle_ = 0;
  UnregisterAttachedFile(databaseName_);
  if (status.Failed()) throw SQLExceptionImpl(status, "Database::Disconnect", "isc_detach_database failed");
}

// Each object gets its own try block, so one that fails can't keep the others linked. Failures are
// dropped, because the detach has to go on regardless.
void DatabaseImpl::DetachAll(bool destructor, Detached& detached) {
  if (handle_ == 0) return;
  // Live hands out shared references, which keep the objects alive through the loops below and
  // until the caller's holder is destroyed.
  detached.transactions = transactions_.Live();
  detached.statements = statements_.Live();
  detached.blobs = blobs_.Live();
  // Rollback comes first, while the blobs, the statements and the database itself are still linked
  // to the transactions.
  for (const auto& transaction : detached.transactions) {
    try {
      if (transaction->Started()) transaction->Rollback();
    } catch (const ExceptionBase&) {
    }
  }
  for (const auto& blob : detached.blobs) {
    try {
      blob->ForgetDatabase();
    } catch (const ExceptionBase&) {
    }
  }
  // The list is emptied in one go here. An object that tried to leave by itself through DetachBlob
  // would wait for the object lock, which the public callers already hold exclusively and which
  // isn't recursive.
  blobs_.Clear();
  for (const auto& statement : detached.statements) {
    try {
      statement->DetachDatabase();
    } catch (const ExceptionBase&) {
    }
  }
  statements_.Clear();
  // Within its destructor no shared reference to this database can be made: the
  // transactions then drop their dead entries, this one's among them.
  boost::weak_ptr<DatabaseImpl> self;
  if (!destructor) self = weak_from_this();
  for (const auto& transaction : detached.transactions) {
    try {
      transaction->ForgetDatabase(self);
    } catch (const ExceptionBase&) {
    }
  }
  transactions_.Clear();
}

// The null check stands before the lock, and the list keeps only a weak reference: linking a
// transaction doesn't prolong its life.
void DatabaseImpl::AttachTransaction(const boost::shared_ptr<TransactionImpl>& transaction) {
  if (!transaction) throw LogicExceptionImpl("Database::AttachTransaction", "Transaction object is null.");
  WriteLock guard(objectLock_);
  transactions_.Add(transaction);
}

// Takes a weak reference because an object leaves the list from its destructor, where no shared
// reference to it can be made any more. The same goes for statements and blobs.
void DatabaseImpl::DetachTransaction(const boost::weak_ptr<TransactionImpl>& transaction) {
  WriteLock guard(objectLock_);
  transactions_.Remove(transaction);
}

void DatabaseImpl::AttachStatement(const boost::shared_ptr<StatementImpl>& statement) {
  if (!statement) throw LogicExceptionImpl("Database::AttachStatement", "Can't attach a null Statement object.");
  WriteLock guard(objectLock_);
  statements_.Add(statement);
}

void DatabaseImpl::DetachStatement(const boost::weak_ptr<StatementImpl>& statement) {
  WriteLock guard(objectLock_);
  statements_.Remove(statement);
}

void DatabaseImpl::AttachBlob(const boost::shared_ptr<BlobImpl>& blob) {
  if (!blob) throw LogicExceptionImpl("Database::AttachBlob", "Can't attach a null Blob object.");
  WriteLock guard(objectLock_);
  blobs_.Add(blob);
}

void DatabaseImpl::DetachBlob(const boost::weak_ptr<BlobImpl>& blob) {
  WriteLock guard(objectLock_);
  blobs_.Remove(blob);
}

std::size_t DatabaseImpl::TransactionCount() {
  ReadLock guard(objectLock_);
  return transactions_.Size();
}

std::size_t DatabaseImpl::StatementCount() {
  ReadLock guard(objectLock_);
  return statements_.Size();
}

std::size_t DatabaseImpl::BlobCount() {
  ReadLock guard(objectLock_);
  return blobs_.Size();
}

// The item list has to end with isc_info_end. The context names the public call, so an error
// points to what the user called and not to this helper.
void DatabaseImpl::Query(const char* context, const std::vector<char>& items, RB& result) {
  if (handle_ == 0) throw LogicExceptionImpl(context, "Database is not connected.");
  EngineStatus status;
  // The sizes travel as signed shorts, so a result buffer must stay at or below 32767 bytes; the
  // largest one used here has 8000.
  GDS::Call().isc_database_info(status.Vector(), &handle_, static_cast<short>(items.size()), items.data(),
                                static_cast<short>(result.Size()), result.Buffer());
  if (status.Failed()) throw SQLExceptionImpl(status, context, "isc_database_info failed");
}

// All items are requested whatever the caller wants, and null outputs are simply skipped.
void DatabaseImpl::Info(int* odsMajor, int* odsMinor, int* pageSize, int* pages, int* buffers, int* sweepInterval,
                        bool* forcedWrites, bool* reserveSpace, bool* readOnly) {
  ReadLock guard(objectLock_);
  RB result(256);
  Query(
      "Database::Info",
      {isc_info_ods_version, isc_info_ods_minor_version, isc_info_page_size, isc_info_allocation, isc_info_num_buffers,
       isc_info_sweep_interval, isc_info_forced_writes, isc_info_no_reserve, isc_info_db_read_only, isc_info_end},
      result);
  if (odsMajor != nullptr) *odsMajor = result.GetValue(isc_info_ods_version);
  if (odsMinor != nullptr) *odsMinor = result.GetValue(isc_info_ods_minor_version);
  if (pageSize != nullptr) *pageSize = result.GetValue(isc_info_page_size);
  if (pages != nullptr) *pages = result.GetValue(isc_info_allocation);
  if (buffers != nullptr) *buffers = result.GetValue(isc_info_num_buffers);
  if (sweepInterval != nullptr) *sweepInterval = result.GetValue(isc_info_sweep_interval);
  if (forcedWrites != nullptr) *forcedWrites = result.GetValue(isc_info_forced_writes) == 1;
  // The engine reports the opposite, that no space is reserved, so an answer of 1 becomes false.
  if (reserveSpace != nullptr) *reserveSpace = result.GetValue(isc_info_no_reserve) != 1;
  if (readOnly != nullptr) *readOnly = result.GetValue(isc_info_db_read_only) == 1;
}

void DatabaseImpl::TransactionInfo(int* oldest, int* oldestActive, int* oldestSnapshot, int* next) {
  RB result(256);
  Query("Database::TransactionInfo",
        {isc_info_oldest_transaction, isc_info_oldest_active, isc_info_oldest_snapshot, isc_info_next_transaction,
         isc_info_end},
        result);
  if (oldest != nullptr) *oldest = result.GetValue(isc_info_oldest_transaction);
  if (oldestActive != nullptr) *oldestActive = result.GetValue(isc_info_oldest_active);
  if (oldestSnapshot != nullptr) *oldestSnapshot = result.GetValue(isc_info_oldest_snapshot);
  if (next != nullptr) *next = result.GetValue(isc_info_next_transaction);
}

void DatabaseImpl::Statistics(int* fetches, int* marks, int* reads, int* writes, int* currentMemory) {
  ReadLock guard(objectLock_);
  RB result(256);
  Query("Database::Statistics",
        {isc_info_fetches, isc_info_marks, isc_info_reads, isc_info_writes, isc_info_current_memory, isc_info_end},
        result);
  if (fetches != nullptr) *fetches = result.GetValue(isc_info_fetches);
  if (marks != nullptr) *marks = result.GetValue(isc_info_marks);
  if (reads != nullptr) *reads = result.GetValue(isc_info_reads);
  if (writes != nullptr) *writes = result.GetValue(isc_info_writes);
  if (currentMemory != nullptr) *currentMemory = result.GetValue(isc_info_current_memory);
}

// The engine answers a count item with one entry per table instead of a single number. That is why
// the buffer is larger than for Statistics and the values are read with GetCountValue.
void DatabaseImpl::Counts(int* inserts, int* updates, int* deletes, int* indexedReads, int* sequentialReads) {
  ReadLock guard(objectLock_);
  RB result(1024);
  Query("Database::Counts",
        {isc_info_insert_count, isc_info_update_count, isc_info_delete_count, isc_info_read_idx_count,
         isc_info_read_seq_count, isc_info_end},
        result);
  if (inserts != nullptr) *inserts = result.GetCountValue(isc_info_insert_count);
  if (updates != nullptr) *updates = result.GetCountValue(isc_info_update_count);
  if (deletes != nullptr) *deletes = result.GetCountValue(isc_info_delete_count);
  if (indexedReads != nullptr) *indexedReads = result.GetCountValue(isc_info_read_idx_count);
  if (sequentialReads != nullptr) *sequentialReads = result.GetCountValue(isc_info_read_seq_count);
}

void DatabaseImpl::DetailedCounts(std::map<int, SqlClient::TableChangeCounts>& counts) {
  RB result(1024);
  Query("Database::DetailedCounts", {isc_info_insert_count, isc_info_update_count, isc_info_delete_count, isc_info_end},
        result);
  // The three kinds of change go into the same map one after another. The map isn't emptied here,
  // so a caller that reuses one decides what it holds beforehand.
  result.GetDetailedCounts(isc_info_insert_count, counts);
  result.GetDetailedCounts(isc_info_update_count, counts);
  result.GetDetailedCounts(isc_info_delete_count, counts);
}

// The output is assigned only after the query has succeeded; when it raises, the caller's list is
// unchanged.
void DatabaseImpl::Users(std::vector<std::string>& users) {
  ReadLock guard(objectLock_);
  RB result(8000);
  Query("Database::Users", {isc_info_user_names, isc_info_end}, result);
  users = ParseUserNames(result.Buffer(), result.Size());
}

// An entry is the item byte, two length bytes that are skipped, one byte with the name's length,
// and the name. For "SYSDBA" the length 6 stands at offset 3, the letters at 4 to 9, and the next
// entry starts at 10.
std::vector<std::string> ParseUserNames(const char* buffer, int size) {
  std::vector<std::string> names;
  int position = 0;
  // Four bytes must be left before the length byte at offset 3 may be read.
  while (position + 4 <= size && static_cast<unsigned char>(buffer[position]) == isc_info_user_names) {
    // Read as unsigned, since a length above 127 would otherwise turn negative and move the walk
    // backwards.
    const int length = static_cast<unsigned char>(buffer[position + 3]);
    // A name cut off by the end of the buffer is left out whole, and the names before it are kept.
    if (position + 4 + length > size) break;
    if (length > 0) names.emplace_back(buffer + position + 4, static_cast<std::size_t>(length));
    // An empty name adds nothing to the list but still moves the walk on by 4, so the loop always
    // ends.
    position += length + 4;
  }
  return names;
}

}  // namespace sqlclient_internals
