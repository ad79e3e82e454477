/*
 * Serves one attachment as a COM object and routes every open of its data to a stream, an embedded
 * message or a storage. An open enters at AS_openProperty, which takes the object lock, reserves
 * the root message for a writable open and picks the road by interface id. The embedded message
 * and storage roads turn their exceptions into results, so control returns to the place where the
 * reservation is settled. Property work goes to one AttachPropsObject, while the saved children
 * tell which embedded message counts as saved. FinalConstruct must run first, because it installs
 * that property object.
 */
#include "dbserver/objects/CDbAttach.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "comsupport/HResultOf.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/objects/AttachStorage.h"
#include "dbserver/objects/CDbEmbeddedMessage.h"
#include "dbserver/objects/IDbMessage.h"
#include "dbserver/objects/NestedChildCreation.h"
#include "dbserver/props/AttachPropsObject.h"
#include "platform/com/Storage.h"

namespace {

constexpr const char* kFile = "CDbAttach";

constexpr ULONG kAttachDataObj = 0x3701000D;  // PR_ATTACH_DATA_OBJ

// The texts of the refusals of an open of PR_ATTACH_DATA_OBJ as one of the attachment's
// own interfaces.
struct DataObjectTexts {
  const wchar_t* createWithoutModify;
  const wchar_t* writableInReadOnly;
  // A narrow format string, unlike the two finished wide texts: it takes the tag, so 0x37010102 is
  // reported as 37010102.
  const char* otherTag;
};

constexpr DataObjectTexts kMessageTexts{L"Modify flag is not set when creating embedded message",
                                        L"Cannot instantiate writable message in read-only attachment",
                                        "Cannot open property %08x as IDbMessage"};
constexpr DataObjectTexts kStorageTexts{L"Modify flag is not set when creating IStorage",
                                        L"Cannot instantiate writable IStorage in read-only attachment",
                                        "Cannot open property %08x as IStorage"};

// In this order: the out pointer, the flags, the property type, the tag.
void checkDataObjectOpen(ULONG tag, int create, int modify, bool readOnly, IUnknown** out, const DataObjectTexts& texts,
                         const char* function) {
  // Has to come first, since the next statement writes through the pointer. From there on each
  // refusal leaves the caller with a null object.
  if (out == nullptr) VESK_HERE(function).raise(E_POINTER);
  *out = nullptr;
  const auto refuse = VESK_HERE_SEVERITY(function, logSeverity::warning);
  // The order decides which error wins. With create 1 and modify 0 on a read-only attachment the
  // answer is E_INVALIDARG, because the access check comes second.
  if (create != 0 && modify == 0) refuse.raise(E_INVALIDARG, texts.createWithoutModify);
  if ((create != 0 || modify != 0) && readOnly) refuse.raise(E_ACCESSDENIED, texts.writableInReadOnly);
  // Tested ahead of the tag comparison: 0x37010000 also differs from kAttachDataObj and would
  // otherwise be answered with E_NOINTERFACE.
  if (PROP_TYPE(tag) == PT_UNSPECIFIED) refuse.raise(E_INVALIDARG, L"Property type must not be PT_UNSPECIFIED");
  if (tag != kAttachDataObj) VESK_HERE(function).raiseFormatted(E_NOINTERFACE, texts.otherTag, tag);
}

}  // namespace

// ---- Creation

CDbAttach::CDbAttach() {
  // The object lock of the COM part is the nested base's lock.
  objectLock_ = getNestedLock();
}

CDbAttach::~CDbAttach() = default;

HRESULT CDbAttach::FinalConstruct() {
  // The same property object is registered with both the COM part and the nested part, so the two
  // work on one set of properties under one lock. Registering different objects would let a save
  // through one part miss changes made through the other.
  auto props = boost::make_shared<AttachPropsObject>(objectLock_);
  setPropsObject(props);
  setNestedProps(props);
  return aggregateInnerObjects();
}

void CDbAttach::FinalRelease() { releaseInnerObjects(); }

void CDbAttach::create(BasePropsObject& parent, std::shared_ptr<OpenMessageGuard> guard, bool readOnly,
                       ComPtr<CDbAttach>& out) {
  createNestedChild(parent, std::move(guard), readOnly, otAttachment, "CDbAttach::create",
                    L"Cannot create attachment object", out);
}

