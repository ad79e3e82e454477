#include "dbserver/objects/CDbEmbeddedMessage.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/objects/CDbAttach.h"
#include "dbserver/props/EmbeddedMessagePropsObject.h"

namespace {

constexpr const char* kFile = "CDbEmbeddedMessage";

}  // namespace

// ---- Creation

CDbEmbeddedMessage::CDbEmbeddedMessage() {
  // The object lock of the COM part is the nested base's lock.
  objectLock_ = getNestedLock();
}

CDbEmbeddedMessage::~CDbEmbeddedMessage() = default;

HRESULT CDbEmbeddedMessage::FinalConstruct() {
  auto props = boost::make_shared<EmbeddedMessagePropsObject>(objectLock_);
  setPropsObject(props);
  setNestedProps(props);
  return aggregateInnerObjects();
}

void CDbEmbeddedMessage::FinalRelease() { releaseInnerObjects(); }

void CDbEmbeddedMessage::create(BasePropsObject& attachment, std::shared_ptr<OpenMessageGuard> guard, bool readOnly,
                                ComPtr<CDbEmbeddedMessage>& out) {
  constexpr const char* function = "CDbEmbeddedMessage::create";
  out.reset();
  ComPtr<ComObject<CDbEmbeddedMessage>> made;
  HRESULT hr = ComObject<CDbEmbeddedMessage>::create(made);
  if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot create embedded message object");
  ComPtr<CDbEmbeddedMessage> message(static_cast<CDbEmbeddedMessage*>(made.get()));
  message->setGuard(std::move(guard));
  hr = message->propsObject_->init(static_cast<IDbMapiProps*>(message.get()), attachment, readOnly, otEmbeddedMessage);
  if (FAILED(hr)) VESK_HERE(function).raise(hr);
  out = std::move(message);
}

ComPtr<CDbEmbeddedMessage> CDbEmbeddedMessage::implementation(IUnknown* object) {
  void* found = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(IID_CDbEmbeddedMessage, &found))) return nullptr;
  return ComPtr<CDbEmbeddedMessage>::attach(static_cast<CDbEmbeddedMessage*>(found));
}

EmbeddedMessagePropsObject& CDbEmbeddedMessage::embeddedProps() const {
  return static_cast<EmbeddedMessagePropsObject&>(*propsObject_);
}

// ---- The sub-object part

SqlClient::IStatementPtr CDbEmbeddedMessage::createShadow(const Guid& newId, const Guid& rootId,
                                                          DbTransaction& transaction) {
  return transaction.dbProc_create_shadow_embedded_message(newId, rootId);
}

std::uint32_t CDbEmbeddedMessage::getObjectTypeCode() const { return otEmbeddedMessage; }

// ---- Slots 3-18

HRESULT CDbEmbeddedMessage::AS_getConnection(IAppConnection** connection) {
  return propsObject_->getConnection(connection);
}

HRESULT CDbEmbeddedMessage::AS_getLastError(HRESULT hr, _DbError** error) {
  if (error == nullptr) return E_POINTER;
  return propsObject_->getLastError(hr, error);
}

HRESULT CDbEmbeddedMessage::refuse(const char* function, const wchar_t* text) {
  const boost::shared_ptr<ILogger>& logger = propsObject_->getLogger();
  if (logger && logger->isEnabled(logSeverity::error, logFacility::database)) {
    logger->log(logSeverity::error, logFacility::database, kFile, __LINE__, function, text, MAPI_E_NO_SUPPORT);
  }
  propsObject_->getErrorReporter()->setLastError(MAPI_E_NO_SUPPORT, function, text);
  return MAPI_E_NO_SUPPORT;
}

HRESULT CDbEmbeddedMessage::AS_getChangedPropList(SPropTagArray**, SPropTagArray**) {
  return refuse("CDbEmbeddedMessage::AS_getChangedPropList", L"getChangedPropList cannot be used in embedded message");
}

