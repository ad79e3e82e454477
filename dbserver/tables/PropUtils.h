#pragma once
// The three-way comparison of two MAPI property values of one property, which orders
// table rows, aggregation groups and in-memory finds.

#include "platform/mapi/MapiStructs.h"

namespace PropUtils {

// Negative, zero or positive. Values of different property ids, or of different types
// where neither is an error value, raise MAPI_E_UNEXPECTED_ID; an error value orders
// before any other value and equals every error value; types that have no order raise
// E_INVALIDARG. Text compares without case in the user's locale. The order is a strict
// weak ordering over all values of one tag: NaN equals NaN and follows every number, a
// null text or GUID precedes every other, and text the locale cannot compare falls back
// to its code units.
int cmpValue(const SPropValue& left, const SPropValue& right);

}  // namespace PropUtils
