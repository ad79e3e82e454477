/*
 * Adapts the engine's argument forms to the plain helpers of cacheudf. An entry point turns null
 * pointers into a default or an early result, lets a helper compute, and returns a number or fills
 * the caller's argument and returns that same pointer. VARCHAR results go through writeVarying,
 * which bounds them by the declared capacity. The match functions meet in textMatches, and a
 * property is matched through its blob when it has one, otherwise through its short text.
 */
#include "dbserver/udf/CacheUdf.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "dbserver/udf/BlobContent.h"
#include "dbserver/udf/MatchPattern.h"
#include "dbserver/udf/Numbers.h"
#include "dbserver/udf/TextMeasures.h"
#include "platform/guidgen.h"

namespace {

// Byte capacities of the VARCHAR results, as the store database declares them.
constexpr std::size_t kSubjectPrefixCapacity = 1020 * 4;
constexpr std::size_t kXidKeyCapacity = 22;
constexpr std::size_t kNumberBytesCapacity = 8;

// The bytes of a VARCHAR argument start right after its length word; the
// header's one-byte array is only a placeholder for them.
void writeVarying(PARAMVARY* target, const void* bytes, std::size_t size, std::size_t capacity) {
  // Cutting to the capacity keeps the copy inside the result buffer, and even the largest
  // capacity, 4080, fits the 16-bit length word.
  const std::size_t count = size < capacity ? size : capacity;
  target->vary_length = static_cast<ISC_USHORT>(count);
  if (count > 0) std::memcpy(reinterpret_cast<unsigned char*>(target) + offsetof(PARAMVARY, vary_string), bytes, count);
}

// A string_view must not be built from a null pointer, so null becomes empty text.
std::string_view cString(const char* text) { return text == nullptr ? std::string_view{} : std::string_view{text}; }

ISC_LONG clampToLong(std::size_t value) {
  return value > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<ISC_LONG>(value);
}

// Counts bytes by the descriptor's type, never past dsc_length. For a VARCHAR, dsc_length includes
// the two-byte length word: with dsc_length 4 and a length word of 5, the room is 2 and so is the
// result. Null and the types not listed give 0.
std::size_t descriptorByteLength(const PARAMDSC& value) {
  if ((value.dsc_flags & DSC_null) != 0 || value.dsc_address == nullptr) return 0;
  switch (value.dsc_dtype) {
    case dtype_varying: {
      ISC_USHORT length = 0;
      std::memcpy(&length, value.dsc_address, sizeof length);
      const std::size_t room = value.dsc_length >= sizeof length ? value.dsc_length - sizeof length : 0;
      return length < room ? length : room;
    }
    case dtype_cstring: return strnlen(reinterpret_cast<const char*>(value.dsc_address), value.dsc_length);
    case dtype_text: return value.dsc_length;
    default: return 0;
  }
}

}  // namespace

