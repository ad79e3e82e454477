/*
 * Compares two values of one property by checking the ids, then the types, and then handing the
 * matching union members to a small helper for that kind of value. The tag checks come first
 * because the helpers never see the tag and trust the caller to have picked the right member.
 * Mismatches and types without an order leave by exception. Only the sign of the answer has
 * meaning, since byte comparisons return memcmp's result as it is.
 */
#include "dbserver/tables/PropUtils.h"

#include <cmath>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "common/ErrorLocation.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/LocaleText.h"

namespace PropUtils {
namespace {

constexpr const char* kFunction = "PropUtils::cmpValue";

template <class T>
int threeWay(const T& left, const T& right) noexcept {
  return left < right ? -1 : (right < left ? 1 : 0);
}

// NaN is equal to NaN and follows every number.
template <class T>
int compareFloating(T left, T right) noexcept {
  // A plain < is false both ways for NaN, which would tie it with 1 and with 2 although 1 < 2.
  // Comparing the flags instead gives 1 for NaN against 3.0 and 0 for two NaNs.
  const bool leftNaN = std::isnan(left);
  const bool rightNaN = std::isnan(right);
  if (leftNaN || rightNaN) return threeWay(leftNaN, rightNaN);
  return threeWay(left, right);
}

// A null pointer precedes every other value; gives true with the result when one is null.
template <class T>
bool compareNulls(const T* left, const T* right, int& result) noexcept {
  if (left != nullptr && right != nullptr) return false;
  result = threeWay(left != nullptr, right != nullptr);
  return true;
}

// CompareString's answer less 2; its code units when the comparison failed, so that the
// order stays total.
template <class Char, class Compare>
int compareText(const Char* left, const Char* right, Compare compare) noexcept {
  int result = 0;
  if (compareNulls(left, right, result)) return result;
  const int answer = compare(LOCALE_USER_DEFAULT, NORM_IGNORECASE, left, -1, right, -1);
  // CompareString answers 1, 2 or 3, and 0 on failure. Taking 2 from a failure would give -2
  // whichever side came first, so both texts would precede each other.
  if (answer != 0) return answer - 2;
  using Unit = std::make_unsigned_t<Char>;
  // Code units compare as unsigned, so byte 0xE9 follows 'z' even where char is signed.
  const std::basic_string_view<Char> a(left), b(right);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return threeWay(static_cast<Unit>(a[i]), static_cast<Unit>(b[i]));
  }
  return threeWay(a.size(), b.size());
}

int compareBinary(const SBinary& left, const SBinary& right) noexcept {
  // A null pointer counts as empty whatever cb says, so memcmp never gets one.
  const ULONG leftSize = left.lpb != nullptr ? left.cb : 0;
  const ULONG rightSize = right.lpb != nullptr ? right.cb : 0;
  const ULONG common = leftSize < rightSize ? leftSize : rightSize;
  if (common > 0) {
    if (const int result = std::memcmp(left.lpb, right.lpb, common); result != 0) return result;
  }
  return threeWay(leftSize, rightSize);
}

}  // namespace

int cmpValue(const SPropValue& left, const SPropValue& right) {
  if (PROP_ID(left.ulPropTag) != PROP_ID(right.ulPropTag)) {
    VESK_HERE(kFunction).raiseFormatted(MAPI_E_UNEXPECTED_ID, "Mismatched ids: %08x != %08x", left.ulPropTag,
                                        right.ulPropTag);
  }
  const ULONG type = PROP_TYPE(left.ulPropTag);
  if (type != PROP_TYPE(right.ulPropTag)) {
    // The types differ here, so at most one side is an error.
    if (type == PT_ERROR) return -1;
    if (PROP_TYPE(right.ulPropTag) == PT_ERROR) return 1;
    VESK_HERE(kFunction).raiseFormatted(MAPI_E_UNEXPECTED_ID, "Mismatched types: %08x != %08x", left.ulPropTag,
                                        right.ulPropTag);
  }
  const _PV& a = left.Value;
  const _PV& b = right.Value;
  switch (type) {
    case PT_I2: return threeWay(a.i, b.i);
    case PT_LONG: return threeWay(a.l, b.l);
    case PT_R4: return compareFloating(a.flt, b.flt);
    case PT_DOUBLE:
    case PT_APPTIME: return compareFloating(a.dbl, b.dbl);
    case PT_CURRENCY: return threeWay(a.cur.int64, b.cur.int64);
    case PT_I8: return threeWay(a.li.QuadPart, b.li.QuadPart);
    case PT_BOOLEAN: return threeWay(a.b, b.b);
    case PT_ERROR: return 0;
    case PT_STRING8: return compareText(a.lpszA, b.lpszA, CompareStringA);
    case PT_UNICODE: return compareText(a.lpszW, b.lpszW, CompareStringW);
    case PT_SYSTIME: {
      if (const int high = threeWay(a.ft.dwHighDateTime, b.ft.dwHighDateTime); high != 0) return high;
      return threeWay(a.ft.dwLowDateTime, b.ft.dwLowDateTime);
    }
    case PT_CLSID: {
      int result = 0;
      if (compareNulls(a.lpguid, b.lpguid, result)) return result;
      // Bytes compare in memory order, not field by field: on a little-endian machine Data1 0x0100
      // precedes 0x0001.
      return std::memcmp(a.lpguid, b.lpguid, sizeof(GUID));
    }
    case PT_BINARY: return compareBinary(a.bin, b.bin);
    default: VESK_HERE(kFunction).raiseFormatted(E_INVALIDARG, "Unsupported type: %04x", type);
  }
}

}  // namespace PropUtils