HRESULT CDbEmbeddedMessage::AS_clearChangedPropList(long, long, int) {
  return refuse("CDbEmbeddedMessage::AS_clearChangedPropList",
                L"clearChangedPropList cannot be used in embedded message");
}

HRESULT CDbEmbeddedMessage::AS_saveChanges(ULONG flags) { return doSaveChanges(flags); }

// As the message's: a writable open reserves the root message, and a client's open of
// an existing property for writing gives the reservation back at once (the stream's
// first write reserves it again).
HRESULT CDbEmbeddedMessage::AS_openProperty(ULONG tag, const GUID* iid, ULONG flags, int create, int modify,
                                            IUnknown** object) {
  constexpr const char* function = "CDbEmbeddedMessage::AS_openProperty";
  const CLockGuard guard(objectLock_);
  return guarded(kFile, __LINE__, function, [&] {
    HRESULT reserved = S_FALSE;
    if (modify != 0) {
      reserved = requireGuard(function).lockExclusive();
      if (FAILED(reserved)) VESK_HERE(function).raise(reserved);
    }
    const HRESULT hr = propsObject_->openProperty(tag, *iid, flags, create, modify, object);
    if (reserved == S_OK && (FAILED(hr) || (create == 0 && propsObject_->isClientConnection()))) {
      getGuard()->unlockExclusive();
    }
    return hr;
  });
}

// ---- Entry points of slots 19-32

HRESULT CDbEmbeddedMessage::getAttachmentTable(IDbTable** table) {
  return threadHop(this, &CDbEmbeddedMessage::AS_getAttachmentTable, table);
}
HRESULT CDbEmbeddedMessage::getRecipientTable(IDbTable** table) {
  return threadHop(this, &CDbEmbeddedMessage::AS_getRecipientTable, table);
}
HRESULT CDbEmbeddedMessage::openAttach(ULONG number, ULONG flags, IDbAttach** attach) {
  return threadHop(this, &CDbEmbeddedMessage::AS_openAttach, number, flags, attach);
}
HRESULT CDbEmbeddedMessage::createAttach(GUID* id, ULONG* number, IDbAttach** attach) {
  return threadHop(this, &CDbEmbeddedMessage::AS_createAttach, id, number, attach);
}
HRESULT CDbEmbeddedMessage::deleteAttach(ULONG number) {
  return threadHop(this, &CDbEmbeddedMessage::AS_deleteAttach, number);
}
HRESULT CDbEmbeddedMessage::deleteAllAttachments() {
  return threadHop(this, &CDbEmbeddedMessage::AS_deleteAllAttachments);
}
HRESULT CDbEmbeddedMessage::addOrModifyRecipient(SRow* row) {
  return threadHop(this, &CDbEmbeddedMessage::AS_addOrModifyRecipient, row);
}
HRESULT CDbEmbeddedMessage::modifyRecipients(ULONG flags, SRowSet* rows) {
  return threadHop(this, &CDbEmbeddedMessage::AS_modifyRecipients, flags, rows);
}
HRESULT CDbEmbeddedMessage::setSubmitFlags(ULONG flags, ULONG mask) {
  return threadHop(this, &CDbEmbeddedMessage::AS_setSubmitFlags, flags, mask);
}
HRESULT CDbEmbeddedMessage::setSyncProps(_SPropValueArray* values, SPropProblemArray** problems) {
  return threadHop(this, &CDbEmbeddedMessage::AS_setSyncProps, values, problems);
}
HRESULT CDbEmbeddedMessage::deleteSyncProps(SPropTagArray* tags, SPropProblemArray** problems) {
  return threadHop(this, &CDbEmbeddedMessage::AS_deleteSyncProps, tags, problems);
}
HRESULT CDbEmbeddedMessage::consolidateBodies() { return threadHop(this, &CDbEmbeddedMessage::AS_consolidateBodies); }
HRESULT CDbEmbeddedMessage::deleteMe() { return threadHop(this, &CDbEmbeddedMessage::AS_deleteMe); }
HRESULT CDbEmbeddedMessage::scheduleIndexing(int newObject) {
  return threadHop(this, &CDbEmbeddedMessage::AS_scheduleIndexing, newObject);
}

