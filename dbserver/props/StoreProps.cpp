/*
 * Stores MAPI property values as database rows and mirrors them into a cache storage. storeProp
 * picks a row writer by the type bits of the tag; multi-valued input goes through
 * storeMultiValuedProp, which calls such a writer per element. The row writers end in
 * internalStoreProp, which binds the arguments, runs a stored procedure and turns exceptions into
 * an HRESULT. Long strings and byte arrays first become a closed blob in the same transaction,
 * because the blob is itself an argument of the procedure. storeStreamProp probes a stream for its
 * length, builds its own blob and calls internalStoreProp directly. The cache update comes last in
 * both paths.
 */
#include "dbserver/props/StoreProps.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "comsupport/StreamConvertor.h"
#include "comsupport/VeskStreamWrapper.h"
#include "dbserver/db/DbCacheMainStorage.h"
#include "dbserver/db/DbCacheStorage.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/PropTransferFormat.h"
#include "dbserver/db/TextRepairs.h"
#include "dbserver/props/StreamUtils.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IBlob.h"
#include "sqlclient/IStatement.h"

namespace {

constexpr int kStreamBlob = 1;

// Text the database receives keeps its unpaired surrogates, so that the engine refuses it
// and the writer can repair it.
std::string toDatabaseText(std::u16string_view text) { return utf::utf16ToUtf8(text, utf::Surrogates::Keep); }

// A null pointer and a text that cannot be converted both give an empty string, so callers cannot
// tell either from an empty text.
std::u16string ansiToUtf16(const char* text) {
  if (text == nullptr) return {};
  return codePageToUtf16(CP_ACP, std::string_view(text)).value_or(std::u16string());
}

const char16_t* orEmpty(const char16_t* text) { return text != nullptr ? text : u""; }

std::size_t unitCount(const char16_t* text) { return std::char_traits<char16_t>::length(text); }

// Keeps the property id in the high 16 bits and replaces the low 16: tag 0x0037001E with type
// 0x001F becomes 0x0037001F.
ULONG withType(ULONG tag, ULONG type) { return (tag & 0xFFFF0000u) | type; }

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// ---- Binding of the procedure arguments after the four leading ones
struct Bytes {
  // Borrowed, not owned: the memory has to stay valid until the internalStoreProp call that
  // receives it returns.
  const void* data;
  std::int32_t length;
};

// The overload is chosen by the argument's static type, so callers pass exactly std::int64_t or
// double. A plain int would convert equally well to both and not compile.
void bindValue(const SqlClient::IStatementPtr& statement, int position, std::int64_t value) {
  statement->Set(position, value);
}
void bindValue(const SqlClient::IStatementPtr& statement, int position, double value) {
  statement->Set(position, value);
}
void bindValue(const SqlClient::IStatementPtr& statement, int position, const std::string& value) {
  statement->Set(position, value);
}
void bindValue(const SqlClient::IStatementPtr& statement, int position, const Bytes& value) {
  statement->Set(position, value.data, value.length);
}
void bindValue(const SqlClient::IStatementPtr& statement, int position, const SqlClient::IBlobPtr& value) {
  statement->Set(position, value);
}

// Builds one marker per argument: "delete_property" with 2 gives "execute procedure
// delete_property(?,?)". The closing parenthesis comes with the last marker, so at least one
// argument is required.
std::string procedureText(const char* procedure, std::size_t arguments) {
  std::string text = std::string("execute procedure ") + procedure + "(";
  for (std::size_t i = 0; i < arguments; ++i) text += i + 1 < arguments ? "?," : "?)";
  return text;
}

}  // namespace

StoreProps::StoreProps(std::int64_t objectVersion, DbTransaction* transaction, boost::shared_ptr<ILogger> logger,
                       ErrorReporter* errorReporter)
    : objectVersion_(objectVersion),
      transaction_(transaction),
      logger_(std::move(logger)),
      errorReporter_(errorReporter) {}

