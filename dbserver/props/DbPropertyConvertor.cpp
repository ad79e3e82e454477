/*
 * Turns the columns of one row into a property value, for a client record or for a cache
 * parameter. Two dispatchers strip the tag to its bare type and pick a reader, which works out the
 * column name, fetches the value and fills the target. Text and binary readers also handle a blob
 * form, whose size is checked against a cap before loading. IRow::Get answers true when the column
 * is NULL, so true is the missing case throughout. The object holds just a logger reference, so
 * conversions share no state.
 */
#include "dbserver/props/DbPropertyConvertor.h"

#include <boost/algorithm/string/predicate.hpp>

#include "common/SafeFormat.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "sqlclient/Factories.h"

namespace {

constexpr ULONG kTextCap = 0x6000;
constexpr ULONG kLongCap = 0xFFFFFF;
constexpr ULONG kBinaryCap = 4096;
constexpr ULONG kNamedSearchCriteriaTag = 0xAF140102;  // PR_NAMED_SEARCH_CRITERIA
constexpr ULONG kHtmlTag = 0x10130102;                 // PR_HTML
constexpr ULONG kRtfCompressedTag = 0x10090102;        // PR_RTF_COMPRESSED
// A short text column holds at most 255 characters: that many bytes may be a cut value.
constexpr std::size_t kShortTextLimit = 255;

bool named(const char* columnName) noexcept { return columnName != nullptr && *columnName != '\0'; }

std::string columnOr(const char* columnName, const char* defaultColumn) {
  return named(columnName) ? std::string(columnName) : std::string(defaultColumn);
}

// Whether the row has a column of the name or alias (compared without case).
bool rowHasColumn(const SqlClient::IRowPtr& row, const std::string& name) {
  const int columns = row->Columns();
  for (int column = 1; column <= columns; ++column) {
    // The alias counts too, since a sort column such as s2 and its long_s2 may exist just as names
    // given in the select list.
    if (boost::iequals(row->ColumnName(column), name) || boost::iequals(row->ColumnAlias(column), name)) return true;
  }
  return false;
}

// The long form of a value column: by default the type's blob column, for a named column
// "long_" + the name where the row carries it; empty when there is none.
std::string longColumnOf(const SqlClient::IRowPtr& row, const char* columnName, const char* defaultLong) {
  // The default long column is returned without a look at the row, so an unnamed read relies on
  // the select list carrying it. A named one is looked up: without long_s1 in the row, s1 gives an
  // empty name and the caller stays with the short column.
  if (!named(columnName)) return defaultLong;
  std::string column = std::string("long_") + columnName;
  return rowHasColumn(row, column) ? column : std::string();
}

// The blob of the column, or nothing when it is NULL.
SqlClient::IBlobPtr blobOf(const SqlClient::IRowPtr& row, const std::string& column) {
  SqlClient::IBlobPtr blob = SqlClient::BlobFactory(row->DatabasePtr(), row->TransactionPtr());
  if (row->Get(column, blob)) return {};
  return blob;
}

// The cap of a binary value given to a client.
ULONG binaryTransferCap(ULONG tag, bool multiValued) noexcept {
  // The whole tag is compared, type bits included. A 5000-byte value passes under 0x10090102,
  // while under an ordinary binary tag it exceeds 4096 and is refused.
  if (multiValued || tag == kNamedSearchCriteriaTag || tag == kHtmlTag || tag == kRtfCompressedTag) return kLongCap;
  return kBinaryCap;
}

}  // namespace

// The level is tested before safeFormat runs, so a disabled warning costs no formatting. hr is
// just logged; the caller must return it itself.
template <class... Args>
void DbPropertyConvertor::warn(const char* function, HRESULT hr, const wchar_t* format, const Args&... args) const {
  if (!logger_ || !logger_->isEnabled(logSeverity::warning, logFacility::database)) return;
  logger_->log(logSeverity::warning, logFacility::database, "DbPropertyConvertor", 0, function,
               safeFormat(format, args...), hr);
}

