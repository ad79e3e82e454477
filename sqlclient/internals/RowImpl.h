#pragma once
// The buffers of one set of statement values: the parameters of a prepared statement or
// the columns of its result. A row owns one engine descriptor (XSQLDA) with a value
// buffer and a null indicator per column, a flag per column that says whether the
// program has set it, and converts program values to and from the engine's column
// types (SetValue and GetValue, RowConversion.cpp). The engine reads parameters from
// and writes fetched values into the same buffers.
//
// Conversion faults the row refuses instead of passing on: a value longer than its
// CHAR or VARCHAR column raises the engine's string truncation error (nothing is cut,
// so no UTF-8 sequence is split); text and bytes are copied whole, zero bytes included;
// a BLOB column takes only blobs, text and bytes; a floating-point value whose rounded
// result does not fit its integer column is out of range.

#include <ibase.h>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "sqlclient/IRow.h"
#include "sqlclient/internals/TypedGetters.h"
#include "sqlclient/internals/ValueKind.h"

namespace sqlclient_internals {

class DatabaseImpl;
class TransactionImpl;

// The value kind of a program type that converts with no handling of its own (not
// dates, whose kind follows the dialect, nor blobs, arrays and raw bytes).
template <class T>
struct PlainKind {
  static constexpr bool known = false;
};
#define VESK_PLAIN_KIND(type, valueKind)                    \
  template <>                                               \
  struct PlainKind<type> {                                  \
    static constexpr bool known = true;                     \
    static constexpr ValueKind kind = ValueKind::valueKind; \
  };
VESK_PLAIN_KIND(std::int16_t, Int16)
VESK_PLAIN_KIND(std::int32_t, Int32)
VESK_PLAIN_KIND(std::int64_t, Int64)
VESK_PLAIN_KIND(float, Float)
VESK_PLAIN_KIND(double, Double)
VESK_PLAIN_KIND(bool, Bool)
VESK_PLAIN_KIND(std::string, String)
VESK_PLAIN_KIND(SqlClient::Time, Time)
VESK_PLAIN_KIND(SqlClient::Timestamp, Timestamp)
VESK_PLAIN_KIND(SqlClient::DBKey, DBKey)
#undef VESK_PLAIN_KIND

class RowImpl : public TypedGetters<SqlClient::IRow, RowImpl> {
 public:
  void SetNull(int column) override;
  void Set(int column, const SqlClient::IArrayPtr& value) override;
  void Set(int column, const SqlClient::IBlobPtr& value) override;
  void Set(int column, const SqlClient::DBKey& value) override;
  void Set(int column, const SqlClient::Time& value) override;
  void Set(int column, const SqlClient::Date& value) override;
  void Set(int column, const SqlClient::Timestamp& value) override;
  void Set(int column, double value) override;
  void Set(int column, float value) override;
  void Set(int column, std::int64_t value) override;
  void Set(int column, std::int32_t value) override;
  void Set(int column, std::int16_t value) override;
  void Set(int column, const std::string& value) override;
  void Set(int column, const char* value) override;
  void Set(int column, const void* bytes, std::int32_t length) override;
  void Set(int column, bool value) override;

  bool IsNull(const std::string& name) override;
  bool IsNull(int column) override;

  using TypedGetters::Get;
  bool Get(const std::string& name, void* bytes, std::int32_t& length) override;
  bool Get(int column, void* bytes, std::int32_t& length) override;

  int ColumnNum(const std::string& name) override;
  std::string ColumnName(int column) override;
  std::string ColumnAlias(int column) override;
  std::string ColumnTable(int column) override;
  SqlClient::DataType ColumnType(int column) override;
  int ColumnSubtype(int column) override;
  int ColumnSize(int column) override;
  int ColumnScale(int column) override;
  int Columns() override;
  bool ColumnUpdated(int column) override;
  bool ColumnUpdated() override;
  SqlClient::IDatabasePtr DatabasePtr() override;
  SqlClient::ITransactionPtr TransactionPtr() override;
  SqlClient::IRowPtr Clone() override;
  ~RowImpl() override;

