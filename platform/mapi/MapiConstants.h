/*
 * Supplies the numeric vocabulary of MAPI as compile-time constants, plus the small functions that
 * build property tags and take them apart. A tag packs an id and a type into 32 bits, and the PR_
 * constants are made from the PT_ ones through PROP_TAG. The other groups are of two kinds: bit
 * flags, to be combined with | and tested with &, and plain enumerations, to be compared with ==.
 * The values are MAPI's own and are shared with other modules, so they must not be renumbered.
 */
#pragma once
// The MAPI constants the system uses: property types and tags, object types, access
// flags, restriction kinds and operators, notification events and table events.
// MAPI_E_* and MAPI_W_* codes live in the HRESULT table (platform/hresults.h).
// All of MAPI's constants belong here; add new ones to the group they belong to.

#include "platform/hresults.h"
#include "platform/wintypes.h"

using SCODE = std::int32_t;

// ---- Property types -------------------------------------------------------------
inline constexpr ULONG PT_UNSPECIFIED = 0x0000;
inline constexpr ULONG PT_NULL = 0x0001;
inline constexpr ULONG PT_I2 = 0x0002;
inline constexpr ULONG PT_LONG = 0x0003;
inline constexpr ULONG PT_R4 = 0x0004;
inline constexpr ULONG PT_DOUBLE = 0x0005;
inline constexpr ULONG PT_CURRENCY = 0x0006;
inline constexpr ULONG PT_APPTIME = 0x0007;
// The value of such a property is an SCODE saying why the real one could not be given, so check
// for this type before reading a value.
inline constexpr ULONG PT_ERROR = 0x000A;
inline constexpr ULONG PT_BOOLEAN = 0x000B;
inline constexpr ULONG PT_OBJECT = 0x000D;
inline constexpr ULONG PT_I8 = 0x0014;
inline constexpr ULONG PT_STRING8 = 0x001E;
inline constexpr ULONG PT_UNICODE = 0x001F;
inline constexpr ULONG PT_SYSTIME = 0x0040;
inline constexpr ULONG PT_CLSID = 0x0048;
inline constexpr ULONG PT_SVREID = 0x00FB;
inline constexpr ULONG PT_SRESTRICTION = 0x00FD;
inline constexpr ULONG PT_ACTIONS = 0x00FE;
// Needs more than a byte: cut to 8 bits, 0x0102 would become 0x02, which is PT_I2.
inline constexpr ULONG PT_BINARY = 0x0102;

// Second names for the same values, so a switch cannot have a case for both names of a pair.
inline constexpr ULONG PT_SHORT = PT_I2;
inline constexpr ULONG PT_I4 = PT_LONG;
inline constexpr ULONG PT_FLOAT = PT_R4;
inline constexpr ULONG PT_R8 = PT_DOUBLE;
inline constexpr ULONG PT_LONGLONG = PT_I8;

// Multi-valued types carry MV_FLAG; MV_INSTANCE asks a table for one row per value.
inline constexpr ULONG MV_FLAG = 0x1000;
// Both flags lie inside the 16 type bits but outside the base types above, so they can be added
// and masked off without loss. PT_MV_LONG with MV_INSTANCE is 0x3003, and clearing 0x3000 gives
// PT_LONG back.
inline constexpr ULONG MV_INSTANCE = 0x2000;

inline constexpr ULONG PT_MV_I2 = MV_FLAG | PT_I2;
inline constexpr ULONG PT_MV_LONG = MV_FLAG | PT_LONG;
inline constexpr ULONG PT_MV_R4 = MV_FLAG | PT_R4;
inline constexpr ULONG PT_MV_DOUBLE = MV_FLAG | PT_DOUBLE;
inline constexpr ULONG PT_MV_CURRENCY = MV_FLAG | PT_CURRENCY;
inline constexpr ULONG PT_MV_APPTIME = MV_FLAG | PT_APPTIME;
inline constexpr ULONG PT_MV_I8 = MV_FLAG | PT_I8;
inline constexpr ULONG PT_MV_STRING8 = MV_FLAG | PT_STRING8;
inline constexpr ULONG PT_MV_UNICODE = MV_FLAG | PT_UNICODE;
inline constexpr ULONG PT_MV_SYSTIME = MV_FLAG | PT_SYSTIME;
inline constexpr ULONG PT_MV_CLSID = MV_FLAG | PT_CLSID;
inline constexpr ULONG PT_MV_BINARY = MV_FLAG | PT_BINARY;

// ---- Property tags: id in the high 16 bits, type in the low 16 ------------------
inline constexpr ULONG PROP_TYPE_MASK = 0x0000FFFF;