// The marker count is the four leading arguments plus the size of the pack, so the number of
// values passed must match the parameters of the named procedure. A caller that passes a string
// and a blob gets six markers.
template <class... Values>
HRESULT StoreProps::internalStoreProp(const char* procedure, ULONG tag, ULONG index, const Values&... values) noexcept {
  try {
    SqlClient::IStatementPtr statement = transaction_->prepare(procedureText(procedure, 4 + sizeof...(Values)));
    statement->Set(1, objectVersion_);
    // The casts keep the 16 bits and change only their reading: property id 0x8001 is bound as
    // -32767. Code that compares ids with the stored column has to use the same signed form.
    statement->Set(2, static_cast<std::int16_t>(tag >> 16));
    statement->Set(3, static_cast<std::int16_t>(tag & 0xFFFF));
    statement->Set(4, static_cast<std::int32_t>(index));
    // The comma fold below runs left to right, so the values take positions 5, 6 and so on in the
    // order the caller wrote them.
    int position = 5;
    ((bindValue(statement, position++, values)), ...);
    statement->Execute();
    return S_OK;
  } catch (const std::exception& error) {
    // The HRESULT made here is more than a report: storeStringProp examines it to decide whether
    // to repair the text and write again.
    return DbUtilities::handleException(logger_, errorReporter_, error, __FILE__, __LINE__,
                                        "StoreProps::internalStoreProp");
  }
}

// Only the property id is passed, without the type or an element index, so the call is not limited
// to one element.
HRESULT StoreProps::deleteStoredProp(ULONG tag) noexcept {
  try {
    SqlClient::IStatementPtr statement = transaction_->prepare(procedureText("delete_property", 2));
    statement->Set(1, objectVersion_);
    statement->Set(2, static_cast<std::int16_t>(tag >> 16));
    statement->Execute();
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logger_, errorReporter_, error, __FILE__, __LINE__,
                                        "StoreProps::deleteStoredProp");
  }
}

// The null test has to come first: storeProp passes an empty pointer when the cache mode selects
// no storage.
bool StoreProps::cachingOn(const boost::shared_ptr<DbCache::Storage>& storage) const {
  return storage && !storage->getMainStorage()->isDisabled();
}

USHORT StoreProps::rowFlags() const { return transaction_->isClientConnection() ? 1 : 0; }

// The blob is created on the transaction that also prepares the procedure call, so the row and the
// blob it refers to belong to the same unit of work. The caller writes the blob and closes it
// before binding it.
SqlClient::IBlobPtr StoreProps::createStreamBlob() const {
  SqlClient::IBlobPtr blob =
      SqlClient::BlobFactory(transaction_->getConnection()->getAttachment(), transaction_->getTransaction());
  blob->Create(kStreamBlob);
  return blob;
}

// ---- Single rows

HRESULT StoreProps::storeNumericProp(ULONG tag, ULONG index, std::int64_t value) {
  return internalStoreProp("create_numeric_property", tag, index, value);
}

HRESULT StoreProps::storeRealProp(ULONG tag, ULONG index, double value) {
  return internalStoreProp("create_real_property", tag, index, value);
}

// A null text is stored as an empty one. The length stops at the first zero unit and decides the
// form: 255 units go into the row alone, 256 take the long form.
HRESULT StoreProps::storeStringProp(ULONG tag, ULONG index, const char16_t* text) {
  text = orEmpty(text);
  const std::size_t count = unitCount(text);
  const auto write = [&](const char16_t* units) {
    if (count > kShortLimit) return storeLongStringProp(tag, index, units, count);
    return internalStoreProp("create_string_property", tag, index, toDatabaseText({units, count}));
  };
  const HRESULT hr = write(text);
  // Only these two results lead to a second attempt. Success and other failures are returned at
  // once, so an ordinary text is neither copied nor altered.
  if (hr != VESK_E_BAD_UTF && hr != VESK_E_INVALID_DB_INPUT) return hr;
  // The repair works on a copy because the caller's text is const. The second write reuses count,
  // so the repair must leave the number of units unchanged.
  std::u16string repaired(text, count);
  repairUnpairedSurrogates(repaired);
  const HRESULT retried = write(repaired.c_str());
  return FAILED(retried) ? retried : VESK_W_INVALID_UNICODE;
}