  // The column's bytes and a terminating zero; the buffer holds the declared length + 1.
  bool Get(int column, char* buffer);

  // An empty descriptor for n entries; clears the flags and the links.
  void Resize(int columns);
  // Buffers and indicators for the described columns; nullable columns start null.
  void AllocVariables();
  void AttachDatabaseAndTransaction(const boost::shared_ptr<DatabaseImpl>& database,
                                    const boost::shared_ptr<TransactionImpl>& transaction);
  void AttachTransaction(const boost::shared_ptr<TransactionImpl>& transaction);
  // True when a described column has been given neither a value nor null.
  bool HasUnsetColumns();
  // Takes no lock: the descriptor is replaced only by Resize, which the row's statement
  // calls under its own lock, as it does every engine call that uses the descriptor.
  XSQLDA* Descriptor() noexcept;
  int AllocatedColumns();

  // The conversions; the caller holds the row's lock (exclusive to set, shared to get).
  void SetValue(int column, ValueKind kind, const void* value, std::int64_t length);
  // Null when the column is null; for Bytes the address of the column's bytes (the
  // length goes to the 32-bit integer at the output address); else the output address.
  const void* GetValue(int column, ValueKind kind, void* output);
  // Get and ColumnNum without the row's lock, for the one holder that reaches the row
  // only under a lock of its own (a statement and its result row).
  template <class T>
  bool GetOwned(int column, T& value) {
    static_assert(PlainKind<T>::known);
    CheckInitialized("Row::Get");
    return GetValue(column, PlainKind<T>::kind, &value) == nullptr;
  }
  int ColumnNumOwned(const std::string& name);

 protected:
  explicit RowImpl(int dialect);
  RowImpl(const RowImpl& source);

 private:
  struct DescriptorFree {
    void operator()(XSQLDA* descriptor) const noexcept;
  };

  void Free();
  void Ctor(const RowImpl& source);
  XSQLVAR& Variable(const char* context, int column);
  void CheckInitialized(const char* context) const;
  template <class T>
  void SetLocked(const char* context, int column, ValueKind kind, const T& value);
  template <class T>
  bool GetLocked(int column, ValueKind kind, T& value);
  // The typed getters' reading of a column, under the row's lock.
  friend class TypedGetters<SqlClient::IRow, RowImpl>;
  template <class T>
  bool GetTyped(int column, T& value) {
    if constexpr (PlainKind<T>::known) {
      const std::shared_lock guard(lock_);
      CheckInitialized("Row::Get");
      return GetValue(column, PlainKind<T>::kind, &value) == nullptr;
    } else {
      return GetOther(column, value);
    }
  }
  template <class T>
  bool GetTyped(const std::string& name, T& value) {
    if constexpr (PlainKind<T>::known) {
      const std::shared_lock guard(lock_);
      return GetOwned(ColumnNumOwned(name), value);
    } else {
      return Get(ColumnNum(name), value);
    }
  }
  // The types with handling of their own: arrays and blobs fill the object given, dates
  // of dialect 1 are the date part of a timestamp.
  bool GetOther(int column, SqlClient::IArrayPtr& value);
  bool GetOther(int column, SqlClient::IBlobPtr& value);
  bool GetOther(int column, SqlClient::Date& value);

  std::unique_ptr<XSQLDA, DescriptorFree> descriptor_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<std::unique_ptr<short>> indicators_;
  std::vector<bool> updated_;
  int dialect_;
  boost::weak_ptr<DatabaseImpl> database_;
  boost::weak_ptr<TransactionImpl> transaction_;
  std::shared_mutex lock_;
};

boost::shared_ptr<RowImpl> RowFactory(int dialect, int columns, const boost::shared_ptr<DatabaseImpl>& database,
                                      const boost::shared_ptr<TransactionImpl>& transaction);

}  // namespace sqlclient_internals