// PROP_TAG(PT_LONG, 0x0FF4) is 0x0FF40003. The type is masked so that stray high bits cannot spill
// into the id; an id above 0xFFFF loses its upper bits in the shift.
constexpr ULONG PROP_TAG(ULONG type, ULONG id) noexcept { return (id << 16) | (type & PROP_TYPE_MASK); }
// The result still holds MV_FLAG and MV_INSTANCE, so a multi-valued tag does not compare equal to
// its base type.
constexpr ULONG PROP_TYPE(ULONG tag) noexcept { return tag & PROP_TYPE_MASK; }
constexpr ULONG PROP_ID(ULONG tag) noexcept { return tag >> 16; }
// Keeps the id and swaps the type: 0x3001001E with PT_UNICODE becomes 0x3001001F.
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) noexcept {
  return (tag & 0xFFFF0000u) | (type & PROP_TYPE_MASK);
}

// Works out as 0x00000001, not zero, because PT_NULL is 1.
inline constexpr ULONG PR_NULL = PROP_TAG(PT_NULL, 0x0000);
inline constexpr ULONG PR_ACCESS = PROP_TAG(PT_LONG, 0x0FF4);
inline constexpr ULONG PR_INSTANCE_KEY = PROP_TAG(PT_BINARY, 0x0FF6);
inline constexpr ULONG PR_ROW_TYPE = PROP_TAG(PT_LONG, 0x0FF5);
inline constexpr ULONG PR_DEPTH = PROP_TAG(PT_LONG, 0x3005);
inline constexpr ULONG PR_CONTENT_COUNT = PROP_TAG(PT_LONG, 0x3602);
inline constexpr ULONG PR_CONTENT_UNREAD = PROP_TAG(PT_LONG, 0x3603);
inline constexpr ULONG PR_ENTRYID = PROP_TAG(PT_BINARY, 0x0FFF);
inline constexpr ULONG PR_CONVERSATION_INDEX = PROP_TAG(PT_BINARY, 0x0071);
inline constexpr ULONG PR_MESSAGE_DELIVERY_TIME = PROP_TAG(PT_SYSTIME, 0x0E06);
inline constexpr ULONG PR_ATTACH_NUM = PROP_TAG(PT_LONG, 0x0E21);

// ---- Named properties -----------------------------------------------------------
inline constexpr ULONG MNID_ID = 0;
inline constexpr ULONG MNID_STRING = 1;

// ---- Flags ----------------------------------------------------------------------
// Strings of the call are UTF-16 (for notifications: the new-mail message class).
inline constexpr ULONG MAPI_UNICODE = 0x80000000;

// ---- Object types (PR_OBJECT_TYPE, OBJECT_NOTIFICATION::ulObjType) --------------
inline constexpr ULONG MAPI_STORE = 0x00000001;
// Consecutive numbers, not bits: MAPI_FOLDER (3) equals MAPI_STORE | MAPI_ADDRBOOK, so testing
// with & would mix types up.
inline constexpr ULONG MAPI_ADDRBOOK = 0x00000002;
inline constexpr ULONG MAPI_FOLDER = 0x00000003;
inline constexpr ULONG MAPI_ABCONT = 0x00000004;
inline constexpr ULONG MAPI_MESSAGE = 0x00000005;
inline constexpr ULONG MAPI_MAILUSER = 0x00000006;
inline constexpr ULONG MAPI_ATTACH = 0x00000007;
inline constexpr ULONG MAPI_DISTLIST = 0x00000008;
inline constexpr ULONG MAPI_PROFSECT = 0x00000009;
inline constexpr ULONG MAPI_STATUS = 0x0000000A;
inline constexpr ULONG MAPI_SESSION = 0x0000000B;
inline constexpr ULONG MAPI_FORMINFO = 0x0000000C;

// ---- Access flags (PR_ACCESS) ---------------------------------------------------
inline constexpr ULONG MAPI_ACCESS_MODIFY = 0x00000001;
// Single bits, so rights add up: modify and read together are 0x3.
inline constexpr ULONG MAPI_ACCESS_READ = 0x00000002;
inline constexpr ULONG MAPI_ACCESS_DELETE = 0x00000004;
inline constexpr ULONG MAPI_ACCESS_CREATE_HIERARCHY = 0x00000008;
inline constexpr ULONG MAPI_ACCESS_CREATE_CONTENTS = 0x00000010;
inline constexpr ULONG MAPI_ACCESS_CREATE_ASSOCIATED = 0x00000020;

// ---- Restriction kinds (SRestriction::rt) ---------------------------------------
inline constexpr ULONG RES_AND = 0x00000000;
// As RES_AND is 0, a zero-filled restriction reads as an AND and not as "no restriction".
inline constexpr ULONG RES_OR = 0x00000001;
inline constexpr ULONG RES_NOT = 0x00000002;
inline constexpr ULONG RES_CONTENT = 0x00000003;
inline constexpr ULONG RES_PROPERTY = 0x00000004;
inline constexpr ULONG RES_COMPAREPROPS = 0x00000005;
inline constexpr ULONG RES_BITMASK = 0x00000006;
inline constexpr ULONG RES_SIZE = 0x00000007;
inline constexpr ULONG RES_EXIST = 0x00000008;
inline constexpr ULONG RES_SUBRESTRICTION = 0x00000009;
inline constexpr ULONG RES_COMMENT = 0x0000000A;
inline constexpr ULONG RES_COUNT = 0x0000000B;
inline constexpr ULONG RES_ANNOTATION = 0x0000000C;