// The length test also protects the prefix taken below, which reads exactly kShortLimit units from
// text. The row receives that prefix beside the blob.
HRESULT StoreProps::storeLongStringProp(ULONG tag, ULONG index, const char16_t* text, std::size_t count) {
  if (count <= kShortLimit) return E_INVALIDARG;
  SqlClient::IBlobPtr blob;
  const HRESULT hr = prepareStringBlob(text, count, blob);
  if (FAILED(hr)) return hr;
  return internalStoreProp("create_long_string_property", tag, index, toDatabaseText({text, kShortLimit}), blob);
}

// The size is tested before the pointer: an empty value with a null pointer is stored as zero
// bytes, while cb = 5 with a null pointer is E_INVALIDARG. The static byte gives the empty binding
// a non-null address.
HRESULT StoreProps::storeBinaryProp(ULONG tag, ULONG index, const SBinary& value) {
  static const char kNothing = 0;
  if (value.cb == 0) return internalStoreProp("create_binary_property", tag, index, Bytes{&kNothing, 0});
  if (value.lpb == nullptr) return E_INVALIDARG;
  if (value.cb > kShortLimit) return storeLongBinaryProp(tag, index, value);
  return internalStoreProp("create_binary_property", tag, index, Bytes{value.lpb, static_cast<std::int32_t>(value.cb)});
}

// Unlike the long string form, the row gets only the blob and no leading part of the value.
HRESULT StoreProps::storeLongBinaryProp(ULONG tag, ULONG index, const SBinary& value) {
  SqlClient::IBlobPtr blob;
  const HRESULT hr = prepareBinaryBlob(value, blob);
  if (FAILED(hr)) return hr;
  return internalStoreProp("create_long_binary_property", tag, index, blob);
}

// Binds the 16 bytes of the structure as they lie in memory, with no conversion to text or change
// of byte order.
HRESULT StoreProps::storeGuidProp(ULONG tag, ULONG index, const GUID& value) {
  return internalStoreProp("create_guid_property", tag, index, Bytes{&value, 16});
}

// The type is changed before the write, so the row carries PT_MV_UNICODE. The short or long form
// then depends on the decoded UTF-16 length, not on the number of ANSI bytes.
HRESULT StoreProps::storeString8Element(ULONG tag, ULONG index, const char* text) {
  const std::u16string wide = ansiToUtf16(text);
  return storeStringProp(withType(tag, PT_MV_UNICODE), index, wide.c_str());
}

// ---- Blobs

HRESULT StoreProps::prepareStringBlob(const char16_t* text, std::size_t count, SqlClient::IBlobPtr& blob) {
  try {
    SqlClient::IBlobPtr made = createStreamBlob();
    for (std::size_t start = 0; start < count;) {
      std::size_t length = std::min(kStringPiece, count - start);
      // With 5000 units and a high surrogate at index 4095, the first piece shrinks to 4095 units
      // and the second starts with the whole pair. The last piece is never shortened: a lone high
      // surrogate at the end would otherwise give length 0 and the loop would not advance.
      if (start + length < count && isHighSurrogate(text[start + length - 1])) --length;
      const std::string piece = toDatabaseText({text + start, length});
      // The size fits 16 bits: a UTF-16 unit takes at most three bytes of UTF-8, so 4096 units
      // give at most 12288. Raising kStringPiece has to respect that bound.
      made->Write(piece.data(), static_cast<std::uint16_t>(piece.size()));
      start += length;
    }
    made->Close();
    // Assigned only after Close succeeded, so a failure leaves the caller's pointer as it was.
    blob = made;
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logger_, errorReporter_, error, __FILE__, __LINE__,
                                        "StoreProps::prepareStringBlob");
  }
}