extern "C" {

ISC_LONG CacheUdf_bin_xand(const ISC_LONG* a, const ISC_LONG* b) {
  return cacheudf::clearBits(a != nullptr ? *a : 0, b != nullptr ? *b : 0);
}

PARAMDSC* CacheUdf_getFileTimeNow(PARAMDSC* result) {
  // Only a 64-bit integer slot is written, since the eight bytes would overrun a narrower one.
  if (result != nullptr && result->dsc_dtype == dtype_int64 && result->dsc_address != nullptr) {
    const ISC_INT64 now = cacheudf::fileTimeNow();
    std::memcpy(result->dsc_address, &now, sizeof now);
    // A slot that arrives marked null would still read as null if the flag stayed set.
    result->dsc_flags &= static_cast<ISC_USHORT>(~DSC_null);
  }
  return result;
}

ISC_UCHAR* CacheUdf_create_guid(ISC_UCHAR* guid) {
  if (guid != nullptr) {
    GUID value{};
    // A failed call yields the null GUID, so the caller's 16 bytes are set either way.
    if (FAILED(CoCreateGuid(&value))) value = GUID_NULL;
    std::memcpy(guid, &value, sizeof value);
  }
  return guid;
}

ISC_LONG CacheUdf_mbstrlen(const char* text) { return clampToLong(cacheudf::utf16Units(cString(text))); }

ISC_LONG CacheUdf_binstrlen(const PARAMDSC* value) {
  return value == nullptr ? 0 : clampToLong(descriptorByteLength(*value));
}

ISC_LONG CacheUdf_bloblen(const blobcallback* blob) {
  return cacheudf::hasBlob(blob) && blob->blob_total_length > 0 ? blob->blob_total_length : 0;
}

PARAMVARY* CacheUdf_subject_get_prefix(const char* subject, PARAMVARY* prefix) {
  if (prefix != nullptr) {
    const std::string_view part = cacheudf::subjectPrefix(cString(subject));
    writeVarying(prefix, part.data(), part.size(), kSubjectPrefixCapacity);
  }
  return prefix;
}

ISC_LONG CacheUdf_string_matches(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return 0;
  return cacheudf::textMatches(text, pattern) ? 1 : 0;
}

ISC_LONG CacheUdf_blob_matches(const blobcallback* blob, const char* pattern) {
  if (pattern == nullptr) return 0;
  // Reading can allocate up to 8 MiB, and a failed allocation must not leave this C entry point,
  // so it becomes no match. The partial tail goes because matchText rejects a whole text that is
  // not valid UTF-8.
  try {
    auto bytes = cacheudf::readBlob(blob);
    if (!bytes) return 0;
    // A text cut at the size limit may end inside a character.
    if (bytes->size() == cacheudf::kMaxBlobBytes) bytes->resize(cacheudf::withoutPartialTail(*bytes));
    return cacheudf::textMatches(*bytes, pattern) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

ISC_LONG CacheUdf_property_matches(const char* text, const blobcallback* blob, const char* pattern) {
  // A blob that is present decides alone: when it does not match, the short text is not tried.
  if (!cacheudf::hasBlob(blob)) return CacheUdf_string_matches(text, pattern);
  return CacheUdf_blob_matches(blob, pattern);
}

ISC_INT64 CacheUdf_changes_combine(const ISC_LONG* propsChanged, const ISC_LONG* hasMoved, const char* isNew,
                                   const char* nestedChanged) {
  return cacheudf::changesCombine(propsChanged != nullptr ? *propsChanged : 0, hasMoved != nullptr ? *hasMoved : 0,
                                  isNew != nullptr ? *isNew : 'F', nestedChanged != nullptr ? *nestedChanged : 'F');
}

PARAMVARY* CacheUdf_create_xid_key(const ISC_INT64* number, const ISC_UCHAR* guid, PARAMVARY* key) {
  if (key != nullptr) {
    // The GUID arrives as a C string of 16 bytes; zero bytes inside it are data.
    std::uint8_t bytes[16] = {};
    // Without a GUID the key is built over 16 zero bytes.
    if (guid != nullptr) std::memcpy(bytes, guid, sizeof bytes);
    const auto xid = cacheudf::xidKey(number != nullptr ? *number : 0, bytes);
    writeVarying(key, xid.data(), xid.size(), kXidKeyCapacity);
  }
  return key;
}

ISC_LONG CacheUdf_lower_part(const ISC_INT64* value) { return cacheudf::lowerPart(value != nullptr ? *value : 0); }

ISC_INT64 CacheUdf_order_to_version(const ISC_INT64* order) {
  return cacheudf::orderToInitialVersion(order != nullptr ? *order : 0);
}

PARAMVARY* CacheUdf_number_as_b_string(const ISC_INT64* number, const short* length, PARAMVARY* bytes) {
  if (bytes != nullptr) {
    std::uint8_t value[8] = {};
    // The count covers leading zeros too: 258 with length 3 gives the bytes 00 01 02.
    const std::size_t count =
        cacheudf::numberAsBytes(number != nullptr ? *number : 0, length != nullptr ? *length : 0, value);
    writeVarying(bytes, value, count, kNumberBytesCapacity);
  }
  return bytes;
}

}  // extern "C"
