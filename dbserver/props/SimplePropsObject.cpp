/*
 * Supplies the checks and lookups for objects changed in place: a write needs an existing,
 * writable object and goes to the version already loaded, so no version id changes here.
 */
#include "dbserver/props/SimplePropsObject.h"

#include "common/ErrorLocation.h"
#include "platform/hresults.h"

void SimplePropsObject::collectModifyEvent(DbTransaction& transaction, DbNotificationList& list) {
  loadModifyEvent(getObjectIdRef().id, 0, list, transaction);
}

void SimplePropsObject::ensureObjectExists(DbTransaction& transaction) { ensureObjectExists(transaction, true); }

void SimplePropsObject::ensureWritableObjectVersion(DbTransaction& transaction, bool) {
  // Checked first so that a deleted read-only object reports its deletion, not E_ACCESSDENIED.
  ensureObjectExists(transaction, true);
  if (isReadOnly()) {
    VESK_HERE_SEVERITY("SimplePropsObject::ensureWritableObjectVersion", logSeverity::warning)
        .raise(E_ACCESSDENIED, L"Attempt to write to read-only object");
  }
}

HRESULT SimplePropsObject::readParentId(Guid& out, DbTransaction& transaction) {
  return getVisibleObjectParentId(getObjectIdRef().id, &out, transaction);
}