HRESULT StoreProps::prepareBinaryBlob(const SBinary& value, SqlClient::IBlobPtr& blob) {
  try {
    SqlClient::IBlobPtr made = createStreamBlob();
    ULONG start = 0;
    // The test stands at the end so that an empty value still makes its one write. For 70000 bytes
    // the pieces are 32767, 32767 and 4466, each within the 16-bit length that Write is given.
    do {
      const ULONG length = std::min<ULONG>(kBinaryPiece, value.cb - start);
      made->Write(value.lpb + start, static_cast<std::uint16_t>(length));
      start += length;
    } while (start < value.cb);
    made->Close();
    blob = made;
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logger_, errorReporter_, error, __FILE__, __LINE__,
                                        "StoreProps::prepareBinaryBlob");
  }
}

// ---- Whole values

template <class Array, class Writer>
HRESULT StoreProps::storeMultiValuedProp(const boost::shared_ptr<DbCache::Storage>& storage, const SPropValue& value,
                                         const Array& array, Writer writer) {
  // Tested before anything is written or deleted, so a null array leaves the stored rows alone,
  // even when its count is 0.
  if (array.values == nullptr) return E_INVALIDARG;
  // The writer gets the tag of the original value, while the cache entry below uses the tag of
  // cacheValue. The two differ for PT_MV_STRING8.
  const ULONG tag = value.ulPropTag;
  bool invalidUnicode = false;
  HRESULT hr = S_OK;
  // With no elements there is no write of element 0 to drop the old rows, so they are deleted
  // explicitly.
  if (array.cValues == 0) hr = deleteStoredProp(tag);
  // The loop stops at the first failure. Rows already written are not undone here; that is left to
  // whoever owns the transaction.
  for (ULONG i = 0; i < array.cValues && SUCCEEDED(hr); ++i) {
    hr = writer(tag, i, array.values[i]);
    // The warning is set aside so that the remaining elements are still written. The caller sees
    // S_OK, and only the cache entry keeps the mark.
    if (hr == VESK_W_INVALID_UNICODE) {
      invalidUnicode = true;
      hr = S_OK;
    }
  }
  if (FAILED(hr) || !cachingOn(storage)) return hr;
  storage->setPropertyValue(objectVersion_, array.cacheValue.ulPropTag,
                            PropTransferFormat(array.cacheValue, 0, rowFlags(), invalidUnicode), true);
  return hr;
}

namespace {

// The elements of one multi-valued value and the value the cache receives for it.
template <class Element>
struct Elements {
  ULONG cValues;
  const Element* values;
  // A shallow copy: its pointers still refer to the arrays of the source value, which must live
  // until the cache update is done.
  SPropValue cacheValue;
};

// For types that are cached as they came, the source value itself serves as the cache value.
// PT_MV_STRING8 fills its Elements by hand instead.
template <class Element>
Elements<Element> elementsOf(const SPropValue& value, ULONG count, const Element* values) {
  return {count, values, value};
}

}  // namespace

