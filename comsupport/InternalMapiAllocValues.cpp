// Deep copies of property values, value arrays, rows and error records.
#include <cstring>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/InternalMapiAllocDetail.h"
#include "comsupport/MapiHolders.h"

namespace InternalMapiAlloc {

using detail::allocBlock;
using detail::arrayBytes;
using detail::copyNewArray;

namespace {

// A multi-valued string property: the pointer array (possibly empty), then each string.
template <class Char, class CopyString>
Char** copyStringArray(Char* const* source, ULONG count, void* parent, const MapiAllocFunctions& alloc,
                       CopyString copyString) {
  // A null array is acceptable only with a count of zero. A zero count still allocates, so the
  // copy gets a non-null pointer to an empty block.
  if (source == nullptr && count != 0) VESK_MAPI_REFUSE("InternalMapiAlloc::copySProp");
  auto** copy = allocBlock<Char*>(arrayBytes(0, count, sizeof(Char*)), parent, alloc);
  // The strings are linked to parent like the array itself. A null entry is left to the string
  // copier, which refuses it.
  for (ULONG i = 0; i < count; ++i) copyString(source[i], &copy[i], parent, alloc);
  return copy;
}

}  // namespace

// Unlike the row and error copiers this one needs a parent: the destination may be an element
// inside a larger block, which can't head a chain. After a refusal the destination must not be
// used, as it may still hold pointers into the source.
void copySProp(const SPropValue* source, SPropValue* destination, void* parent, const MapiAllocFunctions& alloc) {
  if (source == nullptr || destination == nullptr || parent == nullptr) {
    VESK_MAPI_REFUSE("InternalMapiAlloc::copySProp");
  }
  // Tag, scalars and element counts are final after this; the cases below replace only the
  // pointers. A new pointer type needs its own case, or source and copy would share memory.
  std::memcpy(destination, source, sizeof(SPropValue));
  const _PV& from = source->Value;
  _PV& to = destination->Value;
  // Types are matched exactly, so a type that still carries the MV_INSTANCE bit finds no case and
  // is refused; copySRow removes that bit beforehand.
  switch (PROP_TYPE(source->ulPropTag)) {
    // These types keep their value inside the union, or have none, so the byte copy is enough.
    case PT_UNSPECIFIED:
    case PT_NULL:
    case PT_I2:
    case PT_LONG:
    case PT_R4:
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_ERROR:
    case PT_BOOLEAN:
    case PT_OBJECT:
    case PT_I8:
    case PT_SYSTIME: break;
    case PT_STRING8: copyStringA(from.lpszA, &to.lpszA, parent, alloc); break;
    case PT_UNICODE: copyStringW(from.lpszW, &to.lpszW, parent, alloc); break;
    case PT_CLSID: copyGuid(from.lpguid, &to.lpguid, parent, alloc); break;
    case PT_BINARY: copySBinary(&from.bin, &to.bin, parent, alloc); break;
    // For fixed-size elements copyNewArray refuses a count of zero as well as a null pointer.
    // Three LONGs, for example, become one block of 12 bytes on the chain, while the count is
    // already in place from the byte copy.
    case PT_MV_I2: to.MVi.lpi = copyNewArray(from.MVi.lpi, from.MVi.cValues, parent, alloc); break;
    case PT_MV_LONG: to.MVl.lpl = copyNewArray(from.MVl.lpl, from.MVl.cValues, parent, alloc); break;
    case PT_MV_R4: to.MVflt.lpflt = copyNewArray(from.MVflt.lpflt, from.MVflt.cValues, parent, alloc); break;
    case PT_MV_DOUBLE: to.MVdbl.lpdbl = copyNewArray(from.MVdbl.lpdbl, from.MVdbl.cValues, parent, alloc); break;
    case PT_MV_CURRENCY: to.MVcur.lpcur = copyNewArray(from.MVcur.lpcur, from.MVcur.cValues, parent, alloc); break;
    case PT_MV_APPTIME: to.MVat.lpat = copyNewArray(from.MVat.lpat, from.MVat.cValues, parent, alloc); break;
    case PT_MV_I8: to.MVli.lpli = copyNewArray(from.MVli.lpli, from.MVli.cValues, parent, alloc); break;
    case PT_MV_SYSTIME: to.MVft.lpft = copyNewArray(from.MVft.lpft, from.MVft.cValues, parent, alloc); break;
    case PT_MV_CLSID: to.MVguid.lpguid = copyNewArray(from.MVguid.lpguid, from.MVguid.cValues, parent, alloc); break;
    // String arrays differ from the fixed-size ones: a count of zero is allowed here.
    case PT_MV_STRING8:
      to.MVszA.lppszA = copyStringArray(from.MVszA.lppszA, from.MVszA.cValues, parent, alloc, copyStringA);
      break;
    case PT_MV_UNICODE:
      to.MVszW.lppszW = copyStringArray(from.MVszW.lppszW, from.MVszW.cValues, parent, alloc, copyStringW);
      break;
    case PT_MV_BINARY: copySBinaryArray(&from.MVbin, &to.MVbin, parent, alloc); break;
    default: VESK_MAPI_REFUSE("InternalMapiAlloc::copySProp");
  }
}

// The result has two roots, the header and the value array, and must be freed as a pair. Data of
// the values hangs on the header.
void copySPropValueArray(const _SPropValueArray* source, _SPropValueArray** out, const MapiAllocFunctions& alloc) {
  if (source == nullptr || out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::copySPropValueArray");
  MapiArrayHolder<_SPropValueArray> copy(alloc.freeBuffer);
  allocSPropValueArray(copy.out(), source->count, alloc);
  for (ULONG i = 0; i < source->count; ++i) {
    // A missing array is passed on as a null value, so copySProp refuses it at the first element
    // and the holder releases both roots. With a count of zero the loop doesn't run and a null
    // array is accepted.
    copySProp(source->props != nullptr ? &source->props[i] : nullptr, &copy->props[i], copy.get(), alloc);
  }
  *out = copy.release();
}

// An empty row returns without writing anything, so a caller that needs an empty result must clear
// the destination first. The ulAdrEntryPad field is not copied in any case.
void copySRow(const SRow* source, SRow* destination, void* parent, const MapiAllocFunctions& alloc) {
  if (source == nullptr || destination == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::copySRow");
  if (source->cValues == 0) return;
  if (source->lpProps == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::copySRow");
  // The holder frees the value block on failure only if it is a root; with a parent it belongs to
  // the parent's chain.
  MapiBufferHolder<SPropValue> values(
      alloc.freeBuffer, allocBlock<SPropValue>(arrayBytes(0, source->cValues, sizeof(SPropValue)), parent, alloc),
      parent == nullptr);
  void* valueParent = parent != nullptr ? parent : values.get();
  for (ULONG i = 0; i < source->cValues; ++i) {
    const SPropValue& value = source->lpProps[i];
    const ULONG type = PROP_TYPE(value.ulPropTag);
    // Ordinary columns are copied under their own type.
    if ((type & MV_INSTANCE) == 0) {
      copySProp(&value, &values.get()[i], valueParent, alloc);
      continue;
    }
    // A table row's value of an MV_INSTANCE column is one value of the property, kept
    // under the column's tag.
    SPropValue single = value;
    // Dropping both flags gives the type of the one value present: 0x301F (PT_MV_UNICODE with
    // MV_INSTANCE) becomes 0x001F, PT_UNICODE. Read as multi-valued, the string pointer would be
    // taken for a count and an array.
    single.ulPropTag = PROP_TAG(type & ~(MV_FLAG | MV_INSTANCE), PROP_ID(value.ulPropTag));
    copySProp(&single, &values.get()[i], valueParent, alloc);
    // The byte copy inside copySProp wrote the reduced tag, so the column's tag is put back
    // afterwards.
    values.get()[i].ulPropTag = value.ulPropTag;
  }
  // Count and pointer are set together after the last value, so a failure leaves the destination
  // as it was.
  destination->cValues = source->cValues;
  destination->lpProps = values.release();
}

// The texts hang on the parent, or on the new record when there is none, so a single free releases
// record and texts.
void copyMapiError(const MAPIERROR* source, MAPIERROR** out, void* parent, const MapiAllocFunctions& alloc) {
  if (source == nullptr || out == nullptr) VESK_MAPI_REFUSE("InternalMapiAlloc::copyMapiError");
  MapiBufferHolder<MAPIERROR> copy(alloc.freeBuffer, allocBlock<MAPIERROR>(sizeof(MAPIERROR), parent, alloc),
                                   parent == nullptr);
  void* textParent = parent != nullptr ? parent : copy.get();
  copy->ulVersion = source->ulVersion;
  copy->ulLowLevelError = source->ulLowLevelError;
  copy->ulContext = source->ulContext;
  // A missing text is legal and needs no branch of its own: the record was allocated zero-filled,
  // so its pointer is already null.
  if (source->lpszError != nullptr) copyStringW(source->lpszError, &copy->lpszError, textParent, alloc);
  if (source->lpszComponent != nullptr) copyStringW(source->lpszComponent, &copy->lpszComponent, textParent, alloc);
  *out = copy.release();
}

}  // namespace InternalMapiAlloc
