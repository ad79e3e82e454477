/*
 * Fixes the memory layout of the records that a MAPI caller and a provider exchange, so that both
 * sides read the same bytes. SPropValue is the common unit: rows, address entries, several
 * restrictions and notifications hold it or point to it, and its tag decides which member of the
 * _PV union is valid. SRestriction and NOTIFICATION follow the same pattern, with a leading type
 * number that selects a union member. The structures are plain data without destructors, so
 * releasing what a pointer refers to is left to the code that uses them. The static_asserts stop
 * the build when a changed field or packing moves a checked size or offset.
 */
#pragma once
// The MAPI structures the system hands across its interfaces, laid out as on 64-bit
// Windows, and the program's own records that carry them (_SPropValueArray,
// _NOTIFICATION_ARRAY, _MAPINAMEID_ARRAY, _SRestrictionEx). Arrays declared with one
// element ([1]) are variable-length: their blocks hold as many entries as the count says.

#include <cstddef>

#include "platform/mapi/MapiConstants.h"
#include "platform/wintypes.h"

// ---- Scalar and array members of property values --------------------------------
union CURRENCY {
  // Lo and Hi overlay int64, with Lo the low half on little-endian Windows. The integer is the
  // amount times 10,000, so 1.25 is stored as 12500.
  struct {
    ULONG Lo;
    LONG Hi;
  } s;
  LONGLONG int64;
};
using CY = CURRENCY;
static_assert(sizeof(CURRENCY) == 8);

// cb counts bytes and the data has no terminator. Four bytes of padding after cb put the pointer
// at offset 8, hence 16 bytes and not 12.
struct SBinary {
  ULONG cb;
  LPBYTE lpb;
};
using LPSBinary = SBinary*;
static_assert(sizeof(SBinary) == 16);

// This and the array types below share one shape: a count of elements (not bytes), then a pointer
// at offset 8 to the elements. Inside _PV they therefore overlay each other exactly.
struct SShortArray {
  ULONG cValues;
  SHORT* lpi;
};
struct SLongArray {
  ULONG cValues;
  LONG* lpl;
};
struct SRealArray {
  ULONG cValues;
  float* lpflt;
};
struct SDoubleArray {
  ULONG cValues;
  double* lpdbl;
};
struct SCurrencyArray {
  ULONG cValues;
  CURRENCY* lpcur;
};
struct SAppTimeArray {
  ULONG cValues;
  double* lpat;
};
struct SDateTimeArray {
  ULONG cValues;
  FILETIME* lpft;
};
struct SBinaryArray {
  ULONG cValues;
  SBinary* lpbin;
};
struct SLPSTRArray {
  ULONG cValues;
  LPSTR* lppszA;
};
struct SWStringArray {
  ULONG cValues;
  LPWSTR* lppszW;
};
struct SGuidArray {
  ULONG cValues;
  GUID* lpguid;
};
struct SLargeIntegerArray {
  ULONG cValues;
  LARGE_INTEGER* lpli;
};
using LPSBinaryArray = SBinaryArray*;
static_assert(sizeof(SBinaryArray) == 16 && sizeof(SWStringArray) == 16);

// ---- Property values -------------------------------------------------------------
union _PV {
  // The low 16 bits of the property tag name the type and so the valid member; reading another
  // member reinterprets the same bytes.
  SHORT i;
  LONG l;
  ULONG ul;
  float flt;
  double dbl;
  // A boolean takes 16 bits here, unlike the C++ bool, so both bytes have to be set.
  USHORT b;
  CURRENCY cur;
  double at;
  FILETIME ft;
  LPSTR lpszA;
  SBinary bin;
  LPWSTR lpszW;
  LPGUID lpguid;
  LARGE_INTEGER li;
  SShortArray MVi;
  SLongArray MVl;
  SRealArray MVflt;
  SDoubleArray MVdbl;
  SCurrencyArray MVcur;
  SAppTimeArray MVat;
  SDateTimeArray MVft;
  SBinaryArray MVbin;
  SLPSTRArray MVszA;
  SWStringArray MVszW;
  SGuidArray MVguid;
  SLargeIntegerArray MVli;
  SCODE err;
  LONG x;
};
// The count-and-pointer members set the size; a scalar leaves the remaining bytes without meaning.
static_assert(sizeof(_PV) == 16);

struct SPropValue {
  ULONG ulPropTag;
  // Keeps Value at offset 8, as its pointers require: 4 + 4 + 16 gives 24.
  ULONG dwAlignPad;
  _PV Value;
};
using LPSPropValue = SPropValue*;
static_assert(sizeof(SPropValue) == 24);