HRESULT StoreProps::storeProp(const SPropValue* value, int cacheMode) {
  if (value == nullptr) return E_INVALIDARG;
  const boost::shared_ptr<DbCache::Storage> storage = cacheMode == 2   ? transaction_->getStorage()
                                                      : cacheMode == 1 ? transaction_->getSecondStorage()
                                                                       : boost::shared_ptr<DbCache::Storage>();
  const ULONG tag = value->ulPropTag;
  const _PV& v = value->Value;
  // These two lambdas widen shorter integers to std::int64_t and float to double, so one writer
  // serves several property types and bindValue finds an exact overload.
  const auto numeric = [this](ULONG t, ULONG i, std::int64_t n) { return storeNumericProp(t, i, n); };
  const auto real = [this](ULONG t, ULONG i, double d) { return storeRealProp(t, i, d); };

  if ((tag & MV_FLAG) != 0) {
    switch (PROP_TYPE(tag)) {
      case PT_MV_I2:
        return storeMultiValuedProp(storage, *value, elementsOf(*value, v.MVi.cValues, v.MVi.lpi), numeric);
      case PT_MV_LONG:
        return storeMultiValuedProp(storage, *value, elementsOf(*value, v.MVl.cValues, v.MVl.lpl), numeric);
      case PT_MV_R4:
        return storeMultiValuedProp(storage, *value, elementsOf(*value, v.MVflt.cValues, v.MVflt.lpflt), real);
      case PT_MV_DOUBLE:
        return storeMultiValuedProp(storage, *value, elementsOf(*value, v.MVdbl.cValues, v.MVdbl.lpdbl), real);
      case PT_MV_APPTIME:
        return storeMultiValuedProp(storage, *value, elementsOf(*value, v.MVat.cValues, v.MVat.lpat), real);
      case PT_MV_CURRENCY:
        return storeMultiValuedProp(storage, *value, elementsOf(*value, v.MVcur.cValues, v.MVcur.lpcur),
                                    [&](ULONG t, ULONG i, const CURRENCY& c) { return numeric(t, i, c.int64); });
      case PT_MV_I8:
        return storeMultiValuedProp(
            storage, *value, elementsOf(*value, v.MVli.cValues, v.MVli.lpli),
            [&](ULONG t, ULONG i, const LARGE_INTEGER& n) { return numeric(t, i, n.QuadPart); });
      case PT_MV_SYSTIME:
        return storeMultiValuedProp(
            storage, *value, elementsOf(*value, v.MVft.cValues, v.MVft.lpft),
            [&](ULONG t, ULONG i, const FILETIME& ft) {
              // The high half is widened before the shift, since shifting a 32-bit value by 32 is
              // undefined. High 1 and low 2 give 4294967298.
              return numeric(
                  t, i,
                  static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime));
            });
      case PT_MV_CLSID:
        return storeMultiValuedProp(storage, *value, elementsOf(*value, v.MVguid.cValues, v.MVguid.lpguid),
                                    [this](ULONG t, ULONG i, const GUID& g) { return storeGuidProp(t, i, g); });
      case PT_MV_BINARY:
        return storeMultiValuedProp(storage, *value, elementsOf(*value, v.MVbin.cValues, v.MVbin.lpbin),
                                    [this](ULONG t, ULONG i, const SBinary& b) { return storeBinaryProp(t, i, b); });
      case PT_MV_UNICODE:
        return storeMultiValuedProp(
            storage, *value, elementsOf(*value, v.MVszW.cValues, v.MVszW.lppszW),
            [this](ULONG t, ULONG i, const LPWSTR text) { return storeStringProp(t, i, text); });
      case PT_MV_STRING8: {
        // Stored and cached as PT_MV_UNICODE: the cache holds the decoded texts.
        std::vector<std::u16string> texts;
        std::vector<LPWSTR> pointers;
        // With a null array both vectors stay empty, and storeMultiValuedProp then rejects the
        // value because elements.values is null.
        if (v.MVszA.lppszA != nullptr) {
          for (ULONG i = 0; i < v.MVszA.cValues; ++i) texts.push_back(ansiToUtf16(v.MVszA.lppszA[i]));
          // The pointers are collected in a second loop because push_back can move the strings
          // while texts grows, which would leave earlier pointers dangling.
          for (auto& text : texts) pointers.push_back(text.data());
        }
        SPropValue unicode{withType(tag, PT_MV_UNICODE), 0, {}};
        unicode.Value.MVszW = {v.MVszA.cValues, pointers.data()};
        // The elements are the original ANSI texts, decoded again by storeString8Element as they
        // are written; the decoded copy serves the cache. texts and pointers are locals, so the
        // cache update has to happen before this block is left, as it does inside the call below.
        Elements<LPSTR> elements{v.MVszA.cValues, v.MVszA.lppszA, unicode};
        return storeMultiValuedProp(storage, *value, elements, [this](ULONG t, ULONG i, const LPSTR text) {
          return storeString8Element(t, i, text);
        });
      }
      default: return MAPI_E_INVALID_TYPE;
    }
  }

  HRESULT hr = S_OK;
  bool invalidUnicode = false;
  switch (PROP_TYPE(tag)) {
    // Nothing is written or cached for this type; it is accepted only with property id 0.
    case PT_NULL: return PROP_ID(tag) == 0 ? S_OK : MAPI_E_INVALID_TYPE;
    // Reports success without touching the database or the cache, so a row stored earlier for the
    // same id stays.
    case PT_ERROR: return S_OK;
    case PT_OBJECT: return E_INVALIDARG;
    case PT_I2: hr = storeNumericProp(tag, 0, v.i); break;
    case PT_LONG: hr = storeNumericProp(tag, 0, v.l); break;
    case PT_R4: hr = storeRealProp(tag, 0, v.flt); break;
    case PT_DOUBLE: hr = storeRealProp(tag, 0, v.dbl); break;
    case PT_APPTIME: hr = storeRealProp(tag, 0, v.at); break;
    case PT_CURRENCY: hr = storeNumericProp(tag, 0, v.cur.int64); break;
    case PT_I8: hr = storeNumericProp(tag, 0, v.li.QuadPart); break;
    case PT_BOOLEAN: hr = storeNumericProp(tag, 0, static_cast<std::int64_t>(v.b)); break;
    case PT_SYSTIME:
      hr = storeNumericProp(
          tag, 0,
          static_cast<std::int64_t>((static_cast<std::uint64_t>(v.ft.dwHighDateTime) << 32) | v.ft.dwLowDateTime));
      break;
    case PT_CLSID:
      if (v.lpguid == nullptr) return E_INVALIDARG;
      hr = storeGuidProp(tag, 0, *v.lpguid);
      break;
    case PT_BINARY: hr = storeBinaryProp(tag, 0, v.bin); break;
    case PT_UNICODE:
      hr = storeStringProp(tag, 0, v.lpszW);
      // The replaced surrogates are not reported to the caller; the flag passes the fact on to the
      // cache entry instead.
      if (hr == VESK_W_INVALID_UNICODE) {
        hr = S_OK;
        invalidUnicode = true;
      }
      break;
    // This case updates the cache itself and returns, because the shared update at the end would
    // store the ANSI value under its PT_STRING8 tag, while the row is written as PT_UNICODE.
    case PT_STRING8: {
      std::u16string text = ansiToUtf16(v.lpszA);
      hr = storeStringProp(withType(tag, PT_UNICODE), 0, text.c_str());
      if (SUCCEEDED(hr) && cachingOn(storage)) {
        storage->setPropertyValue(objectVersion_, withType(tag, PT_UNICODE),
                                  PropTransferFormat(withType(tag, PT_UNICODE), text, 0, rowFlags(), false), true);
      }
      return hr;
    }
    default: return MAPI_E_INVALID_TYPE;
  }
  // Reached only by cases that leave the switch with break, whose row was written under the
  // unchanged tag.
  if (SUCCEEDED(hr) && cachingOn(storage))
    storage->setPropertyValue(objectVersion_, tag, PropTransferFormat(*value, 0, rowFlags(), invalidUnicode), true);
  return hr;
}