// ---- Implementations of slots 19-32

// The embedded message's own attachments and recipients, as a message's.
HRESULT CDbEmbeddedMessage::AS_getAttachmentTable(IDbTable** table) { return doGetAttachmentTable(table); }
HRESULT CDbEmbeddedMessage::AS_getRecipientTable(IDbTable** table) { return doGetRecipientTable(table); }
HRESULT CDbEmbeddedMessage::AS_openAttach(ULONG number, ULONG flags, IDbAttach** attach) {
  return doOpenAttach(number, flags, attach);
}
HRESULT CDbEmbeddedMessage::AS_createAttach(GUID* id, ULONG* number, IDbAttach** attach) {
  return doCreateAttach(id, number, attach);
}
HRESULT CDbEmbeddedMessage::AS_deleteAttach(ULONG number) { return doDeleteAttach(number); }
HRESULT CDbEmbeddedMessage::AS_deleteAllAttachments() { return doDeleteAllAttachments(); }

// The recipient writes run under the object lock, in a sub-object change scope so that
// the recipient tables hear of them after the lock is released, and cannot interleave
// with a save of the same embedded message on another thread.
HRESULT CDbEmbeddedMessage::AS_addOrModifyRecipient(SRow* row) {
  const TransactPropsObject::SubobjectChangeScope scope(embeddedProps());
  return embeddedProps().doAddOrModifyRecipient(row);
}

HRESULT CDbEmbeddedMessage::AS_modifyRecipients(ULONG flags, SRowSet* rows) {
  const TransactPropsObject::SubobjectChangeScope scope(embeddedProps());
  return embeddedProps().doModifyRecipients(flags, reinterpret_cast<const ADRLIST*>(rows));
}

HRESULT CDbEmbeddedMessage::AS_setSubmitFlags(ULONG, ULONG) {
  return refuse("CDbEmbeddedMessage::AS_setSubmitFlags", L"setSubmitFlags cannot be used in embedded message");
}

HRESULT CDbEmbeddedMessage::AS_setSyncProps(_SPropValueArray*, SPropProblemArray**) {
  return refuse("CDbEmbeddedMessage::AS_setSyncProps", L"setSyncProps cannot be used in embedded message");
}

HRESULT CDbEmbeddedMessage::AS_deleteSyncProps(SPropTagArray*, SPropProblemArray**) {
  return refuse("CDbEmbeddedMessage::AS_deleteSyncProps", L"deleteSyncProps cannot be used in embedded message");
}

HRESULT CDbEmbeddedMessage::AS_consolidateBodies() {
  const CLockGuard guard(objectLock_);
  return embeddedProps().fixBodies();
}

// Deleting an embedded message takes it out of its attachment (embedded message's lock,
// then the attachment's); the root message's save then drops it from the stored message.
// Only a working version of this object's own is deleted in the database: an unchanged
// object's version is the saved one, which the stored message holds until the root
// message is saved, and which must come back when the root is released unsaved.
HRESULT CDbEmbeddedMessage::AS_deleteMe() {
  const CLockGuard guard(objectLock_);
  EmbeddedMessagePropsObject& props = embeddedProps();
  const HRESULT hr = props.isUnsaved() ? props.deleteMe() : S_OK;
  if (FAILED(hr)) return hr;
  if (auto* attachment = dynamic_cast<CDbAttach*>(getParent())) {
    return guarded(kFile, __LINE__, "CDbEmbeddedMessage::AS_deleteMe", [&] {
      attachment->forgetEmbeddedMessage(propsObject_->getObjectIdRef().id);
      return hr;
    });
  }
  return hr;
}

HRESULT CDbEmbeddedMessage::AS_scheduleIndexing(int) { return S_OK; }