struct SPropTagArray {
  ULONG cValues;
  // An array of n tags needs 4 + 4n bytes, so three tags take 16. sizeof already includes one tag.
  ULONG aulPropTag[1];
};
using LPSPropTagArray = SPropTagArray*;
static_assert(offsetof(SPropTagArray, aulPropTag) == 4);

struct SPropProblem {
  // Zero-based position of the failed property in the array given to the call.
  ULONG ulIndex;
  ULONG ulPropTag;
  SCODE scode;
};
struct SPropProblemArray {
  ULONG cProblem;
  SPropProblem aProblem[1];
};
using LPSPropProblemArray = SPropProblemArray*;
static_assert(sizeof(SPropProblem) == 12 && offsetof(SPropProblemArray, aProblem) == 4);

struct SSortOrder {
  ULONG ulPropTag;
  ULONG ulOrder;
};
struct SSortOrderSet {
  // cSorts counts the entries of aSort. The first cCategories of them are grouping columns, and
  // the first cExpanded of those start expanded, so cExpanded <= cCategories <= cSorts.
  ULONG cSorts;
  ULONG cCategories;
  ULONG cExpanded;
  SSortOrder aSort[1];
};
using LPSSortOrderSet = SSortOrderSet*;
static_assert(sizeof(SSortOrder) == 8 && offsetof(SSortOrderSet, aSort) == 12);

// ---- Rows ------------------------------------------------------------------------
struct SRow {
  // Fills the place of ulReserved1 in ADRENTRY. The two records match field by field, which is why
  // MAPI code can treat an SRowSet as an ADRLIST.
  ULONG ulAdrEntryPad;
  ULONG cValues;
  LPSPropValue lpProps;
};
using LPSRow = SRow*;
static_assert(sizeof(SRow) == 16);

struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};
using LPSRowSet = SRowSet*;
// The pointer inside SRow forces 8-byte alignment, so the rows start at 8 and not at 4: three rows
// need 8 + 3 * 16 = 56 bytes.
static_assert(offsetof(SRowSet, aRow) == 8);

// ---- Address lists (the recipients of a message) ----------------------------------
struct ADRENTRY {
  ULONG ulReserved1;
  ULONG cValues;
  LPSPropValue rgPropVals;
};
using LPADRENTRY = ADRENTRY*;
static_assert(sizeof(ADRENTRY) == 16);

struct ADRLIST {
  ULONG cEntries;
  ADRENTRY aEntries[1];
};
using LPADRLIST = ADRLIST*;
static_assert(offsetof(ADRLIST, aEntries) == 8);

// ---- Identifiers, names and errors -----------------------------------------------
struct ENTRYID {
  // The record does not hold its own length. A byte count has to travel beside each pointer, as
  // cbEntryID does in the notifications.
  BYTE abFlags[4];
  BYTE ab[1];
};
using LPENTRYID = ENTRYID*;

struct MAPINAMEID {
  LPGUID lpguid;
  // Selects the member of Kind: MNID_ID means lID, MNID_STRING means lpwstrName.
  ULONG ulKind;
  union {
    LONG lID;
    LPWSTR lpwstrName;
  } Kind;
};
using LPMAPINAMEID = MAPINAMEID*;
static_assert(sizeof(MAPINAMEID) == 24);

struct MAPIERROR {
  ULONG ulVersion;
  // Typed as wide text, but copyText stores 8-bit text here when the call lacked MAPI_UNICODE; the
  // reader must remember which flags it passed.
  LPWSTR lpszError;
  LPWSTR lpszComponent;
  ULONG ulLowLevelError;
  ULONG ulContext;
};
using LPMAPIERROR = MAPIERROR*;
static_assert(sizeof(MAPIERROR) == 32);

// ---- Restrictions -----------------------------------------------------------------
struct SRestriction;
using LPSRestriction = SRestriction*;

// lpRes points to cRes restrictions lying one after another, not to an array of pointers.
struct SAndRestriction {
  ULONG cRes;
  LPSRestriction lpRes;
};
struct SOrRestriction {
  ULONG cRes;
  LPSRestriction lpRes;
};
// lpRes is a single restriction here, so there is no count.
struct SNotRestriction {
  ULONG ulReserved;
  LPSRestriction lpRes;
};
struct SContentRestriction {
  ULONG ulFuzzyLevel;
  ULONG ulPropTag;
  LPSPropValue lpProp;
};
struct SPropertyRestriction {
  ULONG relop;
  ULONG ulPropTag;
  LPSPropValue lpProp;
};
struct SComparePropsRestriction {
  ULONG relop;
  ULONG ulPropTag1;
  ULONG ulPropTag2;
};
struct SBitMaskRestriction {
  ULONG relBMR;
  ULONG ulPropTag;
  ULONG ulMask;
};
struct SSizeRestriction {
  ULONG relop;
  ULONG ulPropTag;
  ULONG cb;
};
struct SExistRestriction {
  ULONG ulReserved1;
  ULONG ulPropTag;
  ULONG ulReserved2;
};
struct SSubRestriction {
  ULONG ulSubObject;
  LPSRestriction lpRes;
};
// cValues counts the properties at lpProp; lpRes is one restriction, unlike in SAndRestriction.
struct SCommentRestriction {
  ULONG cValues;
  LPSRestriction lpRes;
  LPSPropValue lpProp;
};
struct SAnnotationRestriction {
  ULONG cValues;
  LPSRestriction lpRes;
  LPSPropValue lpProp;
};
struct SCountRestriction {
  ULONG ulCount;
  LPSRestriction lpRes;
};

