// Posting the object events of committed writes.

#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/CDbNotificationEngine.h"

// The whole list becomes one array, so a subscriber whose mask matches one event also gets the
// others. An exception on the way becomes an HRESULT here, since none may leave a noexcept method.
HRESULT CDbNotificationEngine::notifyWithKeyList(const std::vector<std::string>& keys,
                                                 const DbNotificationList& list) noexcept {
  try {
    if (isLogging(logSeverity::debug, logFacility::notif)) {
      for (const DbNotification& e : list) {
        log(logSeverity::debug, logFacility::notif, "CDbNotificationEngine::notifyWithKeyList",
            safeFormat(L"Posting new database event: object=%s-%s, type=%08x, keyCount=%d",
                       objectTypeCode(static_cast<std::uint32_t>(e.objectType)), e.objectId.toString(), e.eventType,
                       keys.size()));
      }
    }
    // The holder owns the array, so the overload can take it into an event without a copy; with no
    // matching subscription it is freed on return.
    NotificationArrayHolder array(MapiAlloc::taskMemoryFunctions().freeBuffer);
    list.toNotificationArray(array.out());
    return notifyWithKeyList(keys, array);
  } catch (const std::exception& error) {
    return handleException(error, "CDbNotificationEngine::notifyWithKeyList");
  }
}

// The posting's HRESULT is dropped, so an event that fails to post does not hold back the later
// ones.
void CDbNotificationEngine::postObjectEvent(const DbNotification& e) {
  DbNotificationList single;
  single.add(e);
  notifyWithKeyList(e.postingKeys(), single);
}

HRESULT CDbNotificationEngine::notifyDbNotifications(const DbNotificationList& list) {
  try {
    // Three events in two table batches make five postings: the two batches, then three single
    // events.
    for (const auto& [key, batch] : list.tableBatches()) notifyWithKeyList({key}, batch);
    for (const DbNotification& e : list) postObjectEvent(e);
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, "CDbNotificationEngine::notifyDbNotifications");
  }
}
