#pragma once
// Object events of database writes. A write collects what it changed as DbNotification
// records in a DbNotificationList; one loaded event brings its derived events with it
// (the new-mail twin of a new message, the modification of the folders whose contents
// changed). After the commit the list becomes MAPI notification arrays, posted under
// the store, object, client-change, table and child keys.

#include <list>
#include <map>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "platform/mapi/MapiStructs.h"

// The fnev codes of object events.
namespace dbEvent {
inline constexpr int newMail = 0x2;
inline constexpr int created = 0x4;
inline constexpr int deleted = 0x8;
inline constexpr int modified = 0x10;
inline constexpr int moved = 0x20;
inline constexpr int copied = 0x40;
}  // namespace dbEvent

// Bits of DbNotification::countChanges.
namespace dbCountChange {
inline constexpr int content = 1;
inline constexpr int unread = 2;
}  // namespace dbCountChange

struct DbNotification {
  int eventType = 0;
  Guid objectId;
  int objectType = 0;
  // For a move or copy: the new parent.
  Guid parentId;
  int parentType = 0;
  Guid grandparentId;
  int grandparentType = 0;
  // Move or copy: the source object, its parent and the parent's parent.
  Guid oldObjectId;
  int oldObjectType = 0;
  Guid oldParentId;
  int oldParentType = 0;
  Guid oldGrandparentId;
  int oldGrandparentType = 0;
  Guid storeId;
  int storeType = 0;
  // A modification changed the message flags.
  int flagsChanged = 0;
  // Derived folder events: dbCountChange bits.
  int countChanges = 0;
  // A created message is new mail, with its class and flags.
  int isNewMail = 0;
  std::wstring messageClass;
  ULONG messageFlags = 0;
  // The write came through a client connection (or no connection), not from the
  // synchronizator.
  bool fromClient = false;
  // Made from another event, not loaded from the database.
  bool derived = false;
  // The write was kept from the synchronizator's change marks: the event is not one
  // of the client's changes.
  bool notMarkedChanged = false;

  // The new-mail twin of a new-mail creation.
  static DbNotification makeNewMailEvent(const DbNotification& event);
  // The modification of the folder that contains (old: contained) the event's object,
  // with the count changes the event implies for a message in a folder.
  static DbNotification makeFolderModifiedEvent(const DbNotification& event, bool old);

  // The keys under which the event is posted on its own, in posting order: the store,
  // then the folder's object key for new mail; otherwise the object's own key (not for
  // a creation), the client-change key (loaded events of client writes) and the child
  // keys of the parent and, for a move, of the old parent. An event not marked changed
  // gets no client-change key.
  std::vector<std::string> postingKeys() const;
};

class DbNotificationList {
 public:
  using const_iterator = std::list<DbNotification>::const_iterator;

  // Appends a loaded event and the events derived from it.
  void addObjectEvent(const DbNotification& event);
  // Appends a derived modification, replacing the older derived modifications of the
  // same object; their count changes are kept in the new one.
  void addDerivedModification(const DbNotification& event);
  // Appends the event to a per-table batch; a modification of an object whose latest
  // event in the batch is a modification is dropped.
  void addTableEvent(const DbNotification& event);
  // Appends the event as it is.
  void add(const DbNotification& event) { events_.push_back(event); }
  // Every event of the list becomes not marked changed.
  void markNotChanged() noexcept;

  // A new two-root array in task memory with one notification per event, in list
  // order; the caller owns it. A null out raises E_INVALIDARG.
  void toNotificationArray(_NOTIFICATION_ARRAY** out) const;

  // The per-table batches of the events by their "T" keys, in byte order of the keys:
  // every event but new mail under its parent, a move also under its old parent.
  std::map<std::string, DbNotificationList> tableBatches() const;

  const_iterator begin() const noexcept { return events_.begin(); }
  const_iterator end() const noexcept { return events_.end(); }
  std::size_t size() const noexcept { return events_.size(); }
  bool empty() const noexcept { return events_.empty(); }

 private:
  // Removes every derived modification of the object and gives the OR of their count
  // changes.
  int removeDerivedModifications(const Guid& objectId);

  std::list<DbNotification> events_;
};
