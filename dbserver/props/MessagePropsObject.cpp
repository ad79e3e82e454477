/*
 * Gives a message its access bits and ids at set-up, reacts to its property changes and writes it
 * with its event at a save. Set-up must come first, because the later methods branch on whether
 * the message is new and on who is connected. Body and attachment changes set sizeDirty_, which
 * processMessageSize turns into a fresh size for a client and then clears. A written RTF or HTML
 * body is consolidated with the others at once, and the save consolidates once more before it
 * calls its procedure.
 */
#include "dbserver/props/MessagePropsObject.h"

#include "common/AccessRights.h"
#include "common/ErrorLocation.h"
#include "comsupport/HResultOf.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/AppConnectionServices.h"
#include "dbserver/props/PropertyDescriptorTables.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr ULONG kMessageSize = 0x0E080003;
constexpr std::uint32_t kAccessModify = 0x1;
constexpr std::uint32_t kAccessRead = 0x2;
constexpr std::uint32_t kAccessDelete = 0x4;
constexpr std::uint32_t kMessageAccessMask = kAccessModify | kAccessRead | kAccessDelete;
constexpr std::uint32_t kAllMessageRights = 0xFF;

}  // namespace

MessagePropsObject::MessagePropsObject(const CLock& lock) : MessageCommonPropsObject(&propertySetTraits(), lock) {}

const PropertySetTraits& MessagePropsObject::propertySetTraits() { return PropertyDescriptorTables::messageTraits(); }

void MessagePropsObject::setupNewMessage(const VersionedId& objectId, const Guid& parentId, std::uint32_t access,
                                         DbTransaction& transaction) {
  // Bits outside modify, read and delete are dropped: 0x0F becomes 0x07.
  setAccess(access & kMessageAccessMask);
  VersionedId store;
  transaction.dbProc_get_store_key(store.id, store.version);
  // The procedure is handed only the id and version to fill, so the base comes from the message's
  // own id.
  store.storeBase = objectId.storeBase;
  setupIdsForNew(objectId, parentId, objectId.id, store);
}

void MessagePropsObject::setupExistingMessageFromDatabase(const ObjectLoadInfo& row, DbTransaction&) {
  constexpr const char* function = "MessagePropsObject::setupExistingMessageFromDatabase";
  // Only the success of the query counts: a bound connection of another class stops the set-up
  // before the row is loaded. Without a connection the check is skipped.
  if (IUnknown* connection = getBoundConnection()) {
    ComPtr<IUnknown> connectionClass;
    checkHResult(connection->QueryInterface(IID_CAppConnection, reinterpret_cast<void**>(connectionClass.put())),
                 VESK_HERE(function));
  }
  setupObjectFromDatabase(row);
  // A client needs a right on both the message and its folder; one granted on the message alone is
  // lost in the AND.
  const std::uint32_t rights =
      isClientConnection() ? static_cast<std::uint32_t>(row.objectRights & row.parentRights) : kAllMessageRights;
  const std::uint32_t access = messageRightsToAccess(rights);
  setAccess(access);
  if ((access & kAccessRead) == 0) {
    VESK_HERE_SEVERITY(function, logSeverity::warning)
        .raiseFormatted(E_ACCESSDENIED, "Cannot open message id=%s: missing MAPI_ACCESS_READ right",
                        row.object.id.toString());
  }
  // The saved version is the working one; the parent comes from the database.
  setupIdsForExisting(getObjectIdRef(), Guid(), row.object.id, getStoreIdRef());
  // Access 2 makes the message read-only, while 3 or 6 leaves it writable.
  if (!isReadOnly() && access == kAccessRead) setReadOnly();
}

void MessagePropsObject::saveMessageToDatabase(bool forceSave, DbTransaction& transaction, DbNotificationList& events) {
  // Both steps can add or change properties, so they run before the version is saved.
  consolidateBodies(transaction);
  saveMissingProperties(transaction, isNew());
  const VersionedId& id = getObjectIdRef();
  if (isNew()) {
    transaction.dbProc_save_new_message(id.version, getParentIdRef());
    loadCreateEvent(id.id, getCreateEventFlag(), events, transaction);
    return;
  }
  bool modified = false;
  bool modifiedFlags = false;
  transaction.dbProc_save_existing_message(id.id, id.version, getSavedObjectVersion(), forceSave, modified,
                                           modifiedFlags);
  // When the procedure reports no modification, no event is loaded.
  if (modified) loadModifyEvent(id.id, modifiedFlags ? 1 : 0, events, transaction);
}

void MessagePropsObject::processMessageSize(DbTransaction& transaction) {
  if (sizeDirty_ && isClientConnection()) {
    std::int32_t size = 0;
    transaction.dbProc_computed_get_message_size(getObjectIdRef().version, size);
    SPropValue value{};
    value.ulPropTag = kMessageSize;
    value.Value.l = size;
    storeValue(value, transaction, "MessagePropsObject::processMessageSize");
  }
  // Cleared for the synchronizator too, whose own written size stays as it is.
  sizeDirty_ = false;
}

void MessagePropsObject::onPropertyChanged(ULONG tag, int change, DbTransaction& transaction) {
  MessageCommonPropsObject::onPropertyChanged(tag, change, transaction);
  const bool written = change == propertyChange::written;
  switch (PROP_ID(tag)) {
    case 0x1000:  // PR_BODY
      sizeDirty_ = true;
      break;
    case 0x1009:  // PR_RTF_COMPRESSED
      if (written) {
        consolidateBodies(transaction);
        // Consolidation may just have rewritten the plain body; state 0 keeps that text from
        // counting as a change by the client.
        setBodyState(plainBody, 0);
      }
      sizeDirty_ = true;
      break;
    case 0x1013:  // PR_HTML
      if (written) {
        // With a definition stream written earlier, the RTF body is computed from the new HTML
        // before the bodies are consolidated.
        if (getBodyStates()[definitionStream] == propertyChange::written) computeRtfBody(transaction);
        consolidateBodies(transaction);
        setBodyState(plainBody, 0);
      }
      sizeDirty_ = true;
      break;
    case 0xAF34:  // the definition stream
      if (written) computeRtfBody(transaction);
      break;
    default: break;
  }
}

HRESULT MessagePropsObject::readParentId(Guid& out, DbTransaction& transaction) {
  if (!isNew()) return getVisibleObjectParentId(getObjectIdRef().id, &out, transaction);
  out = getParentIdRef();
  return S_OK;
}

void MessagePropsObject::onAttachmentChange(bool hasAttachments) {
  MessageCommonPropsObject::onAttachmentChange(hasAttachments);
  // Set for false as well, since losing the last attachment also changes the size.
  sizeDirty_ = true;
}

void MessagePropsObject::onRecipientsChanged(DbTransaction& transaction) {
  MessageCommonPropsObject::onRecipientsChanged(transaction);
  transaction.dbProc_mark_children_changed(getObjectIdRef().version);
}
