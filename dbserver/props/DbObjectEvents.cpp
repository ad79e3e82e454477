// The object events of writes as DbAccessor loads them: inside the writing transaction,
// the procedures of the events give the identities and kinds of the object, its parent,
// its grandparent and the store, which become DbNotification records of the write's
// list. An event is appended only once it is complete.

#include "common/ErrorLocation.h"
#include "dbserver/db/DbNotification.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/DbAccessor.h"
#include "platform/hresults.h"

namespace {

using sqlClientUtils::getNotNull;

// A null column raises hr. Callers pass MAPI_E_OBJECT_DELETED for the column that shows whether
// the object still exists, and keep the default for columns that must be filled once it does.
Guid readId(const SqlClient::IStatementPtr& row, const char* column, HRESULT hr = VESK_E_DATABASE) {
  Guid id;
  getNotNull(row, column, id, hr);
  return id;
}

int readType(const SqlClient::IStatementPtr& row, const char* column, HRESULT hr = VESK_E_DATABASE) {
  _ObjectType type = otUnknown;
  getNotNull(row, column, type, hr);
  return static_cast<int>(type);
}

// The parent, grandparent and store slots of a create, modify or delete row.
void readRelatives(const SqlClient::IStatementPtr& row, DbNotification& event) {
  event.parentId = readId(row, "parent_id");
  event.parentType = readType(row, "parent_type");
  event.grandparentId = readId(row, "p_parent_id");
  event.grandparentType = readType(row, "p_parent_type");
  event.storeId = readId(row, "store_id");
  event.storeType = otStore;
}

}  // namespace

void DbAccessor::loadCreateEvent(const Guid& objectId, bool newMail, DbNotificationList& list,
                                 DbTransaction& transaction) {
  const SqlClient::IStatementPtr row = transaction.dbProc_load_create_event(objectId, newMail);
  DbNotification event;
  event.eventType = dbEvent::created;
  event.objectId = objectId;
  // Read before the relatives: for an object that is gone this raises MAPI_E_OBJECT_DELETED, where
  // a null parent column would raise the general database error first.
  event.objectType = readType(row, "object_type", MAPI_E_OBJECT_DELETED);
  readRelatives(row, event);
  // The newmail columns are read for new mail alone. A message without a class or flags then
  // raises, and the list stays as it was.
  if (newMail) {
    event.isNewMail = 1;
    getNotNull(row, "newmail_class", event.messageClass, VESK_E_DATABASE);
    std::int32_t flags = 0;
    getNotNull(row, "newmail_flags", flags, VESK_E_DATABASE);
    event.messageFlags = static_cast<ULONG>(flags);
  }
  event.fromClient = isClientConnection();
  list.addObjectEvent(event);
}

void DbAccessor::loadModifyEvent(const Guid& objectId, int parentUnreadChange, DbNotificationList& list,
                                 DbTransaction& transaction) {
  const SqlClient::IStatementPtr row = transaction.dbProc_load_modify_event(objectId);
  DbNotification event;
  event.eventType = dbEvent::modified;
  event.objectId = objectId;
  event.objectType = readType(row, "object_type", MAPI_E_OBJECT_DELETED);
  readRelatives(row, event);
  // A change of the parent's unread count is what the list derives the folder's
  // modification from.
  event.flagsChanged = parentUnreadChange;
  event.fromClient = isClientConnection();
  list.addObjectEvent(event);
}

// Loads by version and takes the id from the row, unlike the create and modify events. A
// soft-deleted object returns before the query, since its deletion was already reported when it
// was marked.
void DbAccessor::loadDeleteEvent(std::int64_t objectVersion, bool wasSoftDeleted, DbNotificationList& list,
                                 DbTransaction& transaction) {
  if (wasSoftDeleted) return;
  const SqlClient::IStatementPtr row = transaction.dbProc_load_delete_event(objectVersion);
  DbNotification event;
  event.eventType = dbEvent::deleted;
  event.objectId = readId(row, "object_id", MAPI_E_OBJECT_DELETED);
  event.objectType = readType(row, "object_type");
  readRelatives(row, event);
  event.fromClient = isClientConnection();
  list.addObjectEvent(event);
}

