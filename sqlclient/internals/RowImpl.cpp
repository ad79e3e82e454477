/*
 * Builds and copies the memory behind a statement's values and gives access to it by column.
 * RowFactory sizes the descriptor and links the row to its database and transaction; once the
 * descriptor has been filled with column types, AllocVariables gives the described columns their
 * storage, and only then can values move in or out. Setters take lock_ exclusively, pass the value
 * with a ValueKind to SetValue and then mark the column as updated; readers share the lock and go
 * through GetValue, where a null pointer means SQL null. Helpers such as Variable, Free and
 * ColumnNumOwned take no lock and rely on the caller.
 */
#include "sqlclient/internals/RowImpl.h"

#include <boost/make_shared.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "sqlclient/internals/BlobImpl.h"
#include "sqlclient/internals/DatabaseImpl.h"
#include "sqlclient/internals/Exceptions.h"
#include "sqlclient/internals/TransactionImpl.h"

namespace sqlclient_internals {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;
using SqlClient::DataType;

namespace {

// Gives boost::make_shared public constructors to call, since those of RowImpl are protected. It
// adds no state, so a row made here is used purely as a RowImpl.
class RowCreator : public RowImpl {
 public:
  explicit RowCreator(int dialect) : RowImpl(dialect) {}
  explicit RowCreator(const RowImpl& source) : RowImpl(source) {}
};

// The buffer size of a column, or 0 for a type the row does not know.
int bufferSize(const XSQLVAR& var) {
  // sqllen is a signed short in the descriptor, so it is read as unsigned: a stored -1 means 65535
  // here, not a negative size.
  const int length = static_cast<unsigned short>(var.sqllen);
  // The low bit of sqltype only says whether the column is nullable. Masking it lets one case
  // serve both forms of a type.
  switch (var.sqltype & ~1) {
    case SQL_TEXT: return length + 1;
    // Two bytes of length prefix, the text, and one spare byte: a VARCHAR of 10 bytes gets 13.
    // SQL_TEXT has no prefix, so a CHAR of 10 bytes gets 11.
    case SQL_VARYING: return length + 3;
    case SQL_SHORT: return 2;
    case SQL_LONG:
    case SQL_FLOAT:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME: return 4;
    case SQL_INT64:
    case SQL_DOUBLE:
    case SQL_TIMESTAMP:
    case SQL_BLOB:
    case SQL_ARRAY: return 8;
    case SQL_BOOLEAN: return 1;
    default: return 0;
  }
}

// The descriptor's name fields are 32-byte arrays with a separate length and no promised
// terminator, so the length is clamped to 0..32 before the text is read.
std::string fieldName(const char* text, short length) {
  return std::string(text, static_cast<std::size_t>(length < 0 ? 0 : length > 32 ? 32 : length));
}

}  // namespace

boost::shared_ptr<RowImpl> RowFactory(int dialect, int columns, const boost::shared_ptr<DatabaseImpl>& database,
                                      const boost::shared_ptr<TransactionImpl>& transaction) {
  // Resize comes before the attach because it calls Free, which resets both links; in the other
  // order the new row would have no database or transaction. The attach needs no lock here, as no
  // other thread can reach the row yet.
  auto row = boost::make_shared<RowCreator>(dialect);
  row->Resize(columns);
  row->AttachDatabaseAndTransaction(database, transaction);
  return row;
}

// The descriptor comes from calloc or malloc, because its length depends on the column count, so
// it must go back through free and not delete.
void RowImpl::DescriptorFree::operator()(XSQLDA* descriptor) const noexcept { std::free(descriptor); }

RowImpl::RowImpl(int dialect) : dialect_(dialect) {}

// The copy gets a fresh lock_ of its own, and Ctor reads the source without locking it. Whoever
// copies a row that is in use must hold the source's lock, as Clone does.
RowImpl::RowImpl(const RowImpl& source) : TypedGetters(), dialect_(source.dialect_) { Ctor(source); }

RowImpl::~RowImpl() { Free(); }

// Takes no lock: Resize calls it while already holding lock_ exclusively, and a shared_mutex must
// not be locked twice by one thread. The buffers and the descriptor pointing into them must go
// together, or sqldata and sqlind would dangle.
void RowImpl::Free() {
  buffers_.clear();
  indicators_.clear();
  descriptor_.reset();
  updated_.clear();
  database_.reset();
  transaction_.reset();
}

// Old values, flags and links are dropped first. Any XSQLDA pointer obtained earlier from
// Descriptor is invalid afterwards.
void RowImpl::Resize(int columns) {
  WriteLock guard(lock_);
  Free();
  // XSQLDA already contains one XSQLVAR, so the length is computed for at least one column; a row
  // of 0 columns still gets a complete structure.
  const std::size_t length = XSQLDA_LENGTH(columns < 1 ? 1 : columns);
  // calloc leaves sqld at 0, so until the descriptor is described the row reports no columns and
  // Variable rejects every index.
  descriptor_.reset(static_cast<XSQLDA*>(std::calloc(1, length)));
  if (!descriptor_) throw std::bad_alloc();
  descriptor_->version = SQLDA_VERSION1;
  // sqln is the number of entries there is room for, while sqld is the number in use. The vectors
  // below are sized by sqln, so sqld must not exceed it when the columns are walked.
  descriptor_->sqln = static_cast<short>(columns);
  buffers_.resize(static_cast<std::size_t>(columns));
  indicators_.resize(static_cast<std::size_t>(columns));
  updated_.assign(static_cast<std::size_t>(columns), false);
}

// Must run after the column types are in the descriptor, since sizes come from sqltype and sqllen.
// Running it again replaces the buffers and so discards the values held in them. An unknown type
// throws partway, leaving earlier columns with their new buffers.
void RowImpl::AllocVariables() {
  WriteLock guard(lock_);
  if (!descriptor_) throw LogicExceptionImpl("Row::AllocVariables", "The row is not initialized.");
  for (int i = 0; i < descriptor_->sqld; ++i) {
    XSQLVAR& var = descriptor_->sqlvar[i];
    const int size = bufferSize(var);
    if (size == 0) throw LogicExceptionImpl("RowImpl::AllocVariables", "Found an unknown sqltype !");
    // make_unique zeroes the array, so numeric columns start at 0 and the spare byte after a text
    // is a terminator.
    auto buffer = std::make_unique<char[]>(static_cast<std::size_t>(size));
    const int length = static_cast<unsigned short>(var.sqllen);
    if ((var.sqltype & ~1) == SQL_TEXT) std::memset(buffer.get(), ' ', static_cast<std::size_t>(length));
    // The padding starts after the two-byte length prefix, which stays 0, so the column reads as
    // an empty string despite the blanks behind it.
    if ((var.sqltype & ~1) == SQL_VARYING) std::memset(buffer.get() + 2, ' ', static_cast<std::size_t>(length));
    // The descriptor borrows the raw address while buffers_ keeps ownership. Moving the unique_ptr
    // does not move the array, so the address stays valid.
    var.sqldata = buffer.get();
    buffers_[static_cast<std::size_t>(i)] = std::move(buffer);
    if ((var.sqltype & 1) != 0) {
      indicators_[static_cast<std::size_t>(i)] = std::make_unique<short>(-1);
      var.sqlind = indicators_[static_cast<std::size_t>(i)].get();
    } else {
      // A column that is not nullable has no indicator; SetNull and IsNull both test for this null
      // pointer.
      var.sqlind = nullptr;
    }
  }
}

// Makes a deep copy: the descriptor is duplicated byte for byte, then its pointers are replaced by
// the copy's own buffers. A source without a descriptor gives an empty row.
void RowImpl::Ctor(const RowImpl& source) {
  Free();
  if (!source.descriptor_) return;
  const int allocated = source.descriptor_->sqln;
  const std::size_t length = XSQLDA_LENGTH(allocated < 1 ? 1 : allocated);
  descriptor_.reset(static_cast<XSQLDA*>(std::malloc(length)));
  if (!descriptor_) throw std::bad_alloc();
  std::memcpy(descriptor_.get(), source.descriptor_.get(), length);
  buffers_.resize(static_cast<std::size_t>(allocated));
  indicators_.resize(static_cast<std::size_t>(allocated));
  // The flags are not copied: the new row holds the source's values, yet its columns count as not
  // updated until they are set again.
  updated_.assign(static_cast<std::size_t>(allocated), false);
  // memcpy also copied the source's addresses. They are cleared for all allocated entries, not
  // just the described ones, so that no entry of the copy points into memory the source owns.
  for (int i = 0; i < descriptor_->sqln; ++i) {
    descriptor_->sqlvar[i].sqldata = nullptr;
    descriptor_->sqlvar[i].sqlind = nullptr;
  }
  for (int i = 0; i < descriptor_->sqld; ++i) {
    XSQLVAR& var = descriptor_->sqlvar[i];
    const XSQLVAR& from = source.descriptor_->sqlvar[i];
    const int size = bufferSize(var);
    if (size == 0) throw LogicExceptionImpl("RowImpl::Ctor", "Found an unknown sqltype !");
    // A described source whose variables were not yet allocated has no data to copy; such a column
    // keeps its null pointer in the copy.
    if (from.sqldata != nullptr) {
      auto buffer = std::make_unique<char[]>(static_cast<std::size_t>(size));
      std::memcpy(buffer.get(), from.sqldata, static_cast<std::size_t>(size));
      var.sqldata = buffer.get();
      buffers_[static_cast<std::size_t>(i)] = std::move(buffer);
    }
    if ((var.sqltype & 1) != 0 && from.sqlind != nullptr) {
      indicators_[static_cast<std::size_t>(i)] = std::make_unique<short>(*from.sqlind);
      var.sqlind = indicators_[static_cast<std::size_t>(i)].get();
    }
  }
  dialect_ = source.dialect_;
  database_ = source.database_;
  transaction_ = source.transaction_;
}

// Takes no lock, unlike AttachTransaction, so it belongs to the time before the row is shared. The
// links are weak and do not keep the database or transaction alive.
void RowImpl::AttachDatabaseAndTransaction(const boost::shared_ptr<DatabaseImpl>& database,
                                           const boost::shared_ptr<TransactionImpl>& transaction) {
  database_ = database;
  transaction_ = transaction;
}

void RowImpl::AttachTransaction(const boost::shared_ptr<TransactionImpl>& transaction) {
  if (!transaction) throw LogicExceptionImpl("Row::AttachTransaction", "Can't attach a 0 ITransaction object.");
  WriteLock guard(lock_);
  transaction_ = transaction;
}

// A column set to null counts as set, because SetNull raises the flag too. A row without a
// descriptor has nothing to set and gives false.
bool RowImpl::HasUnsetColumns() {
  ReadLock guard(lock_);
  if (!descriptor_) return false;
  for (int i = 0; i < descriptor_->sqld; ++i)
    if (!updated_[static_cast<std::size_t>(i)]) return true;
  return false;
}

XSQLDA* RowImpl::Descriptor() noexcept { return descriptor_.get(); }

int RowImpl::AllocatedColumns() {
  ReadLock guard(lock_);
  return descriptor_ ? descriptor_->sqln : 0;
}

void RowImpl::CheckInitialized(const char* context) const {
  if (!descriptor_) throw LogicExceptionImpl(context, "The row is not initialized.");
}

// Turns a 1-based column number into its entry: with sqld 3, columns 1 to 3 map to entries 0 to 2,
// and 0 or 4 throws. The caller must hold the lock for as long as it uses the reference.
XSQLVAR& RowImpl::Variable(const char* context, int column) {
  CheckInitialized(context);
  if (column < 1 || column > descriptor_->sqld) throw LogicExceptionImpl(context, "Variable index out of range.");
  return descriptor_->sqlvar[column - 1];
}

template <class T>
void RowImpl::SetLocked(const char* context, int column, ValueKind kind, const T& value) {
  WriteLock guard(lock_);
  CheckInitialized(context);
  // The flag is raised only after SetValue returns, so a conversion that throws does not mark the
  // column as updated. The length argument is 0 here; the byte overloads are the ones that pass a
  // real length.
  SetValue(column, kind, &value, 0);
  updated_[static_cast<std::size_t>(column - 1)] = true;
}

template <class T>
bool RowImpl::GetLocked(int column, ValueKind kind, T& value) {
  ReadLock guard(lock_);
  CheckInitialized("Row::Get");
  // The result answers "is it null?", so true means that no value was delivered.
  return GetValue(column, kind, &value) == nullptr;
}

void RowImpl::SetNull(int column) {
  WriteLock guard(lock_);
  XSQLVAR& var = Variable("Row::SetNull", column);
  // Both conditions matter: the type must allow null, and AllocVariables must already have created
  // the indicator that is written below.
  if ((var.sqltype & 1) == 0 || var.sqlind == nullptr)
    throw LogicExceptionImpl("Row::SetNull", "This column can't be null.");
  *var.sqlind = -1;
  updated_[static_cast<std::size_t>(column - 1)] = true;
}

void RowImpl::Set(int column, const SqlClient::IArrayPtr& value) {
  constexpr const char* context = "Row::Set[Array]";
  if (!value) throw LogicExceptionImpl(context, "The array param is empty.");
  auto array = boost::dynamic_pointer_cast<ArrayImpl>(value);
  WriteLock guard(lock_);
  CheckInitialized(context);
  // The check applies only when both sides have a live database, so an array without one is
  // accepted. The transaction check below works the same way.
  if (auto database = database_.lock(); database && value->DatabasePtr() && value->DatabasePtr() != database)
    throw LogicExceptionImpl(context, "IArray and Row attached to different databases");
  if (auto transaction = transaction_.lock();
      transaction && value->TransactionPtr() && value->TransactionPtr() != transaction)
    throw LogicExceptionImpl(context, "IArray and Row attached to different transactions");
  if (!array) throw LogicExceptionImpl(context, "The array param is empty.");
  SetValue(column, ValueKind::Array, array.get(), 0);
  updated_[static_cast<std::size_t>(column - 1)] = true;
}

void RowImpl::Set(int column, const SqlClient::IBlobPtr& value) {
  constexpr const char* context = "Row::Set[Blob]";
  if (!value) throw LogicExceptionImpl(context, "The blob param is empty.");
  auto blob = boost::dynamic_pointer_cast<BlobImpl>(value);
  if (!blob) throw LogicExceptionImpl(context, "The blob param is empty.");
  // Declared before the guard so that they are destroyed after it. If one of them turns out to be
  // the last reference, the database or transaction is torn down once lock_ has been released.
  boost::shared_ptr<DatabaseImpl> database;
  boost::shared_ptr<TransactionImpl> transaction;
  WriteLock guard(lock_);
  CheckInitialized(context);
  database = database_.lock();
  // Stricter than for arrays: when the row's database is alive, a blob with no database is refused
  // as well. If the row's link is empty or expired, the check is skipped.
  if (database && value->DatabasePtr() != database)
    throw LogicExceptionImpl(context, "IBlob and Row attached to different databases");
  transaction = transaction_.lock();
  if (transaction && value->TransactionPtr() != transaction)
    throw LogicExceptionImpl(context, "IBlob and Row attached to different transactions");
  SetValue(column, ValueKind::Blob, blob.get(), 0);
  updated_[static_cast<std::size_t>(column - 1)] = true;
}

void RowImpl::Set(int column, const SqlClient::DBKey& value) {
  SetLocked("Row::Set[DBKey]", column, ValueKind::DBKey, value);
}

void RowImpl::Set(int column, const SqlClient::Time& value) {
  WriteLock guard(lock_);
  CheckInitialized("Row::Set[Time]");
  // Dialect 1 has no separate TIME type, so the value is refused before any conversion is tried.
  if (dialect_ == 1) throw LogicExceptionImpl("Row::Set[Time]", "Requires use of a dialect 3 database.");
  SetValue(column, ValueKind::Time, &value, 0);
  updated_[static_cast<std::size_t>(column - 1)] = true;
}

void RowImpl::Set(int column, const SqlClient::Date& value) {
  // In dialect 1 a date is stored as a timestamp, so the value is wrapped in one and sent as that
  // kind. GetOther for Date does the reverse.
  if (dialect_ == 1) {
    SqlClient::Timestamp stamp;
    stamp.SetDate(value.GetDate());
    SetLocked("Row::Set[Date]", column, ValueKind::Timestamp, stamp);
  } else {
    SetLocked("Row::Set[Date]", column, ValueKind::Date, value);
  }
}

void RowImpl::Set(int column, const SqlClient::Timestamp& value) {
  SetLocked("Row::Set[Timestamp]", column, ValueKind::Timestamp, value);
}
void RowImpl::Set(int column, double value) { SetLocked("Row::Set[double]", column, ValueKind::Double, value); }
void RowImpl::Set(int column, float value) { SetLocked("Row::Set[float]", column, ValueKind::Float, value); }
void RowImpl::Set(int column, std::int64_t value) { SetLocked("Row::Set[int64_t]", column, ValueKind::Int64, value); }
void RowImpl::Set(int column, std::int32_t value) { SetLocked("Row::Set[int32_t]", column, ValueKind::Int32, value); }
void RowImpl::Set(int column, std::int16_t value) { SetLocked("Row::Set[int16_t]", column, ValueKind::Int16, value); }
void RowImpl::Set(int column, const std::string& value) {
  SetLocked("Row::Set[string]", column, ValueKind::String, value);
}
void RowImpl::Set(int column, bool value) { SetLocked("Row::Set[bool]", column, ValueKind::Bool, value); }

// Without this overload a string literal would pick the bool setter, as pointer to bool is a
// standard conversion and is preferred over building a std::string. The text ends at the first
// zero byte; use the string or void* overload for data that contains zeros.
void RowImpl::Set(int column, const char* value) {
  constexpr const char* context = "Row::Set[char*]";
  WriteLock guard(lock_);
  CheckInitialized(context);
  if (value == nullptr) throw LogicExceptionImpl(context, "null char* pointer detected.");
  SetValue(column, ValueKind::Bytes, value, static_cast<std::int64_t>(std::strlen(value)));
  updated_[static_cast<std::size_t>(column - 1)] = true;
}

void RowImpl::Set(int column, const void* bytes, std::int32_t length) {
  constexpr const char* context = "Row::Set[void*]";
  WriteLock guard(lock_);
  CheckInitialized(context);
  if (bytes == nullptr) throw LogicExceptionImpl(context, "null char* pointer detected.");
  // A length of 0 is allowed and passes an empty value, which is different from null; the pointer
  // must still not be null.
  if (length < 0) throw LogicExceptionImpl(context, "Length must be >= 0");
  SetValue(column, ValueKind::Bytes, bytes, length);
  updated_[static_cast<std::size_t>(column - 1)] = true;
}

// ColumnNum releases the shared lock before IsNull(int) takes it again. Holding it across both
// calls would lock the same shared_mutex twice in one thread.
bool RowImpl::IsNull(const std::string& name) { return IsNull(ColumnNum(name)); }

bool RowImpl::IsNull(int column) {
  ReadLock guard(lock_);
  const XSQLVAR& var = Variable("Row::IsNull", column);
  // Any nonzero indicator counts as null, not just the -1 that this class writes. A column without
  // an indicator is never null.
  return var.sqlind != nullptr && *var.sqlind != 0;
}

bool RowImpl::Get(const std::string& name, void* bytes, std::int32_t& length) {
  return Get(ColumnNum(name), bytes, length);
}

bool RowImpl::GetOther(int column, SqlClient::IArrayPtr& value) {
  ReadLock guard(lock_);
  CheckInitialized("Row::Get");
  // The object is filled in place, so the caller must pass a pointer that already holds an array;
  // an empty pointer is refused rather than given a new object.
  auto array = boost::dynamic_pointer_cast<ArrayImpl>(value);
  if (!array) throw LogicExceptionImpl("Row::Get", "The array param is empty.");
  return GetValue(column, ValueKind::Array, array.get()) == nullptr;
}

bool RowImpl::GetOther(int column, SqlClient::IBlobPtr& value) {
  ReadLock guard(lock_);
  CheckInitialized("Row::Get");
  auto blob = boost::dynamic_pointer_cast<BlobImpl>(value);
  if (!blob) throw LogicExceptionImpl("Row::Get", "The blob param is empty.");
  return GetValue(column, ValueKind::Blob, blob.get()) == nullptr;
}

bool RowImpl::GetOther(int column, SqlClient::Date& value) {
  if (dialect_ != 1) return GetLocked(column, ValueKind::Date, value);
  SqlClient::Timestamp stamp;
  const bool isNull = GetLocked(column, ValueKind::Timestamp, stamp);
  // For a null column the caller's date is left as it was.
  if (!isNull) value.SetDate(stamp.GetDate());
  return isNull;
}

// length is the capacity on entry and the copied size on return. With a capacity of 8, a 20-byte
// value gives its first 8 bytes and length 8, and a 5-byte value gives length 5. A cut is not
// reported, and a null column leaves length unchanged.
bool RowImpl::Get(int column, void* bytes, std::int32_t& length) {
  ReadLock guard(lock_);
  CheckInitialized("Row::Get");
  if (bytes == nullptr) throw LogicExceptionImpl("Row::Get", "Null pointer detected");
  if (length < 0) throw LogicExceptionImpl("Row::Get", "Length must be >= 0");
  std::int32_t size = 0;
  const void* data = GetValue(column, ValueKind::Bytes, &size);
  if (data == nullptr) return true;
  const std::int32_t copied = size < length ? size : length;
  // The data pointer leads into the row's own storage, so the copy must finish while the shared
  // lock still keeps setters and Resize out.
  std::memcpy(bytes, data, static_cast<std::size_t>(copied));
  length = copied;
  return false;
}

bool RowImpl::Get(int column, char* buffer) {
  ReadLock guard(lock_);
  CheckInitialized("Row::Get");
  if (buffer == nullptr) throw LogicExceptionImpl("Row::Get", "Null pointer detected");
  std::int32_t size = 0;
  const void* data = GetValue(column, ValueKind::Bytes, &size);
  if (data == nullptr) return true;
  std::memcpy(buffer, data, static_cast<std::size_t>(size));
  // The terminator follows the bytes, so a value of 5 bytes writes 6. Zero bytes inside the value
  // are copied too, and C string functions would stop at them.
  buffer[size] = '\0';
  return false;
}

int RowImpl::ColumnNum(const std::string& name) {
  ReadLock guard(lock_);
  return ColumnNumOwned(name);
}

// Takes no lock, so that it can run under a lock already held. It returns a 1-based number and
// throws when nothing matches, so callers need not test for a missing column.
int RowImpl::ColumnNumOwned(const std::string& name) {
  CheckInitialized("Row::ColumnNum");
  if (name.empty()) throw LogicExceptionImpl("Row::ColumnNum", "Column name <empty> not found.");
  // Called for every column of every fetched row that is read by name: compared in
  // place, without building a string.
  const std::string_view wanted = std::string_view(name).substr(0, 32);
  // Only the wanted name is raised to upper case, and only for ASCII letters; the descriptor's
  // text is compared as it stands. So "id" finds ID, and the lengths must be equal after the clamp
  // to 32.
  const auto matches = [&](const char* text, short length) {
    const std::size_t size = static_cast<std::size_t>(length < 0 ? 0 : length > 32 ? 32 : length);
    if (size != wanted.size()) return false;
    for (std::size_t i = 0; i < size; ++i) {
      const char c = wanted[i];
      if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != text[i]) return false;
    }
    return true;
  };
  // Field names are searched completely before any alias. If column 1 is A with alias B and column
  // 2 is B, then "b" gives 2. Among equal names the first column wins, so later duplicates can be
  // reached only by number.
  for (int i = 0; i < descriptor_->sqld; ++i) {
    const XSQLVAR& var = descriptor_->sqlvar[i];
    if (matches(var.sqlname, var.sqlname_length)) return i + 1;
  }
  for (int i = 0; i < descriptor_->sqld; ++i) {
    const XSQLVAR& var = descriptor_->sqlvar[i];
    if (matches(var.aliasname, var.aliasname_length)) return i + 1;
  }
  throw LogicExceptionImpl("Row::ColumnNum", "Could not find matching column.");
}

