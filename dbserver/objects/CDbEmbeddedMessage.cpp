#include "dbserver/objects/CDbEmbeddedMessage.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/objects/CDbAttach.h"
#include "dbserver/objects/NestedChildCreation.h"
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
  createNestedChild(attachment, std::move(guard), readOnly, otEmbeddedMessage, "CDbEmbeddedMessage::create",
                    L"Cannot create embedded message object", out);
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

HRESULT CDbEmbeddedMessage::AS_getChangedPropList(SPropTagArray**, SPropTagArray**) {
  return refuseUnsupported(kFile, "CDbEmbeddedMessage::AS_getChangedPropList",
                           L"getChangedPropList cannot be used in embedded message");
}

HRESULT CDbEmbeddedMessage::AS_clearChangedPropList(long, long, int) {
  return refuseUnsupported(kFile, "CDbEmbeddedMessage::AS_clearChangedPropList",
                           L"clearChangedPropList cannot be used in embedded message");
}

HRESULT CDbEmbeddedMessage::AS_saveChanges(ULONG flags) { return doSaveChanges(flags); }

HRESULT CDbEmbeddedMessage::AS_openProperty(ULONG tag, const GUID* iid, ULONG flags, int create, int modify,
                                            IUnknown** object) {
  return openPropertyReservingRoot(kFile, "CDbEmbeddedMessage::AS_openProperty", tag, iid, flags, create, modify,
                                   object);
}

// ---- Implementations of slots 25-32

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
  return refuseUnsupported(kFile, "CDbEmbeddedMessage::AS_setSubmitFlags",
                           L"setSubmitFlags cannot be used in embedded message");
}

HRESULT CDbEmbeddedMessage::AS_setSyncProps(_SPropValueArray*, SPropProblemArray**) {
  return refuseUnsupported(kFile, "CDbEmbeddedMessage::AS_setSyncProps",
                           L"setSyncProps cannot be used in embedded message");
}

HRESULT CDbEmbeddedMessage::AS_deleteSyncProps(SPropTagArray*, SPropProblemArray**) {
  return refuseUnsupported(kFile, "CDbEmbeddedMessage::AS_deleteSyncProps",
                           L"deleteSyncProps cannot be used in embedded message");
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
