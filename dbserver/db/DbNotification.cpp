/*
 * Expands the object events of a database write into what has to be announced, and sorts them by
 * notification key. addObjectEvent puts a loaded event into the list, followed by the events
 * derived from it; repeated changes of one folder shrink to its newest modification. tableBatches
 * then groups the finished list by table, and postingKeys gives the keys of a single event. The
 * derived flag steers both the merging and the keys, so a made event must carry it.
 */
#include "dbserver/db/DbNotification.h"

#include <algorithm>

#include "common/ObjectTypes.h"

namespace {

bool isChangeOfContents(int eventType) {
  return eventType == dbEvent::created || eventType == dbEvent::deleted || eventType == dbEvent::moved ||
         eventType == dbEvent::copied;
}

// The count changes that an event about a message implies for its folder.
int countChangesOf(const DbNotification& event) {
  // New mail gives 1 | 2 = 3, both counts; a plain creation gives 1. A modification touches the
  // unread count only through changed flags.
  switch (event.eventType) {
    case dbEvent::created: return dbCountChange::content | (event.isNewMail != 0 ? dbCountChange::unread : 0);
    case dbEvent::deleted:
    case dbEvent::moved:
    case dbEvent::copied: return dbCountChange::content;
    case dbEvent::modified: return event.flagsChanged != 0 ? dbCountChange::unread : 0;
    default: return 0;
  }
}

}  // namespace

DbNotification DbNotification::makeNewMailEvent(const DbNotification& event) {
  DbNotification twin = event;
  twin.eventType = dbEvent::newMail;
  twin.derived = true;
  return twin;
}

DbNotification DbNotification::makeFolderModifiedEvent(const DbNotification& event, bool old) {
  DbNotification folder;
  folder.eventType = dbEvent::modified;
  // For a move from folder A to B, old picks A and its parent, otherwise B. The record describes
  // the folder itself, so the message's parent becomes its object and the grandparent its parent.
  folder.objectId = old ? event.oldParentId : event.parentId;
  folder.objectType = old ? event.oldParentType : event.parentType;
  folder.parentId = old ? event.oldGrandparentId : event.grandparentId;
  folder.parentType = old ? event.oldGrandparentType : event.grandparentType;
  folder.storeId = event.storeId;
  folder.storeType = event.storeType;
  folder.fromClient = event.fromClient;
  folder.derived = true;
  if (event.objectType == otMessage && folder.objectType == otFolder) folder.countChanges = countChangesOf(event);
  return folder;
}

void DbNotificationList::addObjectEvent(const DbNotification& event) {
  events_.push_back(event);
  if (event.eventType == dbEvent::created && event.isNewMail != 0) {
    events_.push_back(DbNotification::makeNewMailEvent(event));
  }
  // A move changes two folders; the source comes first. A copy leaves its source folder as it was
  // and so gets no event for it.
  if (event.eventType == dbEvent::moved && event.oldParentType == otFolder) {
    addDerivedModification(DbNotification::makeFolderModifiedEvent(event, true));
  }
  if (event.parentType == otFolder &&
      (isChangeOfContents(event.eventType) || (event.eventType == dbEvent::modified && event.flagsChanged != 0))) {
    addDerivedModification(DbNotification::makeFolderModifiedEvent(event, false));
  }
}

void DbNotificationList::markNotChanged() noexcept {
  for (DbNotification& event : events_) event.notMarkedChanged = true;
}

void DbNotificationList::addDerivedModification(const DbNotification& event) {
  if (event.derived && event.eventType == dbEvent::modified) {
    // The newest modification stands for the older ones, so it announces every count
    // that any of them changed.
    DbNotification merged = event;
    // The removal has to come before the append, or it would take out the new record too. A folder
    // with 3 noted and a new change of 1 keeps 3, at the end of the list.
    merged.countChanges |= removeDerivedModifications(event.objectId);
    events_.push_back(merged);
    return;
  }
  events_.push_back(event);
}

int DbNotificationList::removeDerivedModifications(const Guid& objectId) {
  int countChanges = 0;
  std::erase_if(events_, [&](const DbNotification& e) {
    const bool match = e.derived && e.eventType == dbEvent::modified && e.objectId == objectId;
    if (match) countChanges |= e.countChanges;
    return match;
  });
  return countChanges;
}

void DbNotificationList::addTableEvent(const DbNotification& event) {
  if (event.eventType == dbEvent::modified) {
    const auto latest = std::find_if(events_.rbegin(), events_.rend(),
                                     [&](const DbNotification& e) { return e.objectId == event.objectId; });
    // Only the latest event of the object counts: after modified and deleted a new modified is
    // kept, directly after modified it adds nothing.
    if (latest != events_.rend() && latest->eventType == dbEvent::modified) return;
  }
  events_.push_back(event);
}

std::vector<std::string> DbNotification::postingKeys() const {
  const auto type = static_cast<std::uint32_t>(objectType);
  // notificationKey makes the store ("S"), object ("O") and client-change ("Q") keys by
  // the kinds store, folder and message.
  std::vector<std::string> keys{notificationKey(otStore, storeId)};
  if (eventType == dbEvent::newMail) {
    keys.push_back(notificationKey(otFolder, parentId));
    return keys;
  }
  if (eventType != dbEvent::created) keys.push_back(notificationKey(otFolder, objectId));
  // A folder event made from a client write copies fromClient, so derived is what keeps it from
  // being announced as a client change.
  if (fromClient && !derived && !notMarkedChanged) keys.push_back(notificationKey(otMessage, storeId));
  keys.push_back(notificationKeyR(type, parentId));
  if (eventType == dbEvent::moved) keys.push_back(notificationKeyR(type, oldParentId));
  return keys;
}

std::map<std::string, DbNotificationList> DbNotificationList::tableBatches() const {
  std::map<std::string, DbNotificationList> tables;
  for (const DbNotification& e : events_) {
    // The created event that the new mail was made from already brings the row to the table.
    if (e.eventType == dbEvent::newMail) continue;
    const auto type = static_cast<std::uint32_t>(e.objectType);
    tables[notificationKeyT(type, e.parentId)].addTableEvent(e);
    if (e.eventType == dbEvent::moved) tables[notificationKeyT(type, e.oldParentId)].addTableEvent(e);
  }
  return tables;
}