// Relational operators of property, compare-properties and size restrictions.
inline constexpr ULONG RELOP_LT = 0;
inline constexpr ULONG RELOP_LE = 1;
inline constexpr ULONG RELOP_GT = 2;
inline constexpr ULONG RELOP_GE = 3;
inline constexpr ULONG RELOP_EQ = 4;
inline constexpr ULONG RELOP_NE = 5;
inline constexpr ULONG RELOP_RE = 6;

// Bitmask restriction tests.
inline constexpr ULONG BMR_EQZ = 0;
// The property is masked first, then compared with zero. With mask 0x6 the value 0x4 passes
// BMR_NEZ and fails BMR_EQZ.
inline constexpr ULONG BMR_NEZ = 1;

// Fuzzy levels of content restrictions: one of the first three, with any of the rest.
inline constexpr ULONG FL_FULLSTRING = 0x00000000;
// The low 16 bits choose the kind of match and the high bits loosen it, as in FL_PREFIX |
// FL_IGNORECASE = 0x00010002. FL_FULLSTRING is 0 and cannot be found with &; compare the low half
// instead.
inline constexpr ULONG FL_SUBSTRING = 0x00000001;
inline constexpr ULONG FL_PREFIX = 0x00000002;
inline constexpr ULONG FL_IGNORECASE = 0x00010000;
inline constexpr ULONG FL_IGNORENONSPACE = 0x00020000;
inline constexpr ULONG FL_LOOSE = 0x00040000;

// ---- Recipients ----------------------------------------------------------------
// PR_RECIPIENT_TYPE values.
inline constexpr ULONG MAPI_TO = 1;
inline constexpr ULONG MAPI_CC = 2;
inline constexpr ULONG MAPI_BCC = 3;
// ModifyRecipients flags.
inline constexpr ULONG MODRECIP_ADD = 0x00000002;
// Distinct bits starting at 2, unlike the recipient types above, which count 1, 2, 3.
inline constexpr ULONG MODRECIP_MODIFY = 0x00000004;
inline constexpr ULONG MODRECIP_REMOVE = 0x00000008;

// ---- Notification events (NOTIFICATION::ulEventType) ----------------------------
inline constexpr ULONG fnevCriticalError = 0x00000001;
// One bit per event, so a subscription mask can ask for several: new mail and object creation are
// 0x6.
inline constexpr ULONG fnevNewMail = 0x00000002;
inline constexpr ULONG fnevObjectCreated = 0x00000004;
inline constexpr ULONG fnevObjectDeleted = 0x00000008;
inline constexpr ULONG fnevObjectModified = 0x00000010;
inline constexpr ULONG fnevObjectMoved = 0x00000020;
inline constexpr ULONG fnevObjectCopied = 0x00000040;
inline constexpr ULONG fnevSearchComplete = 0x00000080;
inline constexpr ULONG fnevTableModified = 0x00000100;
inline constexpr ULONG fnevStatusObjectModified = 0x00000200;
inline constexpr ULONG fnevReservedForMapi = 0x40000000;
// The same bit as MAPI_UNICODE, so its meaning depends on whether an event field or a flags field
// holds it.
inline constexpr ULONG fnevExtended = 0x80000000;

// Table events (TABLE_NOTIFICATION::ulTableEvent).
inline constexpr ULONG TABLE_CHANGED = 1;
// Plain numbers that detail a fnevTableModified event; they do not combine into a mask.
inline constexpr ULONG TABLE_ERROR = 2;
inline constexpr ULONG TABLE_ROW_ADDED = 3;
inline constexpr ULONG TABLE_ROW_DELETED = 4;
inline constexpr ULONG TABLE_ROW_MODIFIED = 5;
inline constexpr ULONG TABLE_SORT_DONE = 6;
inline constexpr ULONG TABLE_RESTRICT_DONE = 7;
inline constexpr ULONG TABLE_SETCOL_DONE = 8;
inline constexpr ULONG TABLE_RELOAD = 9;

// Sort directions (SSortOrder::ulOrder).
inline constexpr ULONG TABLE_SORT_ASCEND = 0x00000000;
// Ascending is 0, so it shows only as the absence of this bit.
inline constexpr ULONG TABLE_SORT_DESCEND = 0x00000001;
inline constexpr ULONG TABLE_SORT_COMBINE = 0x00000002;
inline constexpr ULONG TABLE_SORT_CATEG_MAX = 0x00000004;
inline constexpr ULONG TABLE_SORT_CATEG_MIN = 0x00000008;

// Row types (PR_ROW_TYPE).
inline constexpr ULONG TBL_LEAF_ROW = 1;
// Numbering starts at 1, so a zero is no row type.
inline constexpr ULONG TBL_EMPTY_CATEGORY = 2;
inline constexpr ULONG TBL_EXPANDED_CATEGORY = 3;
inline constexpr ULONG TBL_COLLAPSED_CATEGORY = 4;