HRESULT StoreProps::storeStreamProp(ULONG tag, IStream* stream) noexcept {
  try {
    const ULONG type = PROP_TYPE(tag);
    // raise leaves by an exception, which the handler at the end turns into the returned HRESULT.
    // The code after these tests can therefore rely on a stream and one of the three types.
    if (stream == nullptr) VESK_HERE("StoreProps::storeStreamProp").raise(E_INVALIDARG);
    if (type != PT_STRING8 && type != PT_UNICODE && type != PT_BINARY)
      VESK_HERE("StoreProps::storeStreamProp").raise(E_INVALIDARG);

    // The limit is in bytes: 510 bytes are 255 UTF-16 units, while ANSI and binary values count
    // one byte each.
    const ULONG limit = type == PT_UNICODE ? 510 : 255;
    char buffer[512] = {};
    ULONG read = 0;
    // One byte more than the limit is requested to tell short from long: for PT_UNICODE, 510 bytes
    // read mean a short value and 511 a long one. The buffer of 512 still keeps a zero byte after
    // the largest read.
    const HRESULT readResult = stream->Read(buffer, limit + 1, &read);
    if (FAILED(readResult)) VESK_HERE("StoreProps::storeStreamProp").raise(readResult);
    // The probe has consumed the beginning of the stream; without the rewind the blob of a long
    // value would lack it.
    StreamUtils::rewindStream(stream);

    const bool isLong = read > limit;
    const ULONG count = isLong ? limit : read;
    // Clears the extra probe byte, so that a long PT_STRING8 text ends after 255 bytes when the
    // buffer is read as a zero-terminated string.
    if (isLong) std::memset(buffer + limit, 0, sizeof(buffer) - limit);

    SqlClient::IBlobPtr blob;
    std::string first;
    bool more = false;
    if (isLong) {
      ComPtr<IStream> converted;
      IStream* source = stream;
      // Text is converted to UTF-8 in a temporary stream before it reaches the blob; binary data
      // is copied straight from the caller's stream.
      if (type != PT_BINARY) {
        const HRESULT made = createWrappedStream(2, converted.put(), 1, false, false, false);
        if (FAILED(made)) VESK_HERE("StoreProps::storeStreamProp").raise(made);
        if (type == PT_UNICODE)
          StreamConvertor::instance()->unicodeToUtf8(stream, converted.get());
        else
          StreamConvertor::instance()->ansiToUtf8(stream, converted.get());
        // The conversion leaves the position behind the written text, so the copy into the blob
        // needs it set back to the start.
        StreamUtils::rewindStream(converted.get());
        source = converted.get();
      }
      blob = createStreamBlob();
      // Besides filling the blob, this call supplies first and more, which are used for the cache
      // entry at the end.
      StreamUtils::streamToBlob(source, blob, first, more);
      blob->Close();
    }

    std::string shortText;
    if (type == PT_UNICODE) {
      // Whole units only: an odd last byte is dropped. The bytes are copied because a char buffer
      // need not be aligned for char16_t. The resize then cuts the text at its first zero unit, as
      // storeStringProp does by measuring its length.
      std::u16string units(count / 2, u'\0');
      std::memcpy(units.data(), buffer, units.size() * 2);
      units.resize(std::char_traits<char16_t>::length(units.c_str()));
      shortText = toDatabaseText(units);
    } else if (type == PT_STRING8) {
      shortText = ansiToUtf8(buffer);
    }

    const ULONG textTag = withType(tag, PT_UNICODE);
    HRESULT hr = S_OK;
    if (type == PT_BINARY) {
      // An empty stream binds zero bytes from buffer, whose address is never null, so it needs no
      // special case.
      hr = isLong
               ? internalStoreProp("create_long_binary_property", tag, 0, blob)
               : internalStoreProp("create_binary_property", tag, 0, Bytes{buffer, static_cast<std::int32_t>(count)});
    } else {
      // For a long text, shortText holds only the leading part, as in storeLongStringProp. The
      // result is returned as it is, without the repaired second write of storeStringProp.
      hr = isLong ? internalStoreProp("create_long_string_property", textTag, 0, shortText, blob)
                  : internalStoreProp("create_string_property", textTag, 0, shortText);
    }
    if (FAILED(hr)) return hr;

    // No cache mode is taken here, so the second storage is never updated by this method.
    const boost::shared_ptr<DbCache::Storage> storage = transaction_->getStorage();
    if (!cachingOn(storage)) return S_OK;
    const std::int32_t truncated = more ? 1 : 0;
    if (type == PT_BINARY) {
      // The explicit count keeps zero bytes inside a short binary value, which a zero-terminated
      // read would cut off.
      const std::string bytes = isLong ? first : std::string(buffer, count);
      storage->setPropertyValue(objectVersion_, tag, PropTransferFormat(tag, bytes, truncated, rowFlags()), true);
    } else {
      // The cache entry is decoded from the UTF-8 sent to the database: the first chunk of a long
      // text, or the whole of a short one. It is filed under textTag so that it matches the type
      // of the row.
      const std::u16string text = utf::utf8ToUtf16(isLong ? first : shortText);
      storage->setPropertyValue(objectVersion_, textTag,
                                PropTransferFormat(textTag, text, truncated, rowFlags(), false), true);
    }
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logger_, errorReporter_, error, __FILE__, __LINE__,
                                        "StoreProps::storeStreamProp");
  }
}
