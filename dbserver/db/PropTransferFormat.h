#pragma once
// PropTransferFormat: one MAPI property value on its way between database rows, the
// object and property cache (whose entries are QueryParams), the SPropValue arrays
// handed to clients and streams.
//
// A record either borrows memory that another object owns (a caller's SPropValue,
// std::string or std::u16string), or owns data that its setters allocated in the
// caller's MAPI allocation chain (task memory): given as `parent`, never freed by the
// record, released with the chain's root. Only an owned value is copied into an
// SPropValue, and only an owned value of the same type is extended by a setter; any
// other setter call first drops the value (without touching its memory) and starts an
// empty record of the new type. Multi-valued values are built by one setter call per
// element, in order, on arrays that grow by 5 elements.
//
// Narrow text (PT_STRING8, PT_MV_STRING8) is always in the ANSI code page, whichever
// road it takes; wide text is UTF-16. Text stored in the database is UTF-8.
//
// Tags that carry MV_INSTANCE (0x2000) keep the bit in `tag`, while `type` is the
// single-valued base type and `isMvInstance` is set.
//
// Setters and conversions report through their HRESULT; allocation failures and
// refusals of the MAPI allocation raise HResultException, and an over-long size
// std::overflow_error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbserver/db/QueryParam.h"
#include "platform/com/Stream.h"
#include "platform/mapi/MapiStructs.h"

struct PropTransferFormat {
  enum StorageMode : std::int32_t {
    STORAGE_OWNED = 0,
    STORAGE_BORROWED = 1,
    // Borrowed wide text known to hold unpaired surrogates: it becomes a QueryParam
    // with each of them replaced by U+FFFD, as the database stored it.
    STORAGE_BORROWED_INVALID_UNICODE = 2,
  };

  enum State : std::int32_t {
    STATE_VALUE = 0,
    STATE_NOT_FOUND = 1,
    STATE_EMPTY = 2,
    STATE_OUT_OF_MEMORY = 3,
  };

  // The property tag as it is handed out, MV_INSTANCE bit included.
  ULONG tag;
  // Laid out as SPropValue::Value: tag and value together read as an SPropValue.
  _PV value;
  // The type of the held value; the base type for an MV_INSTANCE tag.
  USHORT type;
  // The property row's flags: 1 changed on a client connection, 2 deleted there.
  USHORT flags;
  // Units of a single PT_UNICODE value, bytes of a single PT_STRING8 value, else 0.
  std::size_t length;
  // Elements allocated for an owned multi-valued array.
  ULONG capacity;
  // Non-zero when the value holds only the leading part of a longer one.
  std::int32_t isTruncated;
  StorageMode storageMode;
  bool isMvInstance;
  State state;

  // The empty value: PR_NULL, PT_NULL, owned, STATE_EMPTY, everything else zero.
  PropTransferFormat() noexcept;

  // Constructors take their values as they stand and do not reduce MV_INSTANCE types.
  // When the tag's type is not one that the form accepts, the record is the empty value.
  // The borrowing forms must not outlive what they borrow.

  // Any type; borrows the pointers of the value.
  PropTransferFormat(const SPropValue& prop, std::int32_t isTruncated, USHORT flags, bool invalidUnicode);
  // PT_BINARY; borrows the bytes.
  PropTransferFormat(ULONG tag, const BYTE* bytes, ULONG count, std::int32_t isTruncated, USHORT flags);
  // PT_I2, PT_LONG, PT_I8 and PT_SYSTIME: the 8 bytes are copied; owned.
  PropTransferFormat(ULONG tag, const void* eightBytes, USHORT flags);
  // PT_UNICODE; borrows the characters.
  PropTransferFormat(ULONG tag, const std::u16string& text, std::int32_t isTruncated, USHORT flags,
                     bool invalidUnicode);
  PropTransferFormat(ULONG tag, std::u16string&& text, std::int32_t isTruncated, USHORT flags,
                     bool invalidUnicode) = delete;
  // PT_STRING8 or PT_BINARY; borrows the bytes.
  PropTransferFormat(ULONG tag, const std::string& bytes, std::int32_t isTruncated, USHORT flags);
  PropTransferFormat(ULONG tag, std::string&& bytes, std::int32_t isTruncated, USHORT flags) = delete;

  // ---- Setters: S_OK, or E_INVALIDARG for a type the setter does not take or a missing
  // parent, which leaves an empty record of the tag's type. `clear` empties an array
  // before the element is appended. Multi-valued types need a parent; so does all
  // text, binary and GUID data.

  // PT_I2, PT_BOOLEAN (low 16 bits), PT_LONG (low 32), PT_CURRENCY, PT_I8, PT_SYSTIME
  // (low 32 bits dwLowDateTime), and appends to PT_MV_I2, PT_MV_LONG, PT_MV_CURRENCY,
  // PT_MV_I8 and PT_MV_SYSTIME.
  HRESULT setNumeric(void* parent, ULONG tag, std::int64_t number, bool clear, USHORT rowFlags);
  // PT_FLOAT, PT_DOUBLE, PT_APPTIME and their multi-valued types.
  HRESULT setDouble(void* parent, ULONG tag, double number, bool clear, USHORT rowFlags);
  // UTF-16 text into PT_UNICODE, PT_STRING8 and their multi-valued types.
  HRESULT setString(void* parent, ULONG tag, std::u16string_view text, bool clear, std::int32_t truncated,
                    USHORT rowFlags);
  // UTF-8 text into PT_UNICODE, PT_STRING8 and their multi-valued types.
  HRESULT setString(void* parent, ULONG tag, std::string_view utf8, bool clear, std::int32_t truncated,
                    USHORT rowFlags);
  // PT_BINARY (null bytes: an empty value), PT_CLSID (exactly 16 bytes), PT_MV_BINARY and
  // PT_MV_CLSID.
  HRESULT setBinary(void* parent, ULONG tag, const BYTE* bytes, ULONG count, bool clear, std::int32_t truncated,
                    USHORT rowFlags);
  HRESULT setBinary(void* parent, ULONG tag, const std::string& bytes, bool clear, std::int32_t truncated,
                    USHORT rowFlags);
  // PT_CLSID and PT_MV_CLSID.
  HRESULT setGuid(void* parent, ULONG tag, const GUID& guid, bool clear, USHORT rowFlags);