std::string RowImpl::ColumnName(int column) {
  ReadLock guard(lock_);
  CheckInitialized("Row::ColumnName");
  const XSQLVAR& var = Variable("Row::ColumName", column);
  return fieldName(var.sqlname, var.sqlname_length);
}

std::string RowImpl::ColumnAlias(int column) {
  ReadLock guard(lock_);
  const XSQLVAR& var = Variable("Row::ColumnAlias", column);
  return fieldName(var.aliasname, var.aliasname_length);
}

std::string RowImpl::ColumnTable(int column) {
  ReadLock guard(lock_);
  const XSQLVAR& var = Variable("Row::ColumnTable", column);
  return fieldName(var.relname, var.relname_length);
}

// The nullable bit is masked off, so a nullable column reports the same type as one that is not.
DataType RowImpl::ColumnType(int column) {
  ReadLock guard(lock_);
  const XSQLVAR& var = Variable("Row::ColumnType", column);
  switch (var.sqltype & ~1) {
    case SQL_ARRAY: return DataType::Array;
    case SQL_BLOB: return DataType::Blob;
    case SQL_TYPE_DATE: return DataType::Date;
    case SQL_TYPE_TIME: return DataType::Time;
    case SQL_TIMESTAMP: return DataType::Timestamp;
    case SQL_TEXT:
    case SQL_VARYING: return DataType::String;
    case SQL_SHORT: return DataType::SmallInt;
    case SQL_LONG: return DataType::Integer;
    case SQL_INT64: return DataType::BigInt;
    case SQL_FLOAT: return DataType::Float;
    case SQL_DOUBLE: return DataType::Double;
    case SQL_BOOLEAN: return DataType::Boolean;
    default: throw LogicExceptionImpl("Row::ColumnType", "Found an unknown sqltype !");
  }
}

