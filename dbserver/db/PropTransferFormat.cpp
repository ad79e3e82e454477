/*
 * Carries one property value between MAPI structures, the database's query parameters and streams,
 * converting text between UTF-16 and the ANSI code page on the way. An entry either borrows the
 * caller's memory, as most constructors set it up, or owns copies allocated under a parent block,
 * as the setters make them. A setter first calls prepareForType, then stores the value, then calls
 * finishSet; for a multi-valued type each call adds one element to an array that growMvArray
 * enlarges. The conversions work on a second entry and leave the source as it was, while
 * setQueryParam applies the size limits before it hands a value to a setter.
 */
#include "dbserver/db/PropTransferFormat.h"

#include <algorithm>
#include <cstring>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/StreamUtils.h"
#include "dbserver/db/TextRepairs.h"
#include "platform/hresults.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

namespace {

// Clears MV_FLAG and MV_INSTANCE: the single-valued base type.
constexpr ULONG kBaseTypeMask = 0xCFFF;
// Long values that a cached binary entry may hold whole besides multi-valued ones.
constexpr ULONG PR_NAMED_SEARCH_CRITERIA = 0xAF140102;
constexpr ULONG PR_HTML = 0x10130102;
constexpr ULONG PR_RTF_COMPRESSED = 0x10090102;
constexpr std::size_t kTableTextUnits = 255;
// Bytes of the UTF-8 form of a single-valued text, the same cap as on reads from the
// database, so that a text gets the same answer whether it comes from there or the cache.
constexpr std::size_t kTextLimit = 0x6000;
// Limits in bytes for a binary value; one of exactly the limit is still stored. Which one applies
// is chosen in setQueryParam.
constexpr std::size_t kTableBinaryLimit = 255;
constexpr std::size_t kBinaryLimit = 4096;
constexpr std::size_t kLongBinaryLimit = 0xFFFFFF;

// All copies made below take their memory from this one set of functions.
const MapiAllocFunctions& allocator() { return MapiAlloc::taskMemoryFunctions(); }

// The length of the UTF-8 form of the text; an unpaired surrogate counts as the three
// bytes of its replacement character.
std::size_t utf8Length(std::u16string_view text) {
  // Counts without converting, so a long text costs no allocation. For example "a", U+00E9, U+20AC
  // and one surrogate pair are five units and give 1 + 2 + 3 + 4 = 10 bytes.
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit < 0x80) {
      bytes += 1;
    } else if (unit < 0x800) {
      bytes += 2;
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      bytes += 4;
      // The low surrogate is already part of the four bytes; counting it again would add three.
      ++i;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

bool isMultiValued(ULONG type) { return (type & MV_FLAG) != 0; }

// Size of one array element, or 0 for a type that is not a known multi-valued one. The text types
// hold pointers in their arrays, and the 8 given for them assumes 64-bit pointers.
std::size_t elementSize(ULONG type) {
  switch (type) {
    case PT_MV_I2: return sizeof(SHORT);
    case PT_MV_LONG:
    case PT_MV_R4: return 4;
    case PT_MV_DOUBLE:
    case PT_MV_CURRENCY:
    case PT_MV_APPTIME:
    case PT_MV_I8:
    case PT_MV_SYSTIME:
    case PT_MV_STRING8:
    case PT_MV_UNICODE: return 8;
    case PT_MV_BINARY: return sizeof(SBinary);
    case PT_MV_CLSID: return sizeof(GUID);
    default: return 0;
  }
}

// A text that cannot be converted becomes an empty string, so callers cannot tell it from an empty
// text.
std::string toAnsi(std::u16string_view text) {
  if (text.empty()) return {};
  return utf16ToCodePage(CP_ACP, text).value_or(std::string());
}

std::u16string fromAnsi(std::string_view bytes) {
  if (bytes.empty()) return {};
  return codePageToUtf16(CP_ACP, bytes).value_or(std::u16string());
}

// A string view must not be built from a null pointer, so null is turned into an empty text here.
// The length runs to the first terminator.
std::string_view narrowOf(const char* text) { return text == nullptr ? std::string_view() : std::string_view(text); }
std::u16string_view wideOf(const char16_t* text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// The view of an empty text may have a null data pointer, so a literal is passed in its place. The
// copy is allocated under parent.
LPWSTR copyWide(std::u16string_view text, void* parent) {
  LPWSTR copy = nullptr;
  InternalMapiAlloc::copyStringWLen(text.empty() ? u"" : text.data(), size_cast<ULONG>(text.size()), &copy, parent,
                                    allocator());
  return copy;
}

LPSTR copyNarrow(std::string_view text, void* parent) {
  LPSTR copy = nullptr;
  InternalMapiAlloc::copyStringALen(text.empty() ? "" : text.data(), size_cast<ULONG>(text.size()), &copy, parent,
                                    allocator());
  return copy;
}

// Null or empty input gives a count of 0 and a null pointer, with no allocation.
SBinary copyBinary(const BYTE* bytes, ULONG count, void* parent) {
  SBinary copy{0, nullptr};
  if (bytes != nullptr && count != 0) {
    InternalMapiAlloc::copyBinaryData(bytes, count, &copy.lpb, &copy.cb, parent, allocator());
  }
  return copy;
}

GUID* copyGuid(const GUID& guid, void* parent) {
  GUID* copy = nullptr;
  InternalMapiAlloc::copyGuid(&guid, &copy, parent, allocator());
  return copy;
}

// The size is computed in 64 bits and narrowed once, in size_cast, so a large count cannot wrap to
// a small block before that.
template <class T>
T* allocArray(ULONG count, void* parent) {
  void* block = nullptr;
  InternalMapiAlloc::allocBuffer(&block, size_cast<ULONG>(std::uint64_t{count} * sizeof(T)), parent, allocator());
  return static_cast<T*>(block);
}

// The text of a wide value as the cache holds it: repaired when it is known to be invalid.
std::u16string cacheText(std::u16string_view text, PropTransferFormat::StorageMode mode) {
  std::u16string copy(text);
  if (mode == PropTransferFormat::STORAGE_BORROWED_INVALID_UNICODE) repairUnpairedSurrogates(copy);
  return copy;
}

}  // namespace

// ---- Construction ------------------------------------------------------------------

PropTransferFormat::PropTransferFormat() noexcept { reset(); }

// Takes over the value with its pointers and copies nothing, so the memory behind prop must
// outlive the entry. The length is needed just for single-valued text; arrays and binaries carry
// their own counts.
PropTransferFormat::PropTransferFormat(const SPropValue& prop, std::int32_t truncated, USHORT rowFlags,
                                       bool invalidUnicode)
    : PropTransferFormat() {
  tag = prop.ulPropTag;
  value = prop.Value;
  type = static_cast<USHORT>(PROP_TYPE(tag));
  if (type == PT_STRING8) length = narrowOf(value.lpszA).size();
  if (type == PT_UNICODE) length = wideOf(value.lpszW).size();
  flags = rowFlags;
  isTruncated = truncated;
  storageMode = invalidUnicode ? STORAGE_BORROWED_INVALID_UNICODE : STORAGE_BORROWED;
  state = STATE_VALUE;
}

// Borrows the bytes. A tag of another type than PT_BINARY leaves the entry empty, which the caller
// can see from its state.
PropTransferFormat::PropTransferFormat(ULONG forTag, const BYTE* bytes, ULONG count, std::int32_t truncated,
                                       USHORT rowFlags)
    : PropTransferFormat() {
  if (PROP_TYPE(forTag) != PT_BINARY) return;
  tag = forTag;
  type = PT_BINARY;
  value.bin.cb = count;
  value.bin.lpb = const_cast<BYTE*>(bytes);
  flags = rowFlags;
  isTruncated = truncated;
  storageMode = STORAGE_BORROWED;
  state = STATE_VALUE;
}

// Reads eight bytes whatever the type, so even for PT_I2 the buffer must hold that many. The value
// lies within the entry and points to nothing, which is why the storage mode stays STORAGE_OWNED.
PropTransferFormat::PropTransferFormat(ULONG forTag, const void* eightBytes, USHORT rowFlags) : PropTransferFormat() {
  const ULONG t = PROP_TYPE(forTag);
  if (eightBytes == nullptr || (t != PT_I2 && t != PT_LONG && t != PT_I8 && t != PT_SYSTIME)) return;
  tag = forTag;
  type = static_cast<USHORT>(t);
  std::memcpy(&value, eightBytes, 8);
  flags = rowFlags;
  state = STATE_VALUE;
}

// Keeps a pointer into the string, which must therefore stay alive and unchanged as long as the
// entry is used. The length is taken from the string and so also counts embedded zeros.
PropTransferFormat::PropTransferFormat(ULONG forTag, const std::u16string& text, std::int32_t truncated,
                                       USHORT rowFlags, bool invalidUnicode)
    : PropTransferFormat() {
  if (PROP_TYPE(forTag) != PT_UNICODE) return;
  tag = forTag;
  type = PT_UNICODE;
  value.lpszW = const_cast<char16_t*>(text.c_str());
  length = text.size();
  flags = rowFlags;
  isTruncated = truncated;
  storageMode = invalidUnicode ? STORAGE_BORROWED_INVALID_UNICODE : STORAGE_BORROWED;
  state = STATE_VALUE;
}

// The tag decides whether the same bytes are taken as ANSI text or as a binary; with another type
// the entry stays empty.
PropTransferFormat::PropTransferFormat(ULONG forTag, const std::string& bytes, std::int32_t truncated, USHORT rowFlags)
    : PropTransferFormat() {
  const ULONG t = PROP_TYPE(forTag);
  if (t == PT_STRING8) {
    value.lpszA = const_cast<char*>(bytes.c_str());
    length = bytes.size();
  } else if (t == PT_BINARY) {
    value.bin.cb = size_cast<ULONG>(bytes.size());
    value.bin.lpb = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  } else {
    return;
  }
  tag = forTag;
  type = static_cast<USHORT>(t);
  flags = rowFlags;
  isTruncated = truncated;
  storageMode = STORAGE_BORROWED;
  state = STATE_VALUE;
}

// ---- Common steps of the setters -----------------------------------------------------

PropTransferFormat::Reduced PropTransferFormat::reduce(ULONG tagOrType) noexcept {
  const ULONG t = PROP_TYPE(tagOrType);
  if ((t & MV_INSTANCE) != 0) return {static_cast<USHORT>(t & kBaseTypeMask), true};
  return {static_cast<USHORT>(t), false};
}

// Forgets the value without freeing anything, since owned memory belongs to the parent block. The
// whole union is zeroed, so mvArray returns null afterwards and growMvArray starts a new array.
void PropTransferFormat::reset() noexcept {
  tag = PR_NULL;
  std::memset(&value, 0, sizeof value);
  type = PT_NULL;
  flags = 0;
  length = 0;
  capacity = 0;
  isTruncated = 0;
  storageMode = STORAGE_OWNED;
  isMvInstance = false;
  state = STATE_EMPTY;
}

// An owned entry of the same type keeps its value, and this is what lets repeated setter calls
// fill one array. A borrowed entry is always reset, so that no element is written into an array of
// the caller. For a type of 0x3003 the entry gets type 0x0003 and isMvInstance.
void PropTransferFormat::prepareForType(ULONG forTag) noexcept {
  const Reduced reduced = reduce(forTag);
  if (storageMode == STORAGE_OWNED && type == reduced.type) return;
  reset();
  type = reduced.type;
  isMvInstance = reduced.instance;
}

// prepareForType may return early and leave the old tag and instance mark in place, so both are
// set here. It runs after the value is stored, so the entry reports STATE_VALUE only once there is
// one.
void PropTransferFormat::finishSet(ULONG setTag, USHORT rowFlags) noexcept {
  tag = setTag;
  isMvInstance = reduce(setTag).instance;
  flags = rowFlags;
  state = STATE_VALUE;
}

// The multi-valued members of the union share one layout, a count followed by a pointer, so the
// offset within SLongArray serves for all of them. memcpy reads the pointer without going through
// a member of another type.
void* PropTransferFormat::mvArray() const noexcept {
  void* array = nullptr;
  std::memcpy(&array, reinterpret_cast<const BYTE*>(&value) + offsetof(SLongArray, lpl), sizeof array);
  return array;
}

void PropTransferFormat::setMvArray(void* array) noexcept {
  std::memcpy(reinterpret_cast<BYTE*>(&value) + offsetof(SLongArray, lpl), &array, sizeof array);
}

// Makes room for one more element and, when clear is set, first empties the array but keeps its
// block. Must run before nextElement.
void PropTransferFormat::growMvArray(void* parent, bool clear, std::size_t size) {
  void* const array = mvArray();
  const ULONG held = array == nullptr ? 0 : capacity;
  if (array == nullptr) value.MVl.cValues = 0;
  if (clear && held != 0) {
    std::memset(array, 0, std::size_t{held} * size);
    value.MVl.cValues = 0;
  }
  const ULONG count = value.MVl.cValues;
  // One slot is kept spare. A first array has 5 slots: with 3 elements 4 < 5 holds and the array
  // stays, with 4 elements 5 < 5 fails and it grows to 10.
  if (held != 0 && count + std::uint64_t{1} < held) return;
  // An array is never smaller than its count, so that no copy can overrun it.
  const ULONG grown = size_cast<ULONG>(std::uint64_t{std::max(held, count)} + 5);
  void* block = nullptr;
  InternalMapiAlloc::allocBuffer(&block, size_cast<ULONG>(std::uint64_t{grown} * size), parent, allocator());
  // The elements move as raw bytes, so pointers in them stay valid. The old block is not released
  // here.
  if (count != 0) std::memcpy(block, array, std::size_t{count} * size);
  setMvArray(block);
  capacity = grown;
}

// Expects type to be PT_UNICODE or PT_MV_UNICODE, as checked by the callers. The count is raised
// last, so an exception while copying does not leave a counted element without a value.
void PropTransferFormat::storeWide(void* parent, bool clear, std::u16string_view text) {
  if (type == PT_UNICODE) {
    value.lpszW = copyWide(text, parent);
    length = text.size();
    return;
  }
  growMvArray(parent, clear, elementSize(type));
  nextElement<LPWSTR>() = copyWide(text, parent);
  ++value.MVszW.cValues;
}

// The counterpart of storeWide for text that is already in the ANSI code page; the length is in
// bytes.
void PropTransferFormat::storeNarrow(void* parent, bool clear, std::string_view text) {
  if (type == PT_STRING8) {
    value.lpszA = copyNarrow(text, parent);
    length = text.size();
    return;
  }
  growMvArray(parent, clear, elementSize(type));
  nextElement<LPSTR>() = copyNarrow(text, parent);
  ++value.MVszA.cValues;
}

// ---- Setters -------------------------------------------------------------------------

HRESULT PropTransferFormat::setNumeric(void* parent, ULONG forTag, std::int64_t number, bool clear, USHORT rowFlags) {
  prepareForType(forTag);
  const auto bits = static_cast<std::uint64_t>(number);
  // The low half goes first: 0x0000000100000002 gives a low part of 2 and a high part of 1.
  const FILETIME time{static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
  switch (type) {
    // Narrow types keep just the low bits of the number: 65537 stored as PT_I2 becomes 1.
    case PT_I2: value.i = static_cast<SHORT>(number); break;
    case PT_BOOLEAN: value.b = static_cast<USHORT>(number); break;
    case PT_LONG: value.l = static_cast<LONG>(number); break;
    case PT_CURRENCY: value.cur.int64 = number; break;
    case PT_I8: value.li.QuadPart = number; break;
    case PT_SYSTIME: value.ft = time; break;
    case PT_MV_I2:
    case PT_MV_LONG:
    case PT_MV_CURRENCY:
    case PT_MV_I8:
    case PT_MV_SYSTIME:
      if (parent == nullptr) return E_INVALIDARG;
      growMvArray(parent, clear, elementSize(type));
      if (type == PT_MV_I2) nextElement<SHORT>() = static_cast<SHORT>(number);
      if (type == PT_MV_LONG) nextElement<LONG>() = static_cast<LONG>(number);
      if (type == PT_MV_CURRENCY) nextElement<CURRENCY>().int64 = number;
      if (type == PT_MV_I8) nextElement<LARGE_INTEGER>().QuadPart = number;
      if (type == PT_MV_SYSTIME) nextElement<FILETIME>() = time;
      ++value.MVl.cValues;
      break;
    default: return E_INVALIDARG;
  }
  finishSet(forTag, rowFlags);
  return S_OK;
}

HRESULT PropTransferFormat::setDouble(void* parent, ULONG forTag, double number, bool clear, USHORT rowFlags) {
  prepareForType(forTag);
  switch (type) {
    case PT_R4: value.flt = static_cast<float>(number); break;
    case PT_DOUBLE: value.dbl = number; break;
    case PT_APPTIME: value.at = number; break;
    case PT_MV_R4:
    case PT_MV_DOUBLE:
    case PT_MV_APPTIME:
      if (parent == nullptr) return E_INVALIDARG;
      growMvArray(parent, clear, elementSize(type));
      if (type == PT_MV_R4) {
        nextElement<float>() = static_cast<float>(number);
      } else {
        // PT_MV_DOUBLE and PT_MV_APPTIME both hold 8-byte doubles, so one store serves both.
        nextElement<double>() = number;
      }
      ++value.MVl.cValues;
      break;
    default: return E_INVALIDARG;
  }
  finishSet(forTag, rowFlags);
  return S_OK;
}

// Unlike the numeric setters this one needs a parent for single values too, because the text is
// copied in any case. The given truncated mark is stored as it is; nothing is cut here.
HRESULT PropTransferFormat::setString(void* parent, ULONG forTag, std::u16string_view text, bool clear,
                                      std::int32_t truncated, USHORT rowFlags) {
  prepareForType(forTag);
  if (parent == nullptr) return E_INVALIDARG;
  switch (type) {
    case PT_UNICODE:
    case PT_MV_UNICODE: storeWide(parent, clear, text); break;
    case PT_STRING8:
    case PT_MV_STRING8: storeNarrow(parent, clear, toAnsi(text)); break;
    default: return E_INVALIDARG;
  }
  finishSet(forTag, rowFlags);
  isTruncated = truncated;
  return S_OK;
}

// The ANSI types are reached by way of UTF-16, as no direct conversion from UTF-8 is used.
HRESULT PropTransferFormat::setString(void* parent, ULONG forTag, std::string_view utf8, bool clear,
                                      std::int32_t truncated, USHORT rowFlags) {
  prepareForType(forTag);
  if (parent == nullptr) return E_INVALIDARG;
  switch (type) {
    case PT_UNICODE:
    case PT_MV_UNICODE: storeWide(parent, clear, utf::utf8ToUtf16(utf8)); break;
    case PT_STRING8:
    case PT_MV_STRING8: storeNarrow(parent, clear, utf8ToAnsi(utf8.data(), utf8.size())); break;
    default: return E_INVALIDARG;
  }
  finishSet(forTag, rowFlags);
  isTruncated = truncated;
  return S_OK;
}

HRESULT PropTransferFormat::setBinary(void* parent, ULONG forTag, const BYTE* bytes, ULONG count, bool clear,
                                      std::int32_t truncated, USHORT rowFlags) {
  prepareForType(forTag);
  if (parent == nullptr) return E_INVALIDARG;
  // Only a block of exactly 16 bytes can become a GUID. It is copied to a local first because the
  // bytes may not be aligned for one.
  const bool isGuid = bytes != nullptr && count == sizeof(GUID);
  GUID guid{};
  if (isGuid) std::memcpy(&guid, bytes, sizeof guid);
  switch (type) {
    case PT_BINARY: value.bin = copyBinary(bytes, count, parent); break;
    case PT_CLSID:
      if (!isGuid) return E_INVALIDARG;
      value.lpguid = copyGuid(guid, parent);
      break;
    case PT_MV_BINARY:
      growMvArray(parent, clear, elementSize(type));
      nextElement<SBinary>() = copyBinary(bytes, count, parent);
      ++value.MVbin.cValues;
      break;
    case PT_MV_CLSID:
      growMvArray(parent, clear, elementSize(type));
      if (!isGuid) return E_INVALIDARG;
      nextElement<GUID>() = guid;
      ++value.MVguid.cValues;
      break;
    default: return E_INVALIDARG;
  }
  finishSet(forTag, rowFlags);
  isTruncated = truncated;
  return S_OK;
}

HRESULT PropTransferFormat::setBinary(void* parent, ULONG forTag, const std::string& bytes, bool clear,
                                      std::int32_t truncated, USHORT rowFlags) {
  return setBinary(parent, forTag, reinterpret_cast<const BYTE*>(bytes.data()), size_cast<ULONG>(bytes.size()), clear,
                   truncated, rowFlags);
}

// A single GUID is a pointer to its own block under parent, while PT_MV_CLSID holds the GUIDs
// themselves side by side in the array.
HRESULT PropTransferFormat::setGuid(void* parent, ULONG forTag, const GUID& guid, bool clear, USHORT rowFlags) {
  prepareForType(forTag);
  if (parent == nullptr) return E_INVALIDARG;
  switch (type) {
    case PT_CLSID: value.lpguid = copyGuid(guid, parent); break;
    case PT_MV_CLSID:
      growMvArray(parent, clear, elementSize(type));
      nextElement<GUID>() = guid;
      ++value.MVguid.cValues;
      break;
    default: return E_INVALIDARG;
  }
  finishSet(forTag, rowFlags);
  return S_OK;
}

// ---- States --------------------------------------------------------------------------

void PropTransferFormat::makeOwnedError(ULONG errorTag) noexcept {
  if (storageMode != STORAGE_OWNED || type != PT_ERROR) {
    reset();
    type = PT_ERROR;
  }
  // The property id stays and the type is replaced, so 0x0037001F becomes 0x0037000A.
  tag = CHANGE_PROP_TYPE(errorTag, PT_ERROR);
}

void PropTransferFormat::setNotFound(ULONG errorTag) {
  makeOwnedError(errorTag);
  value.err = MAPI_E_NOT_FOUND;
  state = STATE_NOT_FOUND;
}

// Also used by setQueryParam for a value above its size limit, so this state does not have to mean
// that memory ran out.
void PropTransferFormat::setOutOfMemory(ULONG errorTag) {
  makeOwnedError(errorTag);
  value.err = E_OUTOFMEMORY;
  state = STATE_OUT_OF_MEMORY;
}

void PropTransferFormat::setError(ULONG errorTag, HRESULT code) {
  makeOwnedError(errorTag);
  value.err = code;
}

// ---- Queries and copies ----------------------------------------------------------------

ULONG PropTransferFormat::getValueCount() const noexcept {
  // An empty array that was set counts 0. A single value counts 1, and so does a multi-valued
  // entry that holds no value.
  return isMultiValued(type) && state == STATE_VALUE ? value.MVl.cValues : 1;
}

// True means that the tag has changed; an empty entry and an equal id both give false.
bool PropTransferFormat::changePropId(USHORT id) noexcept {
  if (state == STATE_EMPTY || PROP_ID(tag) == id) return false;
  // The type bits of the tag stay, MV_INSTANCE included.
  tag = PROP_TAG(PROP_TYPE(tag), id);
  return true;
}

// PT_UNSPECIFIED matches any entry. Otherwise the instance mark counts as well, so one element of
// a PT_MV_LONG property does not match a request for plain PT_LONG.
bool PropTransferFormat::matchesTag(ULONG requestedType) const noexcept {
  if (PROP_TYPE(requestedType) == PT_UNSPECIFIED) return true;
  const Reduced reduced = reduce(requestedType);
  return reduced.type == type && reduced.instance == isMvInstance;
}

// Copies the structure but not the data behind its pointers, so out and the entry share them. A
// borrowed value is refused and leaves out untouched.
bool PropTransferFormat::copyToSPropValue(SPropValue& out) const noexcept {
  if (storageMode != STORAGE_OWNED) return false;
  out.ulPropTag = tag;
  out.Value = value;
  return true;
}

// Takes one of three ways: a plain or deep copy for an equal type, a text conversion, or the
// extraction of one array element. S_FALSE tells the caller that out shares the data of this
// entry. On failure out may still hold such a shared copy and is not a result.
HRESULT PropTransferFormat::convertTo(ULONG requestedType, ULONG elementIndex, void* parent, PropTransferFormat& out,
                                      bool deep) const {
  const Reduced requested = reduce(requestedType);
  out = *this;
  if (requested.type == type && requested.instance == isMvInstance) {
    if (!deep) return S_FALSE;
    if (parent == nullptr) return E_INVALIDARG;
    if (isMultiValued(type) && value.MVl.cValues == 0) {
      std::memset(&out.value, 0, sizeof out.value);
    } else {
      // The stored type replaces that of the tag because the tag may carry MV_INSTANCE, while the
      // value is already a single one: 0x3003 is copied as 0x0003.
      const SPropValue source{CHANGE_PROP_TYPE(tag, type), 0, value};
      SPropValue copy{};
      InternalMapiAlloc::copySProp(&source, &copy, parent, allocator());
      out.value = copy.Value;
    }
    // The copy has room for its elements and no more. With the source's capacity of 10 for 6
    // elements, a later setter would take the missing slots as free and write past the block.
    if (storageMode == STORAGE_OWNED && isMultiValued(type) && capacity != 0) out.capacity = value.MVl.cValues;
    return S_OK;
  }

  // An entry that is itself one element has no array left to index, so it is converted like a
  // single value.
  if (!requested.instance || isMvInstance) {
    // Text conversions only; narrow text is in the ANSI code page on both sides.
    const bool toWide = requested.type == PT_UNICODE && type == PT_STRING8;
    const bool toNarrow = requested.type == PT_STRING8 && type == PT_UNICODE;
    const bool arrayToWide = requested.type == PT_MV_UNICODE && type == PT_MV_STRING8;
    const bool arrayToNarrow = requested.type == PT_MV_STRING8 && type == PT_MV_UNICODE;
    if (!toWide && !toNarrow && !arrayToWide && !arrayToNarrow) return MAPI_E_UNEXPECTED_TYPE;
    if (parent == nullptr) return E_INVALIDARG;
    if (toWide) {
      // The stored length bounds the text, not the terminator, so embedded zeros are kept.
      const std::u16string text = fromAnsi(std::string_view(value.lpszA == nullptr ? "" : value.lpszA, length));
      out.value.lpszW = copyWide(text, parent);
      out.length = text.size();
    } else if (toNarrow) {
      const std::string text = toAnsi(std::u16string_view(value.lpszW == nullptr ? u"" : value.lpszW, length));
      out.value.lpszA = copyNarrow(text, parent);
      out.length = text.size();
    } else {
      const ULONG count = value.MVl.cValues;
      // Clears the pointer copied from the source, so that an empty array ends with a null pointer
      // and not with the source's array.
      std::memset(&out.value, 0, sizeof out.value);
      if (count != 0) {
        if (arrayToWide) {
          auto* elements = allocArray<LPWSTR>(count, parent);
          // Array elements have no stored length, so each is read up to its terminator; a null
          // element becomes an empty text.
          for (ULONG i = 0; i < count; ++i) elements[i] = copyWide(fromAnsi(narrowOf(value.MVszA.lppszA[i])), parent);
          out.value.MVszW.lppszW = elements;
        } else {
          auto* elements = allocArray<LPSTR>(count, parent);
          for (ULONG i = 0; i < count; ++i) elements[i] = copyNarrow(toAnsi(wideOf(value.MVszW.lppszW[i])), parent);
          out.value.MVszA.lppszA = elements;
        }
      }
      out.value.MVl.cValues = count;
      out.capacity = count;
    }
  } else {
    if (!isMultiValued(type)) return MAPI_E_UNEXPECTED_TYPE;
    // out still shares the source's array here. That does no harm to the source, as extractElement
    // only reads the array and then replaces the value of out.
    const HRESULT hr = out.extractElement(requested.type, elementIndex, parent);
    if (FAILED(hr)) return hr;
  }
  out.tag = CHANGE_PROP_TYPE(tag, requestedType);
  out.type = requested.type;
  out.isMvInstance = requested.instance;
  return S_OK;
}

// Replaces the array in this entry with one of its elements, converting text where asked. Types
// that would need another conversion, and an index at or beyond the count, give E_FAIL with the
// entry unchanged.
HRESULT PropTransferFormat::extractElement(ULONG singleType, ULONG index, void* parent) {
  if (!isMultiValued(type) || index >= value.MVl.cValues) return E_FAIL;
  // The flags are masked off, so the caller may pass the type with or without them.
  const auto single = static_cast<USHORT>(PROP_TYPE(singleType) & kBaseTypeMask);
  const bool sameType = (single | MV_FLAG) == type;
  const bool toWide = single == PT_UNICODE && type == PT_MV_STRING8;
  const bool toNarrow = single == PT_STRING8 && type == PT_MV_UNICODE;
  if (!sameType && !toWide && !toNarrow) return E_FAIL;
  // These elements are copied to memory of their own and need a parent. The rest are numbers that
  // fit in the value itself.
  const bool copiesData = type == PT_MV_STRING8 || type == PT_MV_UNICODE || type == PT_MV_CLSID || type == PT_MV_BINARY;
  if (copiesData && parent == nullptr) return E_INVALIDARG;
  if (elementSize(type) == 0) return E_FAIL;

  // Steps through the array in bytes, for instance to offset 6 for element 3 of PT_MV_I2.
  const BYTE* element = static_cast<const BYTE*>(mvArray()) + std::size_t{index} * elementSize(type);
  _PV extracted;
  std::memset(&extracted, 0, sizeof extracted);
  std::size_t extractedLength = 0;
  switch (type) {
    case PT_MV_STRING8: {
      LPCSTR text = nullptr;
      std::memcpy(&text, element, sizeof text);
      if (toWide) {
        const std::u16string wide = fromAnsi(narrowOf(text));
        extracted.lpszW = copyWide(wide, parent);
        extractedLength = wide.size();
      } else {
        extracted.lpszA = copyNarrow(narrowOf(text), parent);
        extractedLength = narrowOf(text).size();
      }
      break;
    }
    case PT_MV_UNICODE: {
      LPCWSTR text = nullptr;
      std::memcpy(&text, element, sizeof text);
      if (toNarrow) {
        const std::string narrow = toAnsi(wideOf(text));
        extracted.lpszA = copyNarrow(narrow, parent);
        extractedLength = narrow.size();
      } else {
        extracted.lpszW = copyWide(wideOf(text), parent);
        extractedLength = wideOf(text).size();
      }
      break;
    }
    case PT_MV_CLSID: {
      GUID guid;
      std::memcpy(&guid, element, sizeof guid);
      extracted.lpguid = copyGuid(guid, parent);
      break;
    }
    case PT_MV_BINARY: {
      SBinary binary;
      std::memcpy(&binary, element, sizeof binary);
      InternalMapiAlloc::copySBinary(&binary, &extracted.bin, parent, allocator());
      break;
    }
    // Numbers are copied to the start of the union, where its members all begin; the bytes that
    // remain are zero.
    default: std::memcpy(&extracted, element, elementSize(type)); break;
  }
  // Nothing in the entry changes before this point, so an exception from a copy leaves the array
  // usable.
  value = extracted;
  length = extractedLength;
  capacity = 0;
  type = single;
  isMvInstance = true;
  // The tag keeps a trace of its origin: an element of PT_MV_LONG gets the type 0x3003, while the
  // type field holds 0x0003.
  tag = CHANGE_PROP_TYPE(tag, single | MV_FLAG | MV_INSTANCE);
  return S_OK;
}

// The index selects an array element and is ignored for a single value. When it is out of range,
// out is not touched.
HRESULT PropTransferFormat::toQueryParam(QueryParam& out, ULONG index) const {
  if (isMultiValued(type) && index >= value.MVl.cValues) return MAPI_E_NOT_FOUND;
  switch (type) {
    case PT_I2: out.setNumber(std::int32_t{value.i}); break;
    case PT_MV_I2: out.setNumber(std::int32_t{value.MVi.lpi[index]}); break;
    case PT_LONG: out.setNumber(std::int32_t{value.l}); break;
    case PT_MV_LONG: out.setNumber(std::int32_t{value.MVl.lpl[index]}); break;
    case PT_R4: out.setDouble(value.flt); break;
    case PT_MV_R4: out.setDouble(value.MVflt.lpflt[index]); break;
    case PT_DOUBLE: out.setDouble(value.dbl); break;
    case PT_MV_DOUBLE: out.setDouble(value.MVdbl.lpdbl[index]); break;
    case PT_APPTIME: out.setDouble(value.at); break;
    case PT_MV_APPTIME: out.setDouble(value.MVat.lpat[index]); break;
    case PT_CURRENCY: out.setNumber(std::int64_t{value.cur.int64}); break;
    case PT_MV_CURRENCY: out.setNumber(std::int64_t{value.MVcur.lpcur[index].int64}); break;
    case PT_I8: out.setNumber(std::int64_t{value.li.QuadPart}); break;
    case PT_MV_I8: out.setNumber(std::int64_t{value.MVli.lpli[index].QuadPart}); break;
    case PT_SYSTIME: out.setNumber(std::int64_t{fileTimeToInt64(value.ft)}); break;
    case PT_MV_SYSTIME: out.setNumber(std::int64_t{fileTimeToInt64(value.MVft.lpft[index])}); break;
    case PT_BOOLEAN: out.setBoolean(value.b); break;
    case PT_STRING8:
      out.setString(fromAnsi(std::string_view(value.lpszA == nullptr ? "" : value.lpszA, length)));
      break;
    case PT_MV_STRING8: out.setString(fromAnsi(narrowOf(value.MVszA.lppszA[index]))); break;
    case PT_UNICODE:
      // Here the text is repaired if the entry was built as invalid Unicode; the entry itself
      // keeps the original text.
      out.setString(cacheText(std::u16string_view(value.lpszW == nullptr ? u"" : value.lpszW, length), storageMode));
      break;
    case PT_MV_UNICODE: out.setString(cacheText(wideOf(value.MVszW.lppszW[index]), storageMode)); break;
    case PT_CLSID:
      if (value.lpguid == nullptr) {
        out.setNone();
      } else {
        out.setGuid(*value.lpguid);
      }
      break;
    case PT_MV_CLSID: out.setGuid(value.MVguid.lpguid[index]); break;
    case PT_BINARY: out.setBinary(value.bin); break;
    case PT_MV_BINARY: out.setBinary(value.MVbin.lpbin[index]); break;
    // A type without a parameter form, PT_ERROR and PT_NULL among them, yields an empty parameter
    // and still S_OK.
    default: out.setNone(); break;
  }
  return S_OK;
}

// The way back from toQueryParam. A failing setter is raised as an exception, a value over its
// limit is returned as E_OUTOFMEMORY, and a type that is not handled gives S_FALSE with the entry
// unchanged.
HRESULT PropTransferFormat::setQueryParam(const QueryParam& param, USHORT rowFlags, ULONG forTag, void* parent,
                                          bool truncateLongValues, std::int32_t truncated) {
  const auto raiseFailed = [](HRESULT hr) {
    if (FAILED(hr)) VESK_HERE("PropTransferFormat::setQueryParam").raise(hr);
  };
  // The base type only selects the branch. The setters receive forTag with its flags and with
  // clear off, so each call for a multi-valued tag appends one element.
  const ULONG base = PROP_TYPE(forTag) & kBaseTypeMask;
  const bool multiValued = isMultiValued(PROP_TYPE(forTag));
  switch (base) {
    case PT_NULL: reset(); return S_OK;
    case PT_BOOLEAN:
      // There is no multi-valued boolean, so the request is refused before a setter sees it.
      if (multiValued) VESK_HERE("PropTransferFormat::setQueryParam").raise(MAPI_E_NOT_FOUND);
      [[fallthrough]];
    case PT_I2:
    case PT_LONG:
    case PT_CURRENCY:
    case PT_I8:
    case PT_SYSTIME: raiseFailed(setNumeric(parent, forTag, param.getNumber(), false, rowFlags)); return S_OK;
    case PT_R4:
    case PT_DOUBLE:
    case PT_APPTIME: raiseFailed(setDouble(parent, forTag, param.getDouble(), false, rowFlags)); return S_OK;
    case PT_STRING8:
    case PT_UNICODE: {
      const std::u16string& text = param.getWString();
      // Counted in UTF-16 units: a text of 256 is stored as its first 255 and marked truncated,
      // one of 255 is stored whole.
      if (truncateLongValues && text.size() > kTableTextUnits) {
        raiseFailed(
            setString(parent, forTag, std::u16string_view(text).substr(0, kTableTextUnits), false, 1, rowFlags));
        return S_OK;
      }
      // The limit of 0x6000 is 24576 bytes: 8192 characters of three bytes each just fit, one more
      // is refused. Elements of a multi-valued text are not checked.
      if (!multiValued && utf8Length(text) > kTextLimit) {
        setOutOfMemory(forTag);
        return E_OUTOFMEMORY;
      }
      // A truncated entry cannot answer a full read: the caller keeps what it had.
      if (!truncateLongValues && truncated != 0) return S_OK;
      raiseFailed(setString(parent, forTag, std::u16string_view(text), false, truncated, rowFlags));
      return S_OK;
    }
    case PT_CLSID: raiseFailed(setGuid(parent, forTag, param.getGuid(), false, rowFlags)); return S_OK;
    case PT_BINARY: {
      const std::string& bytes = param.getString();
      const bool longValue =
          multiValued || forTag == PR_NAMED_SEARCH_CRITERIA || forTag == PR_HTML || forTag == PR_RTF_COMPRESSED;
      // The table limit takes precedence over the other two. A PR_HTML value of 5000 bytes is thus
      // stored on a full read but refused for a table, and another single-valued binary of that
      // size is refused in both cases.
      const std::size_t limit = truncateLongValues ? kTableBinaryLimit : longValue ? kLongBinaryLimit : kBinaryLimit;
      // Binary values are never cut.
      if (bytes.size() > limit) {
        setOutOfMemory(forTag);
        return E_OUTOFMEMORY;
      }
      // Comes after the size check, so a value that is too long is reported even when it is also
      // marked truncated.
      if (!truncateLongValues && truncated != 0) return S_OK;
      raiseFailed(setBinary(parent, forTag, bytes, false, truncated, rowFlags));
      return S_OK;
    }
    default: return S_FALSE;
  }
}

// Supports single-valued Unicode text, written as UTF-16 or ANSI, and binaries. Anything else
// gives MAPI_E_NO_SUPPORT before the stream is touched, including an entry that holds ANSI text
// and a request whose type carries MV_INSTANCE.
HRESULT PropTransferFormat::writeToStream(ULONG requestedType, IStream* stream, bool rewind) const {
  if (stream == nullptr) return E_INVALIDARG;
  const ULONG asked = PROP_TYPE(requestedType) == PT_UNSPECIFIED ? type : PROP_TYPE(requestedType);
  if (type == PT_UNICODE && (asked == PT_STRING8 || asked == PT_UNICODE)) {
    const std::u16string_view text(value.lpszW == nullptr ? u"" : value.lpszW, length);
    if (asked == PT_STRING8) {
      streamUtils::writeString(stream, toAnsi(text));
    } else if (!text.empty()) {
      streamUtils::writeString(stream, text.data(), size_cast<LONG>(text.size()));
    }
  } else if (type == PT_BINARY && asked == PT_BINARY) {
    if (value.bin.cb != 0) streamUtils::writeString(stream, value.bin.lpb, value.bin.cb);
  } else {
    return MAPI_E_NO_SUPPORT;
  }
  // Done for an empty value too, so the stream's position does not depend on whether there was
  // data.
  if (rewind) streamUtils::rewind(stream);
  return S_OK;
}

// Null or a count of 0 gives an empty string. The count goes through size_cast before either is
// tested.
std::string PropTransferFormat::utf8ToAnsi(const char* bytes, std::size_t count) {
  if (size_cast<std::int32_t>(count) == 0 || bytes == nullptr) return {};
  return toAnsi(utf::utf8ToUtf16(std::string_view(bytes, count)));
}
