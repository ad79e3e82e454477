#pragma once
// Allocation and deep copies of MAPI structures in MAPI allocation chains. Every
// operation takes, last, the allocator record to use. A parent argument names the
// chain root that new blocks are linked to; null makes the result a new root.
// Every block obtained is zero-filled. Refusals raise HResultException with
// E_INVALIDARG and a location naming the operation; allocator failures raise the
// allocator's own HRESULT. Sizes are computed in 64 bits and a block that would not
// fit the allocators' 32-bit byte count is refused. A copy that fails part-way frees
// the roots it had started; blocks already linked to a caller's parent stay in that
// chain and go with it.

#include <cstdint>

#include "comsupport/MapiAllocFunctions.h"
#include "platform/mapi/MapiStructs.h"

namespace InternalMapiAlloc {

// Restriction trees nested deeper than this are refused with MAPI_E_TOO_COMPLEX, so
// that a client's tree cannot exhaust the stack of the code that walks it.
inline constexpr ULONG kMaxRestrictionDepth = 256;

// ---- Allocation ---------------------------------------------------------------
void allocBuffer(void** out, ULONG size, void* parent, const MapiAllocFunctions& alloc);
// Nothing is allocated for 0 bytes (out is left as it was).
void allocBinaryData(BYTE** out, ULONG size, void* parent, const MapiAllocFunctions& alloc);
// Room for count tags; cValues is set to count.
void allocSPropTagArray(SPropTagArray** out, ULONG count, void* parent, const MapiAllocFunctions& alloc);
void allocSPropProblemArray(SPropProblemArray** out, ULONG count, void* parent, const MapiAllocFunctions& alloc);
void allocSSortOrderSet(SSortOrderSet** out, ULONG count, void* parent, const MapiAllocFunctions& alloc);
// Room for count rows; cRows is left 0.
void allocSRowSet(SRowSet** out, ULONG count, void* parent, const MapiAllocFunctions& alloc);
// Replaces *rows by a set with room for capacity rows holding the same rows (their
// value arrays are kept, not copied) and frees the old set's own block.
void reallocSRowSet(SRowSet** rows, ULONG capacity, void* parent, const MapiAllocFunctions& alloc);
// count values, each PR_NULL with a zero value.
void allocSProp(SPropValue** out, ULONG count, void* parent, const MapiAllocFunctions& alloc);
// A two-root array: the header and (for count > 0) the entries are separate roots.
void allocSPropValueArray(_SPropValueArray** out, ULONG count, const MapiAllocFunctions& alloc);
void allocNotification(NOTIFICATION** out, void* parent, const MapiAllocFunctions& alloc);
// A two-root array as allocSPropValueArray.
void allocNotificationArray(_NOTIFICATION_ARRAY** out, ULONG count, const MapiAllocFunctions& alloc);
void allocMapiNameId(MAPINAMEID** out, void* parent, const MapiAllocFunctions& alloc);
void allocMapiNameIdPtrArray(MAPINAMEID*** out, ULONG count, void* parent, const MapiAllocFunctions& alloc);
// A cleared header as a new root.
void allocMapiNameIdArray(_MAPINAMEID_ARRAY** out, const MapiAllocFunctions& alloc);

// ---- Copies: source first, then destination, then parent ---------------------------
// Null bytes give a null pointer and length 0; otherwise exactly length bytes, which
// must be at least 5. outLength may be null.
void copyEntryId(const void* bytes, ULONG length, ENTRYID** out, ULONG* outLength, void* parent,
                 const MapiAllocFunctions& alloc);
// Length 0 leaves out as it was. outLength may be null.
void copyBinaryData(const void* bytes, ULONG length, BYTE** out, ULONG* outLength, void* parent,
                    const MapiAllocFunctions& alloc);
// parent is required.
void copySBinary(const SBinary* source, SBinary* destination, void* parent, const MapiAllocFunctions& alloc);
void copySBinaryArray(const SBinaryArray* source, SBinaryArray* destination, void* parent,
                      const MapiAllocFunctions& alloc);
void copyStringA(const char* text, char** out, void* parent, const MapiAllocFunctions& alloc);
// length bytes and a terminating zero.
void copyStringALen(const char* bytes, ULONG length, char** out, void* parent, const MapiAllocFunctions& alloc);
void copyStringW(const WCHAR* text, WCHAR** out, void* parent, const MapiAllocFunctions& alloc);
// count characters (embedded zeros kept) and a terminating zero.
void copyStringWLen(const WCHAR* chars, ULONG count, WCHAR** out, void* parent, const MapiAllocFunctions& alloc);
void copyGuid(const GUID* guid, GUID** out, void* parent, const MapiAllocFunctions& alloc);
// A null source gives a null result; an empty array is refused.
void copySPropTagArray(const SPropTagArray* source, SPropTagArray** out, void* parent, const MapiAllocFunctions& alloc);
void copySSortOrderSet(const SSortOrderSet* source, SSortOrderSet** out, void* parent, const MapiAllocFunctions& alloc);
// Deep copy by property type; parent is required. PT_SRESTRICTION, PT_ACTIONS,
// MV_INSTANCE types and unknown types are refused.
void copySProp(const SPropValue* source, SPropValue* destination, void* parent, const MapiAllocFunctions& alloc);
// A new two-root array; the values' nested data is linked to the header.
void copySPropValueArray(const _SPropValueArray* source, _SPropValueArray** out, const MapiAllocFunctions& alloc);
// A row without values leaves destination untouched. Without a parent the new value
// array is a root and the parent of the values' data.
void copySRow(const SRow* source, SRow* destination, void* parent, const MapiAllocFunctions& alloc);
// Without a parent the new record is a root and the parent of its texts.
void copyMapiError(const MAPIERROR* source, MAPIERROR** out, void* parent, const MapiAllocFunctions& alloc);
// Trees deeper than kMaxRestrictionDepth are refused with MAPI_E_TOO_COMPLEX.
void copySRestriction(const SRestriction* source, SRestriction** out, void* parent, const MapiAllocFunctions& alloc);
// Without a parent, destination must be a chain root and becomes the parent.
void copyNotification(const NOTIFICATION* source, NOTIFICATION* destination, void* parent,
                      const MapiAllocFunctions& alloc);
// A new two-root array; each notification's data is linked to the record array.
void copyNotificationArray(const _NOTIFICATION_ARRAY* source, _NOTIFICATION_ARRAY** out,
                           const MapiAllocFunctions& alloc);

// ---- Release --------------------------------------------------------------------
// Frees each row's values in row order, then the set. Returns the first failure (the
// set then stays allocated); E_INVALIDARG without a free function. Never raises.
HRESULT freeRowSet(SRowSet* rows, MapiFreeBufferFn freeBuffer) noexcept;
// Frees a two-root array: the entries, then (only when that succeeded) the header.
HRESULT freeTwoRootArray(_SPropValueArray* array, MapiFreeBufferFn freeBuffer) noexcept;
HRESULT freeTwoRootArray(_NOTIFICATION_ARRAY* array, MapiFreeBufferFn freeBuffer) noexcept;

}  // namespace InternalMapiAlloc