int RowImpl::ColumnSubtype(int column) {
  ReadLock guard(lock_);
  return Variable("Row::ColumnSubtype", column).sqlsubtype;
}

int RowImpl::ColumnSize(int column) {
  ReadLock guard(lock_);
  // The declared length in bytes, without the prefix and spare byte that bufferSize adds.
  return static_cast<unsigned short>(Variable("Row::ColumnSize", column).sqllen);
}

int RowImpl::ColumnScale(int column) {
  ReadLock guard(lock_);
  // The engine stores the scale as a power of ten, so the sign is turned: a NUMERIC(9,2) column
  // holds -2 and reports 2.
  return -Variable("Row::ColumnScale", column).sqlscale;
}

int RowImpl::Columns() {
  ReadLock guard(lock_);
  CheckInitialized("Row::Columns");
  // Counts the described columns; AllocatedColumns gives the room available, which may be larger.
  return descriptor_->sqld;
}

bool RowImpl::ColumnUpdated(int column) {
  ReadLock guard(lock_);
  // Called only for its checks: it throws on a bad index before updated_ is read, since operator[]
  // on the vector checks nothing.
  Variable("Row::ColumnUpdated", column);
  return updated_[static_cast<std::size_t>(column - 1)];
}

bool RowImpl::ColumnUpdated() {
  ReadLock guard(lock_);
  CheckInitialized("Row::ColumnUpdated");
  for (int i = 0; i < descriptor_->sqld; ++i)
    if (updated_[static_cast<std::size_t>(i)]) return true;
  return false;
}

SqlClient::IDatabasePtr RowImpl::DatabasePtr() {
  ReadLock guard(lock_);
  // Gives an empty pointer when the row was not attached or the database is already gone, so
  // callers must test the result.
  return database_.lock();
}

SqlClient::ITransactionPtr RowImpl::TransactionPtr() {
  ReadLock guard(lock_);
  return transaction_.lock();
}

SqlClient::IRowPtr RowImpl::Clone() {
  // The copy constructor does not lock its source, so this shared lock is what keeps setters from
  // changing the values while they are copied. The clone has separate buffers but the same
  // database and transaction links.
  ReadLock guard(lock_);
  return boost::make_shared<RowCreator>(*this);
}

}  // namespace sqlclient_internals