namespace detail {

bool blobExceedsCap(int size, ULONG cap) noexcept {
  // A size equal to the cap fits. An engine size of -1 becomes 4294967295 and so exceeds even
  // kLongCap.
  return cap != 0 && static_cast<std::uint32_t>(size) > static_cast<std::uint32_t>(cap);
}

HRESULT readDataFromBlob(const boost::shared_ptr<ILogger>& logger, const SqlClient::IBlobPtr& blob, std::string& target,
                         ULONG cap) {
  int size = 0;
  // The size is fetched in an open and close of its own, so that an over-cap blob is turned down
  // before memory is set aside. The blob is closed again when Load is called.
  blob->Open();
  blob->GetInfo(&size, nullptr, nullptr);
  blob->Close();
  if (blobExceedsCap(size, cap)) {
    if (logger && logger->isEnabled(logSeverity::warning, logFacility::database)) {
      logger->log(logSeverity::warning, logFacility::database, "DbPropertyConvertor", 0, "detail::readDataFromBlob",
                  safeFormat(L"Refusing to read too large blob: size=%d, max=%d", size, cap), E_OUTOFMEMORY);
    }
    return E_OUTOFMEMORY;
  }
  target.clear();
  // With a cap of 0, sizes of 2 GiB or more get here as negative ints; without the cast they would
  // widen to an enormous size_t.
  target.reserve(static_cast<std::uint32_t>(size));
  blob->Load(target);
  return S_OK;
}

}  // namespace detail

USHORT DbPropertyConvertor::readFlagsColumn(const SqlClient::IRowPtr& row, const char* columnName) {
  // The flags column is read without checking that the row has it, unlike a named long column, so
  // a caller asking for flags must select it.
  const std::string column = named(columnName) ? std::string("flags_") + columnName : std::string("flags");
  std::int16_t flags = 0;
  if (row->Get(column, flags)) return 0;
  return static_cast<USHORT>(flags);
}

// ---- Into PropTransferFormat

HRESULT DbPropertyConvertor::rowFieldToTransferFormat(const SqlClient::IRowPtr& row, bool readFlags,
                                                      const char* columnName, ULONG tag, PropTransferFormat& target,
                                                      void* parent, bool shortOnly) const {
  const bool multiValued = (PROP_TYPE(tag) & MV_FLAG) != 0;
  // 0xCFFF drops the bits 0x1000 and 0x2000, so a multi-valued type goes to the reader of its
  // element type: 0x101F becomes 0x001F, PT_UNICODE. The target still gets the full tag.
  switch (PROP_TYPE(tag) & 0xCFFF) {
    case PT_I2:
    case PT_LONG:
    case PT_CURRENCY:
    case PT_BOOLEAN:
    case PT_I8:
    // One 64-bit read serves these types; setNumeric gets the tag to choose the stored form, such
    // as the two halves of a FILETIME for PT_SYSTIME.
    case PT_SYSTIME: return integerRowFieldToTransferFormat(parent, tag, row, readFlags, columnName, target);
    case PT_FLOAT:
    case PT_DOUBLE:
    case PT_APPTIME: return realRowFieldToTransferFormat(parent, tag, row, readFlags, columnName, target);
    case PT_STRING8:
    case PT_UNICODE:
      return stringRowFieldToTransferFormat(parent, tag, row, readFlags, columnName, target, shortOnly, multiValued);
    case PT_BINARY: return binaryRowFieldToTransferFormat(parent, tag, row, readFlags, columnName, target, multiValued);
    case PT_CLSID: return guidRowFieldToTransferFormat(parent, tag, row, readFlags, columnName, target);
    default: return MAPI_E_NOT_FOUND;
  }
}

HRESULT DbPropertyConvertor::integerRowFieldToTransferFormat(void* parent, ULONG tag, const SqlClient::IRowPtr& row,
                                                             bool readFlags, const char* columnName,
                                                             PropTransferFormat& target) const {
  const std::string column = columnOr(columnName, "number");
  std::int64_t number = 0;
  if (row->Get(column, number)) {
    // A NULL in a named column is quiet, as an object row can simply lack that property. In the
    // default column it is logged, since the row holds nothing for the tag's type.
    if (!named(columnName)) {
      warn("DbPropertyConvertor::integerRowFieldToTransferFormat", MAPI_E_NOT_FOUND, L"Column %s is null", column);
    }
    return MAPI_E_NOT_FOUND;
  }
  const USHORT flags = readFlags ? readFlagsColumn(row, columnName) : 0;
  target.setNumeric(parent, tag, number, false, flags);
  return S_OK;
}

