// Posting the object events of committed writes.

#include <map>

#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/server/CDbNotificationEngine.h"

// Turns a batch of database notifications into posts under string keys. notifyDbNotifications
// first posts events grouped by parent table, then each event singly through postObjectEvent; both
// paths end in notifyWithKeyList, which converts the list to a notification array for the overload
// that takes one. Standard exceptions become HRESULTs here.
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
    NotificationArrayHolder array(MapiAlloc::taskMemoryFunctions().freeBuffer);
    list.toNotificationArray(array.out());
    return notifyWithKeyList(keys, array);
  } catch (const std::exception& error) {
    return handleException(error, "CDbNotificationEngine::notifyWithKeyList");
  }
}

// A move made by a client and not derived gets five keys: store, object, client change, new parent
// and old parent. New mail gets just two, store and folder.
void CDbNotificationEngine::postObjectEvent(const DbNotification& e) {
  const auto type = static_cast<std::uint32_t>(e.objectType);
  // notificationKey makes the store ("S"), object ("O") and client-change ("Q") keys by
  // the kinds store, folder and message.
  std::vector<std::string> keys{notificationKey(otStore, e.storeId)};
  if (e.eventType == dbEvent::newMail) {
    keys.push_back(notificationKey(otFolder, e.parentId));
  } else {
    if (e.eventType != dbEvent::created) keys.push_back(notificationKey(otFolder, e.objectId));
    if (e.fromClient && !e.derived) keys.push_back(notificationKey(otMessage, e.storeId));
    keys.push_back(notificationKeyR(type, e.parentId));
    if (e.eventType == dbEvent::moved) keys.push_back(notificationKeyR(type, e.oldParentId));
  }
  DbNotificationList single;
  single.add(e);
  // The result is dropped, so one failed post doesn't hold back later events.
  notifyWithKeyList(keys, single);
}

HRESULT CDbNotificationEngine::notifyDbNotifications(const DbNotificationList& list) {
  try {
    // Two creations of one type under one parent share a batch; a move joins the batches of both
    // parents.
    std::map<std::string, DbNotificationList> tables;
    for (const DbNotification& e : list) {
      if (e.eventType == dbEvent::newMail) continue;
      const auto type = static_cast<std::uint32_t>(e.objectType);
      tables[notificationKeyT(type, e.parentId)].addTableEvent(e);
      if (e.eventType == dbEvent::moved) tables[notificationKeyT(type, e.oldParentId)].addTableEvent(e);
    }
    // Tables go first; failed posts don't alter the S_OK below.
    for (const auto& [key, batch] : tables) notifyWithKeyList({key}, batch);
    for (const DbNotification& e : list) postObjectEvent(e);
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, "CDbNotificationEngine::notifyDbNotifications");
  }
}
