#pragma once
// DbPropertyConvertor: the value columns of one database row as a property value, either
// for a client (PropTransferFormat) or for the object and property cache (QueryParam).
//
// A row is a row of the property table (one value; a multi-valued property has a row per
// element) or an object row carrying some properties in columns of their own. The value
// column depends on the type (tag & 0xCFFF):
//   PT_I2, PT_LONG, PT_CURRENCY, PT_BOOLEAN, PT_I8, PT_SYSTIME   "number"
//   PT_FLOAT, PT_DOUBLE, PT_APPTIME                              "real_number"
//   PT_STRING8, PT_UNICODE                                       "long_string" (blob) or "string"
//   PT_BINARY                                                    "long_binary" (blob) or "binary"
//   PT_CLSID                                                     "binary", exactly 16 bytes
// and every other type is MAPI_E_NOT_FOUND. A named column (an inline object column, a
// sort column "s<n>" or an aggregate "agg_<n>") replaces the default one; its flags are
// in "flags_" + the name, and its long form, where the row carries one, in "long_" + the
// name. A NULL value column is a missing property (MAPI_E_NOT_FOUND); a NULL flags
// column reads as 0.
//
// Long values are read whole or not at all: a blob over its cap is refused as
// E_OUTOFMEMORY before it is read. Engine errors and allocation failures raise.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "common/ILogger.h"
#include "dbserver/db/PropTransferFormat.h"
#include "dbserver/db/QueryParam.h"
#include "sqlclient/IBlob.h"
#include "sqlclient/IRow.h"

class DbPropertyConvertor {
 public:
  // Bound to the owner's logger, which must outlive the convertor.
  explicit DbPropertyConvertor(const boost::shared_ptr<ILogger>& logger) noexcept : logger_(logger) {}

  // ---- Into PropTransferFormat

  // A null or empty column name reads the type's default columns. readFlags reads the
  // row flags; shortOnly (table rows) never reads a text blob. Any type without a column
  // gives MAPI_E_NOT_FOUND with the record untouched; a value over its cap makes the
  // record out of memory and gives E_OUTOFMEMORY.
  HRESULT rowFieldToTransferFormat(const SqlClient::IRowPtr& row, bool readFlags, const char* columnName, ULONG tag,
                                   PropTransferFormat& target, void* parent, bool shortOnly) const;

  HRESULT integerRowFieldToTransferFormat(void* parent, ULONG tag, const SqlClient::IRowPtr& row, bool readFlags,
                                          const char* columnName, PropTransferFormat& target) const;
  HRESULT realRowFieldToTransferFormat(void* parent, ULONG tag, const SqlClient::IRowPtr& row, bool readFlags,
                                       const char* columnName, PropTransferFormat& target) const;
  HRESULT stringRowFieldToTransferFormat(void* parent, ULONG tag, const SqlClient::IRowPtr& row, bool readFlags,
                                         const char* columnName, PropTransferFormat& target, bool shortOnly,
                                         bool multiValued) const;
  HRESULT binaryRowFieldToTransferFormat(void* parent, ULONG tag, const SqlClient::IRowPtr& row, bool readFlags,
                                         const char* columnName, PropTransferFormat& target, bool multiValued) const;
  HRESULT guidRowFieldToTransferFormat(void* parent, ULONG tag, const SqlClient::IRowPtr& row, bool readFlags,
                                       const char* columnName, PropTransferFormat& target) const;

  // ---- Into QueryParam (the cache's load of an object)

  // isTruncated is set to 1 when a text's long form was over its cap and the short form
  // was taken instead. A GUID column of other than 16 bytes raises E_INVALIDARG.
  HRESULT rowFieldToQueryParam(const SqlClient::IRowPtr& row, const char* columnName, ULONG tag, QueryParam& target,
                               std::int32_t& isTruncated) const;

  HRESULT intergerRowFieldToQueryParam(const SqlClient::IRowPtr& row, const char* columnName, QueryParam& target) const;
  HRESULT realRowFieldToQueryParam(const SqlClient::IRowPtr& row, const char* columnName, QueryParam& target) const;
  HRESULT stringRowFieldToQueryParam(const SqlClient::IRowPtr& row, const char* columnName, QueryParam& target,
                                     bool multiValued, std::int32_t& isTruncated) const;
  HRESULT guidRowFieldToQueryParam(const SqlClient::IRowPtr& row, const char* columnName, QueryParam& target) const;
  // largeValue: a multi-valued tag or PR_NAMED_SEARCH_CRITERIA, which may be long.
  HRESULT binaryRowFieldToQueryParam(const SqlClient::IRowPtr& row, const char* columnName, QueryParam& target,
                                     bool largeValue) const;

  // The row flags of the value column: "flags", or "flags_" + the named column; 0 when null.
  static USHORT readFlagsColumn(const SqlClient::IRowPtr& row, const char* columnName);

 private:
  template <class... Args>
  void warn(const char* function, HRESULT hr, const wchar_t* format, const Args&... args) const;

  const boost::shared_ptr<ILogger>& logger_;
};

namespace detail {

// Whether a blob whose engine-reported size is `size` is over the cap (0: no cap). The
// size is taken as the unsigned 32-bit number the engine counts in, so that a blob of
// 2 GiB or more is not read as a negative size.
bool blobExceedsCap(int size, ULONG cap) noexcept;

// The whole blob into target: S_OK, or E_OUTOFMEMORY (logged, target untouched) when it
// is over the cap.
HRESULT readDataFromBlob(const boost::shared_ptr<ILogger>& logger, const SqlClient::IBlobPtr& blob, std::string& target,
                         ULONG cap);

}  // namespace detail
