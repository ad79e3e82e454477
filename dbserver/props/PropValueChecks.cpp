/*
 * Decides whether property values may be written, before any pointer in them is followed.
 * checkPropValue looks at one value by the type in its tag and returns the text of the first
 * problem, or nothing. checkPropValueArrayForSetProps tests the array itself first, then runs that
 * check on the values in order and raises on the first refusal, so a later bad value goes
 * unreported. The two keep no state.
 */
#include "dbserver/props/PropValueChecks.h"

#include "common/ErrorLocation.h"
#include "common/ILogger.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

std::optional<std::string> checkPropValue(const SPropValue& value) {
  const _PV& v = value.Value;
  // The type is the low half of the tag, so the id plays no part: 0x67011003 is checked as
  // PT_MV_LONG (0x1003).
  switch (PROP_TYPE(value.ulPropTag)) {
    // These types hold their value in the union itself or have none, so there is no pointer or
    // count to check.
    case PT_NULL:
    case PT_I2:
    case PT_LONG:
    case PT_R4:
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_ERROR:
    case PT_BOOLEAN:
    case PT_I8:
    case PT_SYSTIME: return std::nullopt;
    case PT_OBJECT: return " has type PT_OBJECT";
    case PT_STRING8:
      if (v.lpszA == nullptr) return ".lpszA is NULL";
      return std::nullopt;
    case PT_UNICODE:
      if (v.lpszW == nullptr) return ".lpszW is NULL";
      return std::nullopt;
    case PT_CLSID:
      if (v.lpguid == nullptr) return ".lpguid is NULL";
      return std::nullopt;
    case PT_BINARY:
      // An empty binary may have a null pointer: cb 0 with null passes, cb 3 with null is refused.
      if (v.bin.cb != 0 && v.bin.lpb == nullptr) return ".bin.lpb is NULL with non-zero count";
      return std::nullopt;
    case PT_MV_I2:
      // In the multi-valued cases the pointer is tested before the count, so a zeroed value is
      // reported for its pointer.
      if (v.MVi.lpi == nullptr) return ".MVi.lpi is NULL";
      if (v.MVi.cValues == 0) return ".MVi.cValues is 0";
      return std::nullopt;
    case PT_MV_LONG:
      if (v.MVl.lpl == nullptr) return ".MVl.lpl is NULL";
      if (v.MVl.cValues == 0) return ".MVl.cValues is 0";
      return std::nullopt;
    case PT_MV_R4:
      if (v.MVflt.lpflt == nullptr) return ".MVflt.lpflt is NULL";
      if (v.MVflt.cValues == 0) return ".MVflt.cValues is 0";
      return std::nullopt;
    case PT_MV_DOUBLE:
      if (v.MVdbl.lpdbl == nullptr) return ".MVdbl.lpdbl is NULL";
      if (v.MVdbl.cValues == 0) return ".MVdbl.cValues is 0";
      return std::nullopt;
    case PT_MV_CURRENCY:
      if (v.MVcur.lpcur == nullptr) return ".MVcur.lpcur is NULL";
      if (v.MVcur.cValues == 0) return ".MVcur.cValues is 0";
      return std::nullopt;
    case PT_MV_APPTIME:
      if (v.MVat.lpat == nullptr) return ".MVat.lpat is NULL";
      if (v.MVat.cValues == 0) return ".MVat.cValues is 0";
      return std::nullopt;
    case PT_MV_I8:
      if (v.MVli.lpli == nullptr) return ".MVli.lpli is NULL";
      // The text of this count refusal has no leading dot.
      if (v.MVli.cValues == 0) return "MVli.cValues is 0";
      return std::nullopt;
    case PT_MV_STRING8:
      if (v.MVszA.lppszA == nullptr) return ".MVszA.lppszA is NULL";
      if (v.MVszA.cValues == 0) return ".MVszA.cValues is 0";
      // The pointer and count tests above must come first, since the loop indexes the array up to
      // cValues.
      for (ULONG i = 0; i < v.MVszA.cValues; ++i)
        if (v.MVszA.lppszA[i] == nullptr) return ".MVszA has NULL member";
      return std::nullopt;
    case PT_MV_UNICODE:
      if (v.MVszW.lppszW == nullptr) return ".MVszW.lppszW is NULL";
      if (v.MVszW.cValues == 0) return ".MVszW.cValues is 0";
      for (ULONG i = 0; i < v.MVszW.cValues; ++i)
        if (v.MVszW.lppszW[i] == nullptr) return ".MVszW has NULL member";
      return std::nullopt;
    case PT_MV_SYSTIME:
      if (v.MVft.lpft == nullptr) return ".MVft.lpft is NULL";
      if (v.MVft.cValues == 0) return ".MVft.cValues is 0";
      return std::nullopt;
    case PT_MV_CLSID:
      if (v.MVguid.lpguid == nullptr) return ".MVguid.lpguid is NULL";
      if (v.MVguid.cValues == 0) return ".MVguid.cValues is 0";
      return std::nullopt;
    case PT_MV_BINARY:
      if (v.MVbin.lpbin == nullptr) return ".MVbin.lpbin is NULL";
      if (v.MVbin.cValues == 0) return ".MVbin.cValues is 0";
      // Members follow the same rule as a single PT_BINARY: a null member is refused only if its
      // own count is not 0.
      for (ULONG i = 0; i < v.MVbin.cValues; ++i)
        if (v.MVbin.lpbin[i].cb != 0 && v.MVbin.lpbin[i].lpb == nullptr)
          return ".MVbin.lpbin has NULL member with non-zero count";
      return std::nullopt;
    default: return " has invalid type";
  }
}

void checkPropValueArrayForSetProps(const _SPropValueArray* values) {
  const auto refuse = VESK_HERE_SEVERITY("checkPropValueArrayForSetProps", logSeverity::warning);
  // A missing array gives E_POINTER, unlike the E_INVALIDARG refusals below. The next line
  // dereferences values, so it relies on raise not returning.
  if (values == nullptr) refuse.raise(E_POINTER);
  if (values->count == 0) refuse.raise(E_INVALIDARG, L"Invalid argument: propValueArray.count is 0");
  // The interface never delivers such an array; reading it would follow a null pointer.
  if (values->props == nullptr)
    refuse.raise(E_INVALIDARG, L"Invalid argument: propValueArray.props is NULL with non-zero count");
  for (ULONG i = 0; i < values->count; ++i) {
    // The refusal text joins directly onto the index: a null lpszW in the second value reads
    // "propValueArray.props[1].lpszW is NULL".
    if (const auto refusal = checkPropValue(values->props[i]))
      refuse.raiseFormatted(E_INVALIDARG, "propValueArray.props[%lu]%s", static_cast<unsigned long>(i), *refusal);
  }
}