HRESULT DbPropertyConvertor::realRowFieldToTransferFormat(void* parent, ULONG tag, const SqlClient::IRowPtr& row,
                                                          bool readFlags, const char* columnName,
                                                          PropTransferFormat& target) const {
  const std::string column = columnOr(columnName, "real_number");
  double number = 0;
  if (row->Get(column, number)) {
    if (!named(columnName)) {
      warn("DbPropertyConvertor::realRowFieldToTransferFormat", MAPI_E_NOT_FOUND, L"Column %s is null", column);
    }
    return MAPI_E_NOT_FOUND;
  }
  const USHORT flags = readFlags ? readFlagsColumn(row, columnName) : 0;
  target.setDouble(parent, tag, number, false, flags);
  return S_OK;
}

HRESULT DbPropertyConvertor::stringRowFieldToTransferFormat(void* parent, ULONG tag, const SqlClient::IRowPtr& row,
                                                            bool readFlags, const char* columnName,
                                                            PropTransferFormat& target, bool shortOnly,
                                                            bool multiValued) const {
  static constexpr const char* kFunction = "DbPropertyConvertor::stringRowFieldToTransferFormat";
  const std::string column = columnOr(columnName, "string");
  // An inline column is completed from its long form too, where the row carries one, so
  // that an object's subject or names over 255 characters are not handed out cut.
  const std::string longColumn = shortOnly ? std::string() : longColumnOf(row, columnName, "long_string");
  std::string text;
  std::int32_t isTruncated = 0;
  bool fromLong = false;
  if (!longColumn.empty()) {
    if (const SqlClient::IBlobPtr blob = blobOf(row, longColumn)) {
      const HRESULT hr = detail::readDataFromBlob(logger_, blob, text, multiValued ? kLongCap : kTextCap);
      if (FAILED(hr)) {
        // The refusal is recorded in the target as well as in the result, and the short column is
        // not offered instead.
        target.setOutOfMemory(tag);
        return hr;
      }
      fromLong = true;
    }
  }
  if (!fromLong) {
    if (row->Get(column, text)) {
      if (!named(columnName))
        warn(kFunction, MAPI_E_NOT_FOUND, L"Column %s is null (and long version probably too)", column);
      return MAPI_E_NOT_FOUND;
    }
    // If a long column was consulted and was NULL, the short text counts as whole even at 255
    // bytes. Otherwise 254 bytes count as whole and 255 as cut; bytes are what is measured, so 150
    // two-byte characters are marked too.
    if (longColumn.empty()) isTruncated = text.size() >= kShortTextLimit ? 1 : 0;
  }
  const USHORT flags = readFlags ? readFlagsColumn(row, columnName) : 0;
  target.setString(parent, tag, std::string_view(text), false, isTruncated, flags);
  return S_OK;
}

HRESULT DbPropertyConvertor::binaryRowFieldToTransferFormat(void* parent, ULONG tag, const SqlClient::IRowPtr& row,
                                                            bool readFlags, const char* columnName,
                                                            PropTransferFormat& target, bool multiValued) const {
  const std::string column = columnOr(columnName, "binary");
  std::string bytes;
  bool fromLong = false;
  // Just the default columns have a blob tried here. A named column is read straight from its own
  // value, and the cap does not apply to it.
  if (!named(columnName)) {
    if (const SqlClient::IBlobPtr blob = blobOf(row, "long_binary")) {
      const HRESULT hr = detail::readDataFromBlob(logger_, blob, bytes, binaryTransferCap(tag, multiValued));
      if (FAILED(hr)) {
        target.setOutOfMemory(tag);
        return hr;
      }
      fromLong = true;
    }
  }
  // A flag, not an empty string, tells whether the blob was read, as a blob of zero bytes is a
  // value too. When it is set, Get is skipped and cannot overwrite the loaded bytes.
  if (!fromLong && row->Get(column, bytes)) {
    if (!named(columnName)) {
      warn("DbPropertyConvertor::binaryRowFieldToTransferFormat", MAPI_E_NOT_FOUND,
           L"Column %s is null (and long version probably too)", column);
    }
    return MAPI_E_NOT_FOUND;
  }
  const USHORT flags = readFlags ? readFlagsColumn(row, columnName) : 0;
  target.setBinary(parent, tag, bytes, false, 0, flags);
  return S_OK;
}

