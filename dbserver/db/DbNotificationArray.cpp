// The MAPI notification records of object events.

#include <algorithm>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "common/SizeCast.h"
#include "comsupport/EntryId.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/DbNotification.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace {

constexpr ULONG kPrMessageFlags = 0x0E070003;
constexpr ULONG kPrBodyW = 0x1000001F;
constexpr ULONG kPrBodyHtmlW = 0x1013001F;
constexpr ULONG kPrHasAttach = 0x0E1B000B;
constexpr ULONG kPrContentCount = 0x36020003;
constexpr ULONG kPrContentUnread = 0x36030003;

const MapiAllocFunctions& allocator() { return MapiAlloc::taskMemoryFunctions(); }

// Joins the store, the type and the object's own id into one entry id and copies it with parent as
// its owner, so the ids of a record are allocations tied to the array that reports them.
void setEntryId(const Guid& storeId, int type, const Guid& id, ULONG& size, ENTRYID*& pointer, void* parent) {
  const EntryId entryId = EntryId::fromComponents(storeId, static_cast<_ObjectType>(type), id);
  InternalMapiAlloc::copyEntryId(entryId.data(), entryId.size(), &pointer, &size, parent, allocator());
}

void setTags(const std::vector<ULONG>& tags, SPropTagArray*& out, void* parent) {
  // Without tags the record's pointer stays as the allocation left it; the tests find it null
  // there.
  if (tags.empty()) return;
  InternalMapiAlloc::allocSPropTagArray(&out, size_cast<ULONG>(tags.size()), parent, allocator());
  std::copy(tags.begin(), tags.end(), static_cast<ULONG*>(out->aulPropTag));
}

// The properties a modification changed, as its notification lists them.
std::vector<ULONG> changedTags(const DbNotification& e) {
  std::vector<ULONG> tags;
  // A flag change lists one tag and a change with fromClient false adds three: both together give
  // four, a client's flag change gives one, and a client's change without flags gives none.
  if (e.eventType == dbEvent::modified && e.objectType == otMessage) {
    if (e.flagsChanged != 0) tags.push_back(kPrMessageFlags);
    if (!e.fromClient) tags.insert(tags.end(), {kPrBodyW, kPrBodyHtmlW, kPrHasAttach});
  }
  // The event type does not matter here. With both bits set the content count comes first, then
  // the unread count.
  if (e.objectType == otFolder) {
    if ((e.countChanges & dbCountChange::content) != 0) tags.push_back(kPrContentCount);
    if ((e.countChanges & dbCountChange::unread) != 0) tags.push_back(kPrContentUnread);
  }
  return tags;
}

void fillNewMail(const DbNotification& e, NEWMAIL_NOTIFICATION& n, void* parent) {
  setEntryId(e.storeId, e.objectType, e.objectId, n.cbEntryID, n.lpEntryID, parent);
  setEntryId(e.storeId, e.parentType, e.parentId, n.cbParentID, n.lpParentID, parent);
  n.ulFlags = MAPI_UNICODE;
  // The field is a narrow string pointer, so the UTF-16 copy goes in through a cast, and
  // MAPI_UNICODE in ulFlags tells the receiver how to read it.
  WCHAR* messageClass = nullptr;
  InternalMapiAlloc::copyStringW(utf::wideToUtf16(e.messageClass).c_str(), &messageClass, parent, allocator());
  n.lpszMessageClass = reinterpret_cast<LPSTR>(messageClass);
  n.ulMessageFlags = e.messageFlags;
}

void fillObject(const DbNotification& e, OBJECT_NOTIFICATION& n, void* parent) {
  n.ulObjType = objectTypeToMapiType(static_cast<std::uint32_t>(e.objectType));
  setEntryId(e.storeId, e.objectType, e.objectId, n.cbEntryID, n.lpEntryID, parent);
  setEntryId(e.storeId, e.parentType, e.parentId, n.cbParentID, n.lpParentID, parent);
  if (e.eventType == dbEvent::moved || e.eventType == dbEvent::copied) {
    const EntryId object = EntryId::fromComponents(e.storeId, static_cast<_ObjectType>(e.objectType), e.objectId);
    const EntryId old = EntryId::fromComponents(e.storeId, static_cast<_ObjectType>(e.oldObjectType), e.oldObjectId);
    // A move that keeps the object's id reports no old id; a copy of M1 that became M2 reports M1
    // here. The old parent is reported either way.
    if (old != object) {
      InternalMapiAlloc::copyEntryId(old.data(), old.size(), &n.lpOldID, &n.cbOldID, parent, allocator());
    }
    setEntryId(e.storeId, e.oldParentType, e.oldParentId, n.cbOldParentID, n.lpOldParentID, parent);
  }
  setTags(changedTags(e), n.lpPropTagArray, parent);
}

}  // namespace

void DbNotificationList::toNotificationArray(_NOTIFICATION_ARRAY** out) const {
  if (out == nullptr) VESK_HERE("DbNotificationList::toNotificationArray").raise(E_INVALIDARG);
  // The holder owns the array while it is filled: an exception from a later allocation frees it,
  // and *out is written only once every record is complete.
  MapiArrayHolder<_NOTIFICATION_ARRAY> array(allocator().freeBuffer);
  InternalMapiAlloc::allocNotificationArray(array.out(), size_cast<ULONG>(events_.size()), allocator());
  NOTIFICATION* record = array->notifications;
  for (const DbNotification& e : events_) {
    record->ulEventType = static_cast<ULONG>(e.eventType);
    record->ulAlignPad = 0;
    // info is a union, so the event type decides which member is valid; a receiver must test
    // ulEventType before reading it.
    if (e.eventType == dbEvent::newMail) {
      fillNewMail(e, record->info.newmail, array->notifications);
    } else {
      fillObject(e, record->info.obj, array->notifications);
    }
    ++record;
  }
  *out = array.release();
}