struct SRestriction {
  // Selects the member of res and must be checked before any of them is read.
  ULONG rt;
  union {
    SComparePropsRestriction resCompareProps;
    SAndRestriction resAnd;
    SOrRestriction resOr;
    SNotRestriction resNot;
    SContentRestriction resContent;
    SPropertyRestriction resProperty;
    SBitMaskRestriction resBitMask;
    SSizeRestriction resSize;
    SExistRestriction resExist;
    SSubRestriction resSub;
    SCommentRestriction resComment;
    SAnnotationRestriction resAnnotation;
    SCountRestriction resCount;
  } res;
};
// Four bytes of rt, four of padding and 24 for the largest members, the comment and annotation
// restrictions.
static_assert(sizeof(SRestriction) == 32);

// The restriction record of the program's interfaces: the MAPI restriction itself.
using _SRestrictionEx = SRestriction;

// ---- Notifications -----------------------------------------------------------------
struct ERROR_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  SCODE scode;
  ULONG ulFlags;
  LPMAPIERROR lpMAPIError;
};

struct NEWMAIL_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG cbParentID;
  LPENTRYID lpParentID;
  ULONG ulFlags;
  // 8-bit text, or UTF-16 (LPWSTR) when ulFlags holds MAPI_UNICODE.
  LPSTR lpszMessageClass;
  ULONG ulMessageFlags;
};

struct OBJECT_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG ulObjType;
  ULONG cbParentID;
  LPENTRYID lpParentID;
  ULONG cbOldID;
  LPENTRYID lpOldID;
  ULONG cbOldParentID;
  LPENTRYID lpOldParentID;
  LPSPropTagArray lpPropTagArray;
};

struct TABLE_NOTIFICATION {
  ULONG ulTableEvent;
  HRESULT hResult;
  // Both properties and the row header lie inside the record by value, but pointers within them
  // still lead to outside memory.
  SPropValue propIndex;
  SPropValue propPrior;
  SRow row;
  ULONG ulPad;
};

struct EXTENDED_NOTIFICATION {
  ULONG ulEvent;
  ULONG cb;
  LPBYTE pbEventParameters;
};

struct STATUS_OBJECT_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG cValues;
  LPSPropValue lpPropVals;
};

struct NOTIFICATION {
  ULONG ulEventType;
  ULONG ulAlignPad;
  union {
    ERROR_NOTIFICATION err;
    NEWMAIL_NOTIFICATION newmail;
    OBJECT_NOTIFICATION obj;
    TABLE_NOTIFICATION tab;
    EXTENDED_NOTIFICATION ext;
    STATUS_OBJECT_NOTIFICATION statobj;
  } info;
};
using LPNOTIFICATION = NOTIFICATION*;
// 4 + 4 + 24 + 24 + 16 + 4, plus four bytes of tail padding. This is the largest member of info,
// so it sets the size of NOTIFICATION: 8 + 80 = 88.
static_assert(sizeof(TABLE_NOTIFICATION) == 80);
static_assert(sizeof(NOTIFICATION) == 88);

// ---- The program's own arrays --------------------------------------------------------
// Property values handed across the interfaces: the header and the entries are two
// separate allocation roots; free the entries first, then the header.
struct _SPropValueArray {
  ULONG count;
  SPropValue* props;
};
static_assert(sizeof(_SPropValueArray) == 16);

// Notifications handed to advise sinks: two roots as for _SPropValueArray.
struct _NOTIFICATION_ARRAY {
  ULONG count;
  NOTIFICATION* notifications;
};
static_assert(sizeof(_NOTIFICATION_ARRAY) == 16);

// Named-property names: the header is one root, the pointer array another; a null
// entry marks a name that is not known.
struct _MAPINAMEID_ARRAY {
  ULONG count;
  MAPINAMEID** names;
};
static_assert(sizeof(_MAPINAMEID_ARRAY) == 16);