ComPtr<IDbMapiProps> CDbAttach::make(TransactPropsObject& parent, const std::shared_ptr<OpenMessageGuard>& guard,
                                     bool readOnly) {
  ComPtr<CDbAttach> attach;
  create(parent, guard, readOnly, attach);
  return ComPtr<IDbMapiProps>(static_cast<IDbMapiProps*>(attach.get()));
}

ComPtr<CDbAttach> CDbAttach::implementation(IUnknown* object) {
  void* found = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(IID_CDbAttach, &found))) return nullptr;
  // QueryInterface has already counted a reference for the caller, so the pointer is adopted and
  // not counted again. The cast is right only because IID_CDbAttach answers with the
  // implementation object itself, not with one of its interfaces.
  return ComPtr<CDbAttach>::attach(static_cast<CDbAttach*>(found));
}

// The cast is unchecked and rests on FinalConstruct having installed an AttachPropsObject.
AttachPropsObject& CDbAttach::attachProps() const { return static_cast<AttachPropsObject&>(*propsObject_); }

ObjectKey CDbAttach::ownKey() const {
  const VersionedId& id = propsObject_->getObjectIdRef();
  return {id.id, static_cast<std::uint64_t>(id.version), id.storeBase};
}

ObjectKey CDbAttach::storeKey() const {
  const VersionedId& id = propsObject_->getStoreIdRef();
  return {id.id, static_cast<std::uint64_t>(id.version), id.storeBase};
}

Guid CDbAttach::rootId() const {
  Guid id;
  attachProps().getObjectGuid(id);
  return id;
}

// ---- The embedded message's bookkeeping

bool CDbAttach::hasEmbeddedMessage() { return getSavedChildren().hasEmbeddedMessage(); }

bool CDbAttach::dropEmbeddedMessage() {
  // Read before the clearing, after which the answer would be false. The children are emptied even
  // when they are not exactly one embedded message, so false does not mean that nothing was
  // removed.
  const bool had = hasEmbeddedMessage();
  getSavedChildren().clear();
  return had;
}

void CDbAttach::forgetEmbeddedMessage(const Guid& id) {
  const CLockGuard guard(objectLock_);
  SavedChildrenTree& saved = getSavedChildren();
  if (saved.getSubobjectType(id) == otEmbeddedMessage) saved.deleteSubobject(id, otEmbeddedMessage);
}

void CDbAttach::onNewSubobjectSaved(const ObjectKey&, std::uint32_t) {
  // The argument names the form of data that stays, not the one that goes. A first save and a
  // repeated save of the embedded message are treated alike.
  attachProps().deleteAttachDataWithout(attachData::embeddedMessage);
}

void CDbAttach::onExistingSubobjectSaved(const ObjectKey&, std::uint32_t) {
  attachProps().deleteAttachDataWithout(attachData::embeddedMessage);
}

// ---- The sub-object part

SqlClient::IStatementPtr CDbAttach::createShadow(const Guid& newId, const Guid& rootId, DbTransaction& transaction) {
  return transaction.dbProc_create_shadow_attach(newId, rootId);
}

std::uint32_t CDbAttach::getObjectTypeCode() const { return otAttachment; }

// ---- Slots 3-18

HRESULT CDbAttach::AS_getConnection(IAppConnection** connection) { return propsObject_->getConnection(connection); }

HRESULT CDbAttach::AS_getLastError(HRESULT hr, _DbError** error) {
  if (error == nullptr) return E_POINTER;
  return propsObject_->getLastError(hr, error);
}

HRESULT CDbAttach::AS_getChangedPropList(SPropTagArray**, SPropTagArray**) {
  return refuseUnsupported(kFile, "CDbAttach::AS_getChangedPropList",
                           L"getChangedPropList cannot be used in attachment");
}

HRESULT CDbAttach::AS_clearChangedPropList(long, long, int) {
  return refuseUnsupported(kFile, "CDbAttach::AS_clearChangedPropList",
                           L"clearChangedPropList cannot be used in attachment");
}

HRESULT CDbAttach::AS_saveChanges(ULONG flags) { return doSaveChanges(flags); }

