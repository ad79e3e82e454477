// Deep copies of notifications and notification arrays.
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/InternalMapiAllocDetail.h"
#include "comsupport/MapiHolders.h"

namespace InternalMapiAlloc {

using detail::allocBlock;
using detail::arrayBytes;

namespace {

constexpr const char* kWhere = "InternalMapiAlloc::copyNotification";

// Length and pointer are written by one copyEntryId call, so the two fields of the copy agree. The
// helper takes the length first, in the order of the notification fields, and swaps it for
// copyEntryId.
void copyId(ULONG length, const ENTRYID* bytes, ULONG& toLength, LPENTRYID& to, void* parent,
            const MapiAllocFunctions& alloc) {
  copyEntryId(bytes, length, &to, &toLength, parent, alloc);
}

// A count of zero gives null without looking at source, so a stray pointer beside a zero count is
// ignored. The array and the data of its values are all linked to parent, not to one another.
SPropValue* copyValues(const SPropValue* source, ULONG count, void* parent, const MapiAllocFunctions& alloc) {
  if (count == 0) return nullptr;
  if (source == nullptr) VESK_MAPI_REFUSE(kWhere);
  auto* values = allocBlock<SPropValue>(arrayBytes(0, count, sizeof(SPropValue)), parent, alloc);
  for (ULONG i = 0; i < count; ++i) copySProp(&source[i], &values[i], parent, alloc);
  return values;
}

}  // namespace

// Scalars are copied by assignment and every pointer is replaced by a block linked to one chain.
// On a refusal the destination may be half written, and the blocks made so far stay linked to the
// chain until the caller frees its root.
void copyNotification(const NOTIFICATION* source, NOTIFICATION* destination, void* parent,
                      const MapiAllocFunctions& alloc) {
  if (source == nullptr || destination == nullptr) VESK_MAPI_REFUSE(kWhere);
  // Without a parent the destination itself heads the chain, so it must then be a root block from
  // the same allocator: allocateMore can't link to a stack variable or to an element inside an
  // array.
  void* const chain = parent != nullptr ? parent : destination;
  destination->ulEventType = source->ulEventType;
  // The word after the event type carries the notification's sequence stamp.
  destination->ulAlignPad = source->ulAlignPad;
  switch (source->ulEventType) {
    case fnevCriticalError: {
      const ERROR_NOTIFICATION& from = source->info.err;
      ERROR_NOTIFICATION& to = destination->info.err;
      // The error record is mandatory here, and checking it first refuses the notification before
      // any identifier has been allocated.
      if (from.lpMAPIError == nullptr) VESK_MAPI_REFUSE(kWhere);
      copyId(from.cbEntryID, from.lpEntryID, to.cbEntryID, to.lpEntryID, chain, alloc);
      to.scode = from.scode;
      to.ulFlags = from.ulFlags;
      copyMapiError(from.lpMAPIError, &to.lpMAPIError, chain, alloc);
      break;
    }
    case fnevNewMail: {
      const NEWMAIL_NOTIFICATION& from = source->info.newmail;
      NEWMAIL_NOTIFICATION& to = destination->info.newmail;
      copyId(from.cbEntryID, from.lpEntryID, to.cbEntryID, to.lpEntryID, chain, alloc);
      copyId(from.cbParentID, from.lpParentID, to.cbParentID, to.lpParentID, chain, alloc);
      to.ulFlags = from.ulFlags;
      // The flag decides how the class pointer is read: with MAPI_UNICODE it points to wide
      // characters although the field is declared LPSTR. Copying wide text as narrow would stop at
      // the first zero byte, which for ASCII text is the second byte.
      if ((from.ulFlags & MAPI_UNICODE) != 0) {
        WCHAR* text = nullptr;
        copyStringW(reinterpret_cast<const WCHAR*>(from.lpszMessageClass), &text, chain, alloc);
        to.lpszMessageClass = reinterpret_cast<LPSTR>(text);
      } else {
        copyStringA(from.lpszMessageClass, &to.lpszMessageClass, chain, alloc);
      }
      to.ulMessageFlags = from.ulMessageFlags;
      break;
    }
    // These six events share the OBJECT_NOTIFICATION member of the union, so one case serves them.
    // The old identifiers may be absent, as a zero length with a null pointer.
    case fnevObjectCreated:
    case fnevObjectDeleted:
    case fnevObjectModified:
    case fnevObjectMoved:
    case fnevObjectCopied:
    case fnevSearchComplete: {
      const OBJECT_NOTIFICATION& from = source->info.obj;
      OBJECT_NOTIFICATION& to = destination->info.obj;
      copyId(from.cbEntryID, from.lpEntryID, to.cbEntryID, to.lpEntryID, chain, alloc);
      to.ulObjType = from.ulObjType;
      copyId(from.cbParentID, from.lpParentID, to.cbParentID, to.lpParentID, chain, alloc);
      copyId(from.cbOldID, from.lpOldID, to.cbOldID, to.lpOldID, chain, alloc);
      copyId(from.cbOldParentID, from.lpOldParentID, to.cbOldParentID, to.lpOldParentID, chain, alloc);
      copySPropTagArray(from.lpPropTagArray, &to.lpPropTagArray, chain, alloc);
      break;
    }
    case fnevTableModified: {
      const TABLE_NOTIFICATION& from = source->info.tab;
      TABLE_NOTIFICATION& to = destination->info.tab;
      to.ulTableEvent = from.ulTableEvent;
      to.hResult = from.hResult;
      copySProp(&from.propIndex, &to.propIndex, chain, alloc);
      copySProp(&from.propPrior, &to.propPrior, chain, alloc);
      // copySRow returns without touching its destination when the row has no values, so the row
      // is cleared here first; otherwise an empty row would keep whatever the destination held
      // before.
      to.row = SRow{};
      copySRow(&from.row, &to.row, chain, alloc);
      break;
    }
    case fnevStatusObjectModified: {
      const STATUS_OBJECT_NOTIFICATION& from = source->info.statobj;
      STATUS_OBJECT_NOTIFICATION& to = destination->info.statobj;
      copyId(from.cbEntryID, from.lpEntryID, to.cbEntryID, to.lpEntryID, chain, alloc);
      to.lpPropVals = copyValues(from.lpPropVals, from.cValues, chain, alloc);
      to.cValues = from.cValues;
      break;
    }
    case fnevExtended: {
      const EXTENDED_NOTIFICATION& from = source->info.ext;
      EXTENDED_NOTIFICATION& to = destination->info.ext;
      to.ulEvent = from.ulEvent;
      to.pbEventParameters = nullptr;
      copyBinaryData(from.pbEventParameters, from.cb, &to.pbEventParameters, &to.cb, chain, alloc);
      break;
    }
    // The event type is the sole guide to which union member is in use, so an event without a case
    // is refused rather than copied as raw bytes with the source's pointers in it.
    default: VESK_MAPI_REFUSE(kWhere);
  }
}

void copyNotificationArray(const _NOTIFICATION_ARRAY* source, _NOTIFICATION_ARRAY** out,
                           const MapiAllocFunctions& alloc) {
  // A count of zero may come with a null pointer and yields an empty array; a null pointer with a
  // count above zero is refused before anything is allocated.
  if (source == nullptr || out == nullptr || (source->count != 0 && source->notifications == nullptr)) {
    VESK_MAPI_REFUSE("InternalMapiAlloc::copyNotificationArray");
  }
  // The holder owns the header and the record block while the loop runs, so an exception from any
  // element releases both. The caller's pointer is set last and stays unchanged on failure.
  MapiArrayHolder<_NOTIFICATION_ARRAY> copy(alloc.freeBuffer);
  allocNotificationArray(copy.out(), source->count, alloc);
  for (ULONG i = 0; i < source->count; ++i) {
    // The parent is the record block, not the single record: elements after the first lie inside
    // that block and can't head a chain. Freeing the records thus frees the data of every
    // notification.
    copyNotification(&source->notifications[i], &copy->notifications[i], copy->notifications, alloc);
  }
  *out = copy.release();
}

}  // namespace InternalMapiAlloc
