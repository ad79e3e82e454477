#pragma once
// StoreProps writes property values of one object version into the store database,
// inside the caller's transaction, through the store's property procedures, and records
// each written value in the transaction's cache storage so that later reads of the same
// transaction see it. A writer is made for one write and dropped.
//
// Text always reaches the database as UTF-8 under a PT_UNICODE type: PT_STRING8 is
// decoded from the ANSI code page first. Texts over 255 UTF-16 units and byte arrays
// over 255 bytes take the long form, with the whole value in a blob. Multi-valued values
// are written one row per element, element 0 first (which drops rows of higher indexes).
//
// Cache modes: 2 the transaction's storage, 1 its second storage, any other none. A
// cache update is made only when the storage exists and caching is on for it.

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ErrorReporter.h"
#include "common/ILogger.h"
#include "platform/com/Stream.h"
#include "platform/mapi/MapiStructs.h"
#include "sqlclient/Pointers.h"

class DbTransaction;
namespace DbCache {
class Storage;
}

class StoreProps {
 public:
  StoreProps(std::int64_t objectVersion, DbTransaction* transaction, boost::shared_ptr<ILogger> logger,
             ErrorReporter* errorReporter);

  // Writes the value by its type and updates the storage of the cache mode. A failed
  // write caches nothing. Conversion failures (out of memory) raise.
  HRESULT storeProp(const SPropValue* value, int cacheMode);

  // Writes a PT_STRING8, PT_UNICODE or PT_BINARY value read from the stream (rewound
  // first) and caches at most its first 32767-byte chunk, marked truncated when more
  // followed, in the transaction's storage. Every failure comes back as an HRESULT.
  HRESULT storeStreamProp(ULONG tag, IStream* stream) noexcept;

  // ---- One database row each (the element index is 0 for a single value)
  HRESULT storeNumericProp(ULONG tag, ULONG index, std::int64_t value);
  HRESULT storeRealProp(ULONG tag, ULONG index, double value);
  // Short or long form by the length in UTF-16 units; a text the database refuses is
  // written once more with its unpaired surrogates replaced, answering
  // VESK_W_INVALID_UNICODE when that succeeds.
  HRESULT storeStringProp(ULONG tag, ULONG index, const char16_t* text);
  // E_INVALIDARG for 255 units or fewer.
  HRESULT storeLongStringProp(ULONG tag, ULONG index, const char16_t* text, std::size_t count);
  HRESULT storeBinaryProp(ULONG tag, ULONG index, const SBinary& value);
  HRESULT storeLongBinaryProp(ULONG tag, ULONG index, const SBinary& value);
  HRESULT storeGuidProp(ULONG tag, ULONG index, const GUID& value);
  // The ANSI text decoded and written as an element of PT_MV_UNICODE.
  HRESULT storeString8Element(ULONG tag, ULONG index, const char* text);

  // ---- Blobs of long values, created, written and closed
  // Pieces of at most 4096 UTF-16 units, each one segment of UTF-8; a surrogate pair is
  // never split between two pieces.
  HRESULT prepareStringBlob(const char16_t* text, std::size_t count, SqlClient::IBlobPtr& blob);
  // Pieces of at most 32767 bytes; an empty value is one empty write.
  HRESULT prepareBinaryBlob(const SBinary& value, SqlClient::IBlobPtr& blob);

  static constexpr std::size_t kShortLimit = 255;
  static constexpr std::size_t kStringPiece = 4096;
  static constexpr std::size_t kBinaryPiece = 32767;

 private:
  // One procedure call: the object version, the property id and type (both signed
  // 16-bit), the element index, then the values. S_OK, or the HRESULT of the failure.
  template <class... Values>
  HRESULT internalStoreProp(const char* procedure, ULONG tag, ULONG index, const Values&... values) noexcept;

  // Writes the cValues elements in order; caches the whole value when all were written.
  template <class Array, class Writer>
  HRESULT storeMultiValuedProp(const boost::shared_ptr<DbCache::Storage>& storage, const SPropValue& value,
                               const Array& array, Writer writer);
  // Removes every stored row of the property, so that an empty array leaves none behind.
  HRESULT deleteStoredProp(ULONG tag) noexcept;

  bool cachingOn(const boost::shared_ptr<DbCache::Storage>& storage) const;
  USHORT rowFlags() const;
  SqlClient::IBlobPtr createStreamBlob() const;

  const std::int64_t objectVersion_;
  DbTransaction* const transaction_;
  const boost::shared_ptr<ILogger> logger_;
  ErrorReporter* const errorReporter_;
};