// A writable open reserves the root message first. The reservation is kept after a
// writable stream or storage (their writes need it until the save) and given back after
// an embedded message, which reserves the root itself when it is first changed.
HRESULT CDbAttach::AS_openProperty(ULONG tag, const GUID* iid, ULONG flags, int create, int modify, IUnknown** object) {
  constexpr const char* function = "CDbAttach::AS_openProperty";
  const CLockGuard guard(objectLock_);
  return guarded(kFile, __LINE__, function, [&] {
    // S_FALSE stands for "not reserved by this call". It stays so for an open without modify, and
    // lockExclusive answers it when the root is already reserved; in both cases the release at the
    // end is skipped, so a reservation held from before survives.
    HRESULT reserved = S_FALSE;
    if (modify != 0) {
      reserved = requireGuard(function).lockExclusive();
      if (FAILED(reserved)) VESK_HERE(function).raise(reserved);
    }
    const bool message = *iid == IID_IDbMessage;
    HRESULT hr = S_OK;
    if (message) {
      hr = createOrOpenEmbeddedMessage(tag, create, modify, object);
    } else if (*iid == IID_IStorage) {
      hr = createOrOpenStorage(tag, flags, create, modify, object);
    } else {
      hr = propsObject_->openProperty(tag, *iid, flags, create, modify, object);
    }
    // Only a reservation made by this call is given back. Modifying a storage that does not exist
    // reserves with S_OK, fails with MAPI_E_NOT_FOUND and releases; the same open of an existing
    // storage succeeds and keeps the reservation.
    if (reserved == S_OK && (FAILED(hr) || message)) getGuard()->unlockExclusive();
    return hr;
  });
}

// ---- The embedded message

HRESULT CDbAttach::createOrOpenEmbeddedMessage(ULONG tag, int create, int modify, IUnknown** out) noexcept {
  constexpr const char* function = "CDbAttach::createOrOpenEmbeddedMessage";
  return guarded(kFile, __LINE__, function, [&] {
    checkDataObjectOpen(tag, create, modify, propsObject_->isReadOnly(), out, kMessageTexts, function);
    if (create != 0) {
      createEmbeddedMessage(out);
    } else {
      openEmbeddedMessage(modify, out);
    }
    return S_OK;
  });
}

// The attachment's saved children stay as they are: the previous embedded message stays
// the saved one until the new one is saved, which then replaces it.
void CDbAttach::createEmbeddedMessage(IUnknown** out) {
  constexpr const char* function = "CDbAttach::createEmbeddedMessage";
  ComPtr<CDbEmbeddedMessage> message;
  CDbEmbeddedMessage::create(*propsObject_, getGuard(), false, message);
  // A fresh id keeps the new message apart from the saved one, so both can be open side by side
  // until a save decides which one the attachment holds.
  message->createInDatabase(Guid::create(), ownKey(), rootId(), storeKey(), propsObject_->getCachedWriteTransaction(),
                            nullptr);
  // The parent is set before the client receives the pointer, since the message's own save reports
  // to the attachment through it.
  message->setParent(this);
  checkHResult(message->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out)), VESK_HERE(function));
}

void CDbAttach::openEmbeddedMessage(int modify, IUnknown** out) {
  constexpr const char* function = "CDbAttach::openEmbeddedMessage";
  const SavedChildrenTree& saved = getSavedChildren();
  // The id and version are blanks for getEmbeddedMessageId to fill; the store base is taken from
  // the attachment's own store id.
  ObjectKey key{Guid(), 0, propsObject_->getStoreIdRef().storeBase};
  saved.getEmbeddedMessageId(key);
  ComPtr<CDbEmbeddedMessage> message;
  // The third argument means read-only, hence the inverted modify. A newly created message passes
  // false there, as creation without modify has already been refused.
  CDbEmbeddedMessage::create(*propsObject_, getGuard(), modify == 0, message);
  message->bindToDatabase(key, ownKey(), rootId(), storeKey());
  message->setParent(this);
  // Passes on what was saved beneath the embedded message, found by its id, so this step depends
  // on the key filled in above.
  message->setSavedChildren(saved.getSubtree(key.id));
  checkHResult(message->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out)), VESK_HERE(function));
}

// ---- The storage

HRESULT CDbAttach::createOrOpenStorage(ULONG tag, ULONG interfaceOptions, int create, int modify,
                                       IUnknown** out) noexcept {
  constexpr const char* function = "CDbAttach::createOrOpenStorage";
  return guarded(kFile, __LINE__, function, [&] {
    checkDataObjectOpen(tag, create, modify, propsObject_->isReadOnly(), out, kStorageTexts, function);
    // The attachment passes its controlling unknown as the owner, which the storage wrapper holds
    // on to after the client has released the attachment.
    return attachStorage::open(attachProps(), controllingUnknown(), interfaceOptions, create, modify, out, function);
  });
}