HRESULT DbPropertyConvertor::guidRowFieldToTransferFormat(void* parent, ULONG tag, const SqlClient::IRowPtr& row,
                                                          bool readFlags, const char* columnName,
                                                          PropTransferFormat& target) const {
  static constexpr const char* kFunction = "DbPropertyConvertor::guidRowFieldToTransferFormat";
  const std::string column = columnOr(columnName, "binary");
  std::string bytes;
  if (row->Get(column, bytes)) {
    if (!named(columnName)) warn(kFunction, MAPI_E_NOT_FOUND, L"Column %s is null", column);
    return MAPI_E_NOT_FOUND;
  }
  // A wrong length is logged for named columns as well, unlike NULL. Fifteen bytes end here with
  // the target untouched, so setBinary receives exactly sixteen.
  if (bytes.size() != sizeof(GUID)) {
    warn(kFunction, MAPI_E_NOT_FOUND, L"There is not GUID in column %s", column);
    return MAPI_E_NOT_FOUND;
  }
  const USHORT flags = readFlags ? readFlagsColumn(row, columnName) : 0;
  target.setBinary(parent, tag, bytes, false, 0, flags);
  return S_OK;
}

// ---- Into QueryParam

HRESULT DbPropertyConvertor::rowFieldToQueryParam(const SqlClient::IRowPtr& row, const char* columnName, ULONG tag,
                                                  QueryParam& target, std::int32_t& isTruncated) const {
  // Reset ahead of the switch, so the caller's old value cannot survive for a type whose reader
  // does not set it.
  isTruncated = 0;
  const bool multiValued = (PROP_TYPE(tag) & MV_FLAG) != 0;
  switch (PROP_TYPE(tag) & 0xCFFF) {
    case PT_I2:
    case PT_LONG:
    case PT_CURRENCY:
    case PT_BOOLEAN:
    case PT_I8:
    case PT_SYSTIME: return intergerRowFieldToQueryParam(row, columnName, target);
    case PT_FLOAT:
    case PT_DOUBLE:
    case PT_APPTIME: return realRowFieldToQueryParam(row, columnName, target);
    case PT_STRING8:
    case PT_UNICODE: return stringRowFieldToQueryParam(row, columnName, target, multiValued, isTruncated);
    case PT_CLSID: return guidRowFieldToQueryParam(row, columnName, target);
    case PT_BINARY:
      // Narrower than binaryTransferCap: the HTML and compressed RTF tags keep the 4096-byte cap
      // here, so a 5000-byte 0x10090102 value can reach a client but gives E_OUTOFMEMORY for the
      // cache.
      return binaryRowFieldToQueryParam(row, columnName, target, multiValued || tag == kNamedSearchCriteriaTag);
    default: return MAPI_E_NOT_FOUND;
  }
}

// The tag is not passed along, so the cache gets a plain 64-bit number whichever integer type was
// asked for. NULL is logged here even for a named column.
HRESULT DbPropertyConvertor::intergerRowFieldToQueryParam(const SqlClient::IRowPtr& row, const char* columnName,
                                                          QueryParam& target) const {
  const std::string column = columnOr(columnName, "number");
  std::int64_t number = 0;
  if (row->Get(column, number)) {
    warn("DbPropertyConvertor::intergerRowFieldToQueryParam", MAPI_E_NOT_FOUND, L"Column %s is null", column);
    return MAPI_E_NOT_FOUND;
  }
  target.setNumber(number);
  return S_OK;
}

