// Allocation, strings, binaries, identifiers, tag arrays and row sets.
#include "comsupport/InternalMapiAlloc.h"

#include <cstring>
#include <limits>
#include <string>

#include "common/SizeCast.h"
#include "comsupport/InternalMapiAllocDetail.h"
#include "comsupport/MapiHolders.h"

namespace InternalMapiAlloc {

namespace detail {

// With no parent the block comes from allocateBuffer as a new root, otherwise from allocateMore,
// linked to that parent. The caller's pointer is stored last, so a call that raises leaves it as
// it was.
void rawAlloc(void** out, std::uint64_t size, void* parent, const MapiAllocFunctions& alloc) {
  // Both functions must be present, although a single call uses just one of them.
  if (out == nullptr || alloc.allocateBuffer == nullptr || alloc.allocateMore == nullptr) {
    VESK_MAPI_REFUSE("detail::rawAlloc");
  }
  // The check comes before the narrowing: a size of 0x100000000 would otherwise turn into 0 and
  // give a block far smaller than the caller goes on to fill.
  if (size > std::numeric_limits<ULONG>::max()) VESK_MAPI_REFUSE("detail::rawAlloc");
  const auto bytes = static_cast<ULONG>(size);
  void* block = nullptr;
  const HRESULT hr =
      parent == nullptr ? alloc.allocateBuffer(bytes, &block) : alloc.allocateMore(bytes, parent, &block);
  if (FAILED(hr)) raiseHResult(hr, __FILE__, __LINE__, "detail::rawAlloc");
  // Callers build on these zeros: they serve as string terminators, as counts not yet set and as
  // null pointers.
  std::memset(block, 0, bytes);
  *out = block;
}

// An empty array is refused rather than skipped, so a caller whose count may be 0 has to test it
// first. The destination must already have room for count elements.
void copyArray(void* destination, const void* source, ULONG count, std::size_t elementSize) {
  if (destination == nullptr || source == nullptr || count == 0) VESK_MAPI_REFUSE("detail::copyArray");
  std::memcpy(destination, source, elementSize * count);
}

}  // namespace detail

using detail::allocBlock;
using detail::arrayBytes;
using detail::rawAlloc;

// ---- Allocation ---------------------------------------------------------------------

void allocBuffer(void** out, ULONG size, void* parent, const MapiAllocFunctions& alloc) {
  rawAlloc(out, size, parent, alloc);
}

void allocBinaryData(BYTE** out, ULONG size, void* parent, const MapiAllocFunctions& alloc) {
  // Tested before the size, so a null out is refused even when no bytes are asked for.
  if (out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::allocBinaryData");
  if (size == 0) return;
  *out = allocBlock<BYTE>(size, parent, alloc);
}

void allocSPropTagArray(SPropTagArray** out, ULONG count, void* parent, const MapiAllocFunctions& alloc) {
  // Three tags take 4 + 3 * 4 = 16 bytes. A null out needs no test here, because rawAlloc refuses
  // it before the count is written through it.
  rawAlloc(reinterpret_cast<void**>(out), arrayBytes(offsetof(SPropTagArray, aulPropTag), count, sizeof(ULONG)), parent,
           alloc);
  (*out)->cValues = count;
}

void allocSPropProblemArray(SPropProblemArray** out, ULONG count, void* parent, const MapiAllocFunctions& alloc) {
  // Here count only sizes the block. The header's own entry count stays 0 from the clearing, and
  // the caller sets it as entries are filled in.
  rawAlloc(reinterpret_cast<void**>(out),
           arrayBytes(offsetof(SPropProblemArray, aProblem), count, sizeof(SPropProblem)), parent, alloc);
}

void allocSSortOrderSet(SSortOrderSet** out, ULONG count, void* parent, const MapiAllocFunctions& alloc) {
  // As with the problem array, the counts in the header stay 0; a count of 0 gives a block with
  // just the header.
  rawAlloc(reinterpret_cast<void**>(out), arrayBytes(offsetof(SSortOrderSet, aSort), count, sizeof(SSortOrder)), parent,
           alloc);
}

void allocSRowSet(SRowSet** out, ULONG count, void* parent, const MapiAllocFunctions& alloc) {
  if (out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::allocSRowSet");
  *out = allocBlock<SRowSet>(arrayBytes(offsetof(SRowSet, aRow), count, sizeof(SRow)), parent, alloc);
}

// The new block is obtained before the old one is touched, so a failed allocation leaves *rows
// usable. Growing a set of 2 rows to a capacity of 10 copies two SRow entries and keeps cRows at
// 2. Only the pointers to the value arrays move, so those arrays must not be linked to the old
// set's block, which is freed here.
void reallocSRowSet(SRowSet** rows, ULONG capacity, void* parent, const MapiAllocFunctions& alloc) {
  // A capacity below the row count would copy rows past the end of the new block.
  if (rows == nullptr || *rows == nullptr || capacity < (*rows)->cRows || alloc.freeBuffer == nullptr) {
    // The free function is required up front, since rawAlloc does not test for it and the old set
    // could not be released after the copy.
    VESK_MAPI_REFUSE("InternalMapiAlloc::reallocSRowSet");
  }
  SRowSet* old = *rows;
  auto* grown = allocBlock<SRowSet>(arrayBytes(offsetof(SRowSet, aRow), capacity, sizeof(SRow)), parent, alloc);
  grown->cRows = old->cRows;
  if (old->cRows != 0) std::memcpy(grown->aRow, old->aRow, sizeof(SRow) * old->cRows);
  alloc.freeBuffer(old);
  *rows = grown;
}

void allocSProp(SPropValue** out, ULONG count, void* parent, const MapiAllocFunctions& alloc) {
  if (out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::allocSProp");
  auto* values = allocBlock<SPropValue>(arrayBytes(0, count, sizeof(SPropValue)), parent, alloc);
  // Clearing the block leaves tag 0, which is not PR_NULL, so each tag is set explicitly.
  for (ULONG i = 0; i < count; ++i) values[i].ulPropTag = PR_NULL;
  *out = values;
}

void allocSPropValueArray(_SPropValueArray** out, ULONG count, const MapiAllocFunctions& alloc) {
  if (out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::allocSPropValueArray");
  // The holder owns the header until release(), so the header is freed if allocating the entries
  // raises.
  MapiBufferHolder<_SPropValueArray> header(alloc.freeBuffer, allocBlock<_SPropValueArray>(16, nullptr, alloc));
  header->count = count;
  // The null parent makes the entries a separate root, which freeTwoRootArray relies on when it
  // frees them apart from the header. For a count of 0, props stays null from the clearing.
  if (count > 0) allocSProp(&header->props, count, nullptr, alloc);
  *out = header.release();
}

void allocNotification(NOTIFICATION** out, void* parent, const MapiAllocFunctions& alloc) {
  rawAlloc(reinterpret_cast<void**>(out), sizeof(NOTIFICATION), parent, alloc);
}

void allocNotificationArray(_NOTIFICATION_ARRAY** out, ULONG count, const MapiAllocFunctions& alloc) {
  if (out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::allocNotificationArray");
  // Same ownership as in allocSPropValueArray: the caller receives the header only once both roots
  // exist.
  MapiBufferHolder<_NOTIFICATION_ARRAY> header(alloc.freeBuffer, allocBlock<_NOTIFICATION_ARRAY>(16, nullptr, alloc));
  header->count = count;
  if (count > 0) {
    header->notifications = allocBlock<NOTIFICATION>(arrayBytes(0, count, sizeof(NOTIFICATION)), nullptr, alloc);
  }
  *out = header.release();
}

void allocMapiNameId(MAPINAMEID** out, void* parent, const MapiAllocFunctions& alloc) {
  rawAlloc(reinterpret_cast<void**>(out), sizeof(MAPINAMEID), parent, alloc);
}

void allocMapiNameIdPtrArray(MAPINAMEID*** out, ULONG count, void* parent, const MapiAllocFunctions& alloc) {
  // This gives the pointer array alone, with null entries; the names they are to point at have to
  // be allocated separately.
  if (out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::allocMapiNameIdPtrArray");
  *out = allocBlock<MAPINAMEID*>(arrayBytes(0, count, sizeof(MAPINAMEID*)), parent, alloc);
}

void allocMapiNameIdArray(_MAPINAMEID_ARRAY** out, const MapiAllocFunctions& alloc) {
  if (out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::allocMapiNameIdArray");
  *out = allocBlock<_MAPINAMEID_ARRAY>(16, nullptr, alloc);
}

// ---- Identifiers and binaries -------------------------------------------------------

void copyEntryId(const void* bytes, ULONG length, ENTRYID** out, ULONG* outLength, void* parent,
                 const MapiAllocFunctions& alloc) {
  // The minimum length applies only when there are bytes: a null pointer with any length is
  // accepted and handled below, while 4 bytes are refused.
  if (out == nullptr || (bytes != nullptr && length < 5)) VESK_MAPI_REFUSE("InternalMapiAlloc::copyEntryId");
  if (bytes == nullptr) {
    // No identifier: the length says so too, so no reader goes looking for bytes.
    *out = nullptr;
    if (outLength != nullptr) *outLength = 0;
    return;
  }
  auto* copy = allocBlock<ENTRYID>(length, parent, alloc);
  // The length is exact, with no terminator or padding, and both outputs are written only after
  // the copy is complete.
  std::memcpy(copy, bytes, length);
  *out = copy;
  if (outLength != nullptr) *outLength = length;
}

void copyBinaryData(const void* bytes, ULONG length, BYTE** out, ULONG* outLength, void* parent,
                    const MapiAllocFunctions& alloc) {
  // Unlike copyEntryId, null bytes are refused even with length 0, so a caller with an empty value
  // still has to pass a real pointer.
  if (bytes == nullptr || out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::copyBinaryData");
  if (length != 0) {
    auto* copy = allocBlock<BYTE>(length, parent, alloc);
    std::memcpy(copy, bytes, length);
    *out = copy;
  }
  // Written for length 0 too. As the pointer is then left alone, the count is what tells a reader
  // that there is no data.
  if (outLength != nullptr) *outLength = length;
}

void copySBinary(const SBinary* source, SBinary* destination, void* parent, const MapiAllocFunctions& alloc) {
  // A null lpb is accepted only together with a count of 0.
  if (source == nullptr || destination == nullptr || parent == nullptr || (source->cb != 0 && source->lpb == nullptr)) {
    VESK_MAPI_REFUSE("InternalMapiAlloc::copySBinary");
  }
  BYTE* copy = nullptr;
  if (source->cb != 0) {
    copy = allocBlock<BYTE>(source->cb, parent, alloc);
    std::memcpy(copy, source->lpb, source->cb);
  }
  // Both fields are set after the allocation, so a failure leaves destination unchanged. An empty
  // source gives a null pointer here, whereas copyBinaryData would leave the old one.
  destination->cb = source->cb;
  destination->lpb = copy;
}

void copySBinaryArray(const SBinaryArray* source, SBinaryArray* destination, void* parent,
                      const MapiAllocFunctions& alloc) {
  if (source == nullptr || source->lpbin == nullptr || destination == nullptr || parent == nullptr) {
    VESK_MAPI_REFUSE("InternalMapiAlloc::copySBinaryArray");
  }
  SBinary* entries = detail::copyNewArray(source->lpbin, source->cValues, parent, alloc);
  // copySBinary overwrites both the count and the pointer of each new entry, so the finished array
  // refers to its own bytes and not to the source's. The destination is filled in last; if an
  // entry fails, it is unchanged and the blocks made so far stay in the parent's chain.
  for (ULONG i = 0; i < source->cValues; ++i) copySBinary(&source->lpbin[i], &entries[i], parent, alloc);
  destination->cValues = source->cValues;
  destination->lpbin = entries;
}

void copyGuid(const GUID* guid, GUID** out, void* parent, const MapiAllocFunctions& alloc) {
  if (guid == nullptr || out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::copyGuid");
  GUID* copy = allocBlock<GUID>(sizeof(GUID), parent, alloc);
  *copy = *guid;
  *out = copy;
}

// ---- Strings ------------------------------------------------------------------------

void copyStringA(const char* text, char** out, void* parent, const MapiAllocFunctions& alloc) {
  if (text == nullptr || out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::copyStringA");
  const auto length = size_cast<ULONG>(std::strlen(text));
  // The extra byte is never written, as the cleared block already holds the terminating zero:
  // "abc" takes 4 bytes, of which 3 are copied. Adding 1 in 64 bits keeps a length of 0xFFFFFFFF
  // from wrapping to 0; the size is refused instead.
  char* copy = allocBlock<char>(std::uint64_t{length} + 1, parent, alloc);
  std::memcpy(copy, text, length);
  *out = copy;
}

void copyStringALen(const char* bytes, ULONG length, char** out, void* parent, const MapiAllocFunctions& alloc) {
  if (bytes == nullptr || out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::copyStringALen");
  char* copy = allocBlock<char>(std::uint64_t{length} + 1, parent, alloc);
  // The length rules here, not a terminator, so zeros inside the bytes are copied as well and
  // length bytes must be readable.
  std::memcpy(copy, bytes, length);
  *out = copy;
}

void copyStringW(const WCHAR* text, WCHAR** out, void* parent, const MapiAllocFunctions& alloc) {
  if (text == nullptr || out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::copyStringW");
  const auto count = size_cast<ULONG>(std::char_traits<WCHAR>::length(text));
  // count is in characters and the size in bytes. With a two-byte WCHAR, 3 characters take (3 + 1)
  // * 2 = 8 bytes, and 0x7FFFFFFF characters come to 0x100000000, which is refused because the
  // product is formed in 64 bits.
  WCHAR* copy = allocBlock<WCHAR>((std::uint64_t{count} + 1) * sizeof(WCHAR), parent, alloc);
  std::memcpy(copy, text, sizeof(WCHAR) * count);
  *out = copy;
}

void copyStringWLen(const WCHAR* chars, ULONG count, WCHAR** out, void* parent, const MapiAllocFunctions& alloc) {
  if (chars == nullptr || out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::copyStringWLen");
  WCHAR* copy = allocBlock<WCHAR>((std::uint64_t{count} + 1) * sizeof(WCHAR), parent, alloc);
  std::memcpy(copy, chars, sizeof(WCHAR) * count);
  *out = copy;
}

// ---- Tag arrays and sort orders ----------------------------------------------------

void copySPropTagArray(const SPropTagArray* source, SPropTagArray** out, void* parent,
                       const MapiAllocFunctions& alloc) {
  // No list and an empty list are kept apart: null passes through as null, but an array with
  // cValues 0 is refused.
  if (out == nullptr || (source != nullptr && source->cValues == 0)) {
    VESK_MAPI_REFUSE("InternalMapiAlloc::copySPropTagArray");
  }
  if (source == nullptr) {
    *out = nullptr;
    return;
  }
  // The size starts at the offset of the first tag, so the single copy below carries cValues along
  // with the tags.
  const std::uint64_t bytes = arrayBytes(offsetof(SPropTagArray, aulPropTag), source->cValues, sizeof(ULONG));
  auto* copy = allocBlock<SPropTagArray>(bytes, parent, alloc);
  std::memcpy(copy, source, bytes);
  *out = copy;
}

void copySSortOrderSet(const SSortOrderSet* source, SSortOrderSet** out, void* parent,
                       const MapiAllocFunctions& alloc) {
  if (source == nullptr || out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::copySSortOrderSet");
  // cSorts sets the size, and the other header counts come over in the same copy. An empty set is
  // accepted, unlike an empty tag array, and gives a copy of just the header.
  const std::uint64_t bytes = arrayBytes(offsetof(SSortOrderSet, aSort), source->cSorts, sizeof(SSortOrder));
  auto* copy = allocBlock<SSortOrderSet>(bytes, parent, alloc);
  std::memcpy(copy, source, bytes);
  *out = copy;
}

// ---- Release ------------------------------------------------------------------------

HRESULT freeRowSet(SRowSet* rows, MapiFreeBufferFn freeBuffer) noexcept {
  if (freeBuffer == nullptr) return E_INVALIDARG;
  if (rows != nullptr) {
    // The value arrays go first, because their pointers are stored in the set. At a failure the
    // rows before it are already freed, while the later rows and the set itself remain.
    for (ULONG i = 0; i < rows->cRows; ++i) {
      const HRESULT hr = freeBuffer(rows->aRow[i].lpProps);
      if (FAILED(hr)) return hr;
    }
  }
  // A null set reaches this call too, and the result is whatever freeBuffer returns for it.
  return freeBuffer(rows);
}

namespace {

template <class Array, class Entry>
HRESULT freeTwoRoots(Array* array, Entry* entries, MapiFreeBufferFn freeBuffer) noexcept {
  // The missing free function is reported even for a null array; with one present, a null array
  // counts as success.
  if (freeBuffer == nullptr) return E_INVALIDARG;
  if (array == nullptr) return S_OK;
  // The entries go before the header that points to them. If that fails the header is kept, so the
  // entries can still be reached.
  const HRESULT hr = freeBuffer(entries);
  return FAILED(hr) ? hr : freeBuffer(array);
}

}  // namespace

HRESULT freeTwoRootArray(_SPropValueArray* array, MapiFreeBufferFn freeBuffer) noexcept {
  // The argument is evaluated before freeTwoRoots can test for null, so the test is needed here as
  // well.
  return freeTwoRoots(array, array != nullptr ? array->props : nullptr, freeBuffer);
}

HRESULT freeTwoRootArray(_NOTIFICATION_ARRAY* array, MapiFreeBufferFn freeBuffer) noexcept {
  return freeTwoRoots(array, array != nullptr ? array->notifications : nullptr, freeBuffer);
}

}  // namespace InternalMapiAlloc