  // ---- States: PT_ERROR values under the tag's property id.
  // MAPI_E_NOT_FOUND, STATE_NOT_FOUND.
  void setNotFound(ULONG errorTag);
  // E_OUTOFMEMORY, STATE_OUT_OF_MEMORY: a value too large to hand out.
  void setOutOfMemory(ULONG errorTag);
  // The code; the state of an owned PT_ERROR value stays, any other record is STATE_EMPTY.
  void setError(ULONG errorTag, HRESULT code);
  // Back to the empty value.
  void reset() noexcept;
  // The preparation every setter makes: unless the record is owned and of the tag's
  // reduced type already, it becomes empty with that type.
  void prepareForType(ULONG forTag) noexcept;

  // ---- Queries and copies
  // The element count of a multi-valued value, else 1.
  ULONG getValueCount() const noexcept;
  // False when empty or when the id is already the tag's; else the tag becomes the id
  // with the held type.
  bool changePropId(USHORT id) noexcept;
  // True for PT_UNSPECIFIED, or for the held type and instance choice.
  bool matchesTag(ULONG requestedType) const noexcept;
  // Only an owned record: a shallow copy of tag and value; false leaves `out` untouched.
  bool copyToSPropValue(SPropValue& out) const noexcept;
  // `out` as this value of the requested type (an MV_INSTANCE type asks for the element
  // at elementIndex): S_FALSE for the held type without deep (a shallow copy), S_OK
  // otherwise, MAPI_E_UNEXPECTED_TYPE for a pair that does not convert, E_FAIL for an
  // element that does not exist, E_INVALIDARG without a parent where data is copied.
  // `out` keeps this record's flags, truncation, state and storage mode.
  HRESULT convertTo(ULONG requestedType, ULONG elementIndex, void* parent, PropTransferFormat& out, bool deep) const;
  // Replaces a multi-valued value by its element at index as the single-valued type:
  // S_OK, or E_FAIL for an index past the end or a type that the element does not give.
  HRESULT extractElement(ULONG singleType, ULONG index, void* parent);
  // The value (the element at index of a multi-valued one) as a cache parameter: S_OK,
  // or MAPI_E_NOT_FOUND for an index past the end. Types without a parameter form give
  // qtNone.
  HRESULT toQueryParam(QueryParam& out, ULONG index) const;
  // A cached parameter into this record under the tag (appended for multi-valued tags).
  // Values over their limit give STATE_OUT_OF_MEMORY and E_OUTOFMEMORY; with
  // truncateLongValues text is cut to 255 units; a truncated entry does not answer a
  // full read (S_OK, record untouched); S_FALSE for types without a parameter form.
  // Setter failures raise.
  HRESULT setQueryParam(const QueryParam& param, USHORT rowFlags, ULONG forTag, void* parent, bool truncateLongValues,
                        std::int32_t truncated);
  // Writes PT_UNICODE (as UTF-16 or, asked as PT_STRING8, ANSI) or PT_BINARY values to the
  // stream at its position, without terminator, and rewinds it when asked: S_OK;
  // E_INVALIDARG for a null stream; MAPI_E_NO_SUPPORT for any other combination.
  // Requested type 0 is the held type. Failing writes raise.
  HRESULT writeToStream(ULONG requestedType, IStream* stream, bool rewind) const;

  // UTF-8 bytes in the ANSI code page; what it lacks becomes "?".
  static std::string utf8ToAnsi(const char* bytes, std::size_t count);

 private:
  struct Reduced {
    USHORT type;
    bool instance;
  };
  static Reduced reduce(ULONG tagOrType) noexcept;

  void* mvArray() const noexcept;
  void setMvArray(void* array) noexcept;
  // Room for one more element of a multi-valued value (see the file comment).
  void growMvArray(void* parent, bool clear, std::size_t elementSize);
  // The slot of the next element, after growMvArray.
  template <class T>
  T& nextElement() noexcept {
    return static_cast<T*>(mvArray())[value.MVl.cValues];
  }
  // Stores text of the held text type: wide for PT_UNICODE and PT_MV_UNICODE, narrow
  // (ANSI) for PT_STRING8 and PT_MV_STRING8.
  void storeWide(void* parent, bool clear, std::u16string_view text);
  void storeNarrow(void* parent, bool clear, std::string_view text);
  void finishSet(ULONG setTag, USHORT rowFlags) noexcept;
  void makeOwnedError(ULONG errorTag) noexcept;
};

static_assert(offsetof(PropTransferFormat, tag) == offsetof(SPropValue, ulPropTag));
static_assert(offsetof(PropTransferFormat, value) == offsetof(SPropValue, Value));
static_assert(offsetof(PropTransferFormat, type) == sizeof(SPropValue));