HRESULT DbPropertyConvertor::realRowFieldToQueryParam(const SqlClient::IRowPtr& row, const char* columnName,
                                                      QueryParam& target) const {
  const std::string column = columnOr(columnName, "real_number");
  double number = 0;
  if (row->Get(column, number)) {
    warn("DbPropertyConvertor::realRowFieldToQueryParam", MAPI_E_NOT_FOUND, L"Column %s is null", column);
    return MAPI_E_NOT_FOUND;
  }
  target.setDouble(number);
  return S_OK;
}

// An over-cap long text does not fail here as it does for a client; the short column is used
// instead. isTruncated is 1 by then and stays so even if that column is NULL, so the result code
// has to be checked first.
HRESULT DbPropertyConvertor::stringRowFieldToQueryParam(const SqlClient::IRowPtr& row, const char* columnName,
                                                        QueryParam& target, bool multiValued,
                                                        std::int32_t& isTruncated) const {
  const std::string column = columnOr(columnName, "string");
  const std::string longColumn = longColumnOf(row, columnName, "long_string");
  if (!longColumn.empty()) {
    if (const SqlClient::IBlobPtr blob = blobOf(row, longColumn)) {
      std::string text;
      if (SUCCEEDED(detail::readDataFromBlob(logger_, blob, text, multiValued ? kLongCap : kTextCap))) {
        target.setBytes(text, false);
        return S_OK;
      }
      // Too long for the cache: its leading part is kept, marked as such.
      isTruncated = 1;
    }
  }
  // Reached with a NULL, absent or refused long form. Length alone does not mark a text as cut
  // here; just the refused blob does.
  std::string text;
  if (row->Get(column, text)) {
    if (!named(columnName)) {
      warn("DbPropertyConvertor::stringRowFieldToQueryParam", MAPI_E_NOT_FOUND,
           L"Column %s is null (and %s probably too)", column, longColumn);
    }
    return MAPI_E_NOT_FOUND;
  }
  target.setBytes(text, false);
  return S_OK;
}

HRESULT DbPropertyConvertor::guidRowFieldToQueryParam(const SqlClient::IRowPtr& row, const char* columnName,
                                                      QueryParam& target) const {
  const std::string column = columnOr(columnName, "binary");
  std::string bytes;
  if (row->Get(column, bytes)) {
    warn("DbPropertyConvertor::guidRowFieldToQueryParam", MAPI_E_NOT_FOUND, L"Column %s is null", column);
    return MAPI_E_NOT_FOUND;
  }
  Guid guid;
  // setData raises E_INVALIDARG unless there are 16 bytes, so a bad length leaves by exception
  // with the target unset, where the transfer reader would return MAPI_E_NOT_FOUND.
  guid.setData(bytes);
  target.setGuid(guid);
  return S_OK;
}

HRESULT DbPropertyConvertor::binaryRowFieldToQueryParam(const SqlClient::IRowPtr& row, const char* columnName,
                                                        QueryParam& target, bool largeValue) const {
  const std::string column = columnOr(columnName, "binary");
  std::string bytes;
  // The short column comes first, the reverse of the other blob readers, so the blob is looked for
  // only after a NULL short value. The true passed to setBytes makes the parameter qtBinary; the
  // text reader's false makes it qtString.
  if (!row->Get(column, bytes)) {
    target.setBytes(bytes, true);
    return S_OK;
  }
  const std::string longColumn = longColumnOf(row, columnName, "long_binary");
  const SqlClient::IBlobPtr blob = longColumn.empty() ? SqlClient::IBlobPtr() : blobOf(row, longColumn);
  if (!blob) {
    warn("DbPropertyConvertor::binaryRowFieldToQueryParam", MAPI_E_NOT_FOUND,
         L"Both BINARY and LONG_BINARY columns are NULL");
    return MAPI_E_NOT_FOUND;
  }
  const HRESULT hr = detail::readDataFromBlob(logger_, blob, bytes, largeValue ? kLongCap : kBinaryCap);
  // There is no short part to fall back on, as the short column was NULL, so the refusal goes to
  // the caller and the target stays unset.
  if (FAILED(hr)) return hr;
  target.setBytes(bytes, true);
  return S_OK;
}