void DbAccessor::loadDeleteEvents(const SqlClient::IStatementPtr& row, DbNotificationList& list,
                                  DbTransaction& transaction, bool& wasSoftDeleted) {
  // Set before the early return, so the caller learns the answer in both cases. The version column
  // is read only when an event is due.
  getNotNull(row, "del_was_softdeleted", wasSoftDeleted, VESK_E_DATABASE);
  if (wasSoftDeleted) return;
  std::int64_t version = 0;
  getNotNull(row, "del_object_version", version, VESK_E_DATABASE);
  loadDeleteEvent(version, false, list, transaction);
}

void DbAccessor::loadMoveOrCopyEvent(bool isMove, const SqlClient::IStatementPtr& row, DbNotificationList& list,
                                     DbTransaction& transaction) {
  const Guid sourceId = readId(row, "mc_src_object_id");
  const Guid sourceParentId = readId(row, "mc_src_parent_id");
  const Guid destinationId = readId(row, "mc_dst_object_id");
  // The query goes by the destination, which exists after a move as well as after a copy, and by
  // the source's old parent, whose own parent is needed for the old slots. The row of the move
  // itself gives just the three ids.
  const SqlClient::IStatementPtr loaded = transaction.dbProc_load_copy_event(destinationId, sourceParentId);
  DbNotification event;
  event.objectId = destinationId;
  event.objectType = readType(loaded, "new_object_type");
  event.parentId = readId(loaded, "new_parent_id");
  event.parentType = readType(loaded, "new_parent_type");
  event.grandparentId = readId(loaded, "new_p_parent_id");
  event.grandparentType = readType(loaded, "new_p_parent_type");
  // Read for all outcomes, before the kind is known. A null here raises even for a change within
  // one folder, which does not use the values.
  const Guid oldGrandparentId = readId(loaded, "old_p_parent_id");
  const int oldGrandparentType = readType(loaded, "old_p_parent_type");
  event.storeId = readId(loaded, "store_id");
  event.storeType = otStore;
  // A copy is reported as such. A move that keeps the id is a modification if the parent is also
  // the same, as for a folder renamed in place, and a move otherwise. A move that gave the object
  // a new id becomes a creation here and a deletion below.
  if (!isMove) {
    event.eventType = dbEvent::copied;
  } else if (sourceId == destinationId) {
    event.eventType = sourceParentId == event.parentId ? dbEvent::modified : dbEvent::moved;
  } else {
    event.eventType = dbEvent::created;
  }
  if (event.eventType == dbEvent::moved || event.eventType == dbEvent::copied) {
    event.oldObjectId = sourceId;
    event.oldObjectType = event.objectType;
    // The row has no type of the old parent: it is of the new parent's kind.
    event.oldParentId = sourceParentId;
    event.oldParentType = event.parentType;
    event.oldGrandparentId = oldGrandparentId;
    event.oldGrandparentType = oldGrandparentType;
  }
  event.fromClient = isClientConnection();
  list.addObjectEvent(event);
  // The move to a new id needs a second event, so that holders of the old id learn it is gone. It
  // describes the source under its old parent and grandparent, takes the kinds and the store from
  // the new object, and follows the creation in the list.
  if (event.eventType != dbEvent::created) return;
  DbNotification removed;
  removed.eventType = dbEvent::deleted;
  removed.objectId = sourceId;
  removed.objectType = event.objectType;
  removed.parentId = sourceParentId;
  removed.parentType = event.parentType;
  removed.grandparentId = oldGrandparentId;
  removed.grandparentType = oldGrandparentType;
  removed.storeId = event.storeId;
  removed.storeType = otStore;
  removed.fromClient = event.fromClient;
  list.addObjectEvent(removed);
}
