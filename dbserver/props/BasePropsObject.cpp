/*
 * Implements what the kinds of property object share: identity, link to the owning COM object,
 * choice of transaction and default hooks. An init call binds the connection and owner and sets
 * the type code; the ids follow from setupObjectFromDatabase or setObjectId. Database work then
 * asks getTransaction for a transaction and ends with commitTransaction, which leaves a cached
 * write transaction open until commitAndReleaseCachedWriteTransaction. The owner pointer is read
 * and written under the object's lock, since the owner can detach while the property object lives
 * on.
 */
#include "dbserver/props/BasePropsObject.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "comsupport/IDbMapiProps.h"
#include "comsupport/StreamConvertor.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/AppConnectionServices.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr const char* kFile = "BasePropsObject";
// PR_NAMED_OBJECT_CHANGED_64: the object's change counter.
constexpr ULONG kObjectChanged64 = 0xAF260014;
// The upper 16 bits of a tag are its property id, so 0x37010102 and 0x3701000D both match.
constexpr USHORT kAttachDataId = 0x3701;

}  // namespace

BasePropsObject::BasePropsObject(const PropertySetTraits* traits, const CLock& lock)
    : traits_(traits), objectLock_(lock), streamConvertor_(StreamConvertor::instance()) {}

BasePropsObject::~BasePropsObject() = default;

void BasePropsObject::init(IDbMapiProps* owner, IUnknown* connection, const Guid& storeId, bool readOnly,
                           int typeCode) {
  constexpr const char* function = "BasePropsObject::init";
  // Checked before anything is assigned, so a refused call leaves the object as it was.
  if (owner == nullptr || connection == nullptr) raiseHResult(E_INVALIDARG, kFile, __LINE__, function);
  DbAccessor::init(connection, storeId, Guid());
  typeCode_ = typeCode;
  readOnly_ = readOnly;
  CLockGuard guard(objectLock_);
  owner_ = owner;
}

HRESULT BasePropsObject::init(IDbMapiProps* owner, const BasePropsObject& parent, bool readOnly, int typeCode) {
  constexpr const char* function = "BasePropsObject::init";
  if (owner == nullptr || parent.getBoundConnection() == nullptr) raiseHResult(E_INVALIDARG, kFile, __LINE__, function);
  DbAccessor::init(parent.getBoundConnection(), parent.myStoreId_.id, Guid());
  {
    CLockGuard guard(objectLock_);
    owner_ = owner;
  }
  typeCode_ = typeCode;
  // A read-only parent wins: asking for a writable object through it still gives a read-only one.
  readOnly_ = readOnly || parent.readOnly_;
  // Copies the pointer as it is now, so both objects work in the same open transaction. One that
  // the parent opens or drops later does not reach this object.
  cachedWriteTransaction_ = parent.cachedWriteTransaction_;
  return S_OK;
}

void BasePropsObject::setupObjectFromDatabase(const ObjectLoadInfo& row) {
  // Needs the type code from init, and runs before the ids are touched so that a mismatch leaves
  // them unchanged.
  if (static_cast<int>(row.objectType) != typeCode_) {
    VESK_HERE("BasePropsObject::setupObjectFromDatabase")
        .raiseFormatted(MAPI_E_INVALID_OBJECT, "Trying to open object id=%s as type %s, type in database is %s",
                        row.object.id.toString(), std::string(objectTypeCode(typeCode_)),
                        std::string(objectTypeCode(row.objectType)));
  }
  myObjectId_ = row.object;
  myStoreId_ = row.store;
  // A namespace that is already set is kept; the row's one only fills a gap.
  if (!getNamespaceId().isSet()) adoptNamespaceId(row.namespaceId);
}

VersionedId BasePropsObject::getObjectId() const {
  CLockGuard guard(objectLock_);
  return myObjectId_;
}

void BasePropsObject::setObjectId(const VersionedId& id) {
  CLockGuard guard(objectLock_);
  myObjectId_ = id;
}

// Without byKey only the id is looked up, so the check passes for an object that still exists even
// when this version of it is gone.
void BasePropsObject::ensureObjectExists(DbTransaction& transaction, bool byKey) {
  bool exists = false;
  if (byKey) {
    transaction.dbProc_check_object_key_exists(myObjectId_.id, myObjectId_.version, exists);
  } else {
    transaction.dbProc_check_object_exists(myObjectId_.id, exists);
  }
  if (!exists) {
    VESK_HERE_SEVERITY("BasePropsObject::ensureObjectExists", logSeverity::warning)
        .raiseFormatted(MAPI_E_OBJECT_DELETED, "Attempt to use a deleted object with id=%s, version=%d",
                        myObjectId_.id.toString(), myObjectId_.version);
  }
}

// The owner is cleared before the hook runs, so a kind's onOwnerDetached already gets null from
// getOwner and must not count on the owner.
void BasePropsObject::detachOwner() noexcept {
  {
    CLockGuard guard(objectLock_);
    owner_ = nullptr;
  }
  onOwnerDetached();
}

IDbMapiProps* BasePropsObject::getOwner() const noexcept {
  CLockGuard guard(objectLock_);
  return owner_;
}

// The lock covers only the reading of the pointer and the result carries no reference count, so
// the caller must make sure the owner is not finally released while it is in use.
IDbMapiProps& BasePropsObject::requireOwner(const char* function) const {
  IDbMapiProps* owner = getOwner();
  if (owner == nullptr)
    raiseHResult(E_UNEXPECTED, kFile, __LINE__, function, L"The object's owner has already been released");
  return *owner;
}

HRESULT BasePropsObject::getConnection(IAppConnection** out) const {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IUnknown* connection = getBoundConnection();
  // An unbound object is a success with a null result, so callers have to test the pointer as well
  // as the HRESULT. A connection that is returned carries a reference the caller must release.
  if (connection == nullptr) return S_OK;
  return connection->QueryInterface(IID_IAppConnection, reinterpret_cast<void**>(out));
}

HRESULT BasePropsObject::getType(int* out) const {
  if (out == nullptr) {
    getLogger()->log(logSeverity::error, logFacility::database, kFile, __LINE__, "BasePropsObject::getType",
                     L"type pointer is NULL", E_POINTER);
    return E_POINTER;
  }
  *out = typeCode_;
  return S_OK;
}

HRESULT BasePropsObject::getId(GUID* out) {
  constexpr const char* function = "BasePropsObject::getId";
  if (out == nullptr) {
    getLogger()->log(logSeverity::error, logFacility::database, kFile, __LINE__, function, L"objectId pointer is NULL",
                     E_POINTER);
    return E_POINTER;
  }
  // The id is unset between init and the set-up from the database row.
  if (!myObjectId_.id.isSet()) {
    constexpr const wchar_t* text = L"Attempt to use uninitialized myObjectId";
    getLogger()->log(logSeverity::error, logFacility::database, kFile, __LINE__, function, text, E_FAIL);
    getErrorReporter()->setLastError(E_FAIL, function, text);
    return E_FAIL;
  }
  *out = myObjectId_.id;
  return S_OK;
}

HRESULT BasePropsObject::getStoreId(GUID* out) {
  constexpr const char* function = "BasePropsObject::getStoreId";
  if (out == nullptr) {
    getLogger()->log(logSeverity::error, logFacility::database, kFile, __LINE__, function, L"storeId pointer is NULL",
                     E_POINTER);
    return E_POINTER;
  }
  if (!myStoreId_.id.isSet()) {
    constexpr const wchar_t* text = L"Attempt to use uninitialized myStoreId";
    getLogger()->log(logSeverity::error, logFacility::database, kFile, __LINE__, function, text, E_FAIL);
    getErrorReporter()->setLastError(E_FAIL, function, text);
    return E_FAIL;
  }
  *out = myStoreId_.id;
  return S_OK;
}

// The null check sits inside the try block so that it is logged and recorded like other failures.
// The parent id is read into a local and copied out after the commit, so a failure leaves the
// caller's value untouched.
HRESULT BasePropsObject::getParentId(GUID* out) {
  constexpr const char* function = "BasePropsObject::getParentId";
  try {
    if (out == nullptr) raiseHResult(E_POINTER, kFile, __LINE__, function, L"parentObjectId pointer is NULL");
    const boost::shared_ptr<DbTransaction> transaction = getTransaction(TransactionKind::read);
    Guid parent;
    const HRESULT hr = readParentId(parent, *transaction);
    if (FAILED(hr)) raiseHResult(hr, kFile, __LINE__, function);
    commitTransaction(*transaction);
    *out = parent;
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__, function);
  }
}

// The hook comes first, so a client write triggers it even while a cached transaction is held.
// With one held, a read request gets that same write transaction and therefore sees its
// uncommitted changes.
boost::shared_ptr<DbTransaction> BasePropsObject::getTransaction(TransactionKind kind) {
  if (kind == TransactionKind::clientWrite) checkBeforeObjectVersionCreated();
  if (cachedWriteTransaction_) return cachedWriteTransaction_;
  return newTransaction(kind);
}

// Callers end their work here and do not commit directly; a direct commit would end the cached
// transaction halfway through the series of calls it spans.
void BasePropsObject::commitTransaction(DbTransaction& transaction) {
  if (!hasCachedWriteTransaction()) transaction.commit();
}

// On a read-only object read, write and clientWrite give a read-only transaction, while
// forcedWrite still gives a writable one. createCachedWriteTransaction relies on that.
boost::shared_ptr<DbTransaction> BasePropsObject::newTransaction(TransactionKind kind) {
  const bool readOnly = kind == TransactionKind::read ||
                        (readOnly_ && (kind == TransactionKind::write || kind == TransactionKind::clientWrite));
  return boost::make_shared<DbTransaction>(*this, readOnly, false);
}

boost::shared_ptr<DbTransaction> BasePropsObject::createCachedWriteTransaction() {
  cachedWriteTransaction_ = newTransaction(TransactionKind::forcedWrite);
  return cachedWriteTransaction_;
}

void BasePropsObject::setCachedWriteTransaction(boost::shared_ptr<DbTransaction> transaction) {
  cachedWriteTransaction_ = std::move(transaction);
}

void BasePropsObject::commitAndReleaseCachedWriteTransaction() {
  if (!cachedWriteTransaction_) {
    raiseHResult(E_FAIL, kFile, __LINE__, "BasePropsObject::commitAndReleaseCachedWriteTransaction",
                 L"There is no cached transaction: this method shouldn't have been called");
  }
  // The pointer is dropped only once the commit has returned. If the commit raises, the
  // transaction stays held and getTransaction goes on handing it out.
  cachedWriteTransaction_->commit();
  cachedWriteTransaction_.reset();
}

HRESULT BasePropsObject::storeServerOwnedProp(const SPropValue* value, DbTransaction& transaction) {
  if (isClientConnection()) return MAPI_E_COMPUTED;
  return storeProp(myObjectId_.version, value, transaction, 2);
}

HRESULT BasePropsObject::deleteServerOwnedProp(ULONG tag, DbTransaction& transaction) {
  if (isClientConnection()) return E_ACCESSDENIED;
  return deleteSingleStoredProp(tag, transaction);
}

HRESULT BasePropsObject::deleteSingleStoredProp(ULONG tag, DbTransaction& transaction) {
  const auto& logger = getLogger();
  // Tested first so that the message is not formatted when debug logging is off.
  if (logger->isEnabled(logSeverity::debug, logFacility::database)) {
    logger->log(logSeverity::debug, logFacility::database, kFile, __LINE__, "BasePropsObject::deleteSingleStoredProp",
                safeFormat(L"deleteSingleStoredProp: Deleting property %08x", tag), S_OK);
  }
  // Deletes by property id and ignores the type in the tag. The id is passed as a signed 16-bit
  // number, so ids from 0x8000 up turn negative: 0x8001 becomes -32767.
  const std::int32_t deleted =
      transaction.dbProc_delete_property(myObjectId_.version, static_cast<std::int16_t>(PROP_ID(tag)));
  return deleted == 0 ? MAPI_E_NOT_FOUND : S_OK;
}

// The type code is part of the test because the id alone would also match on objects that are not
// attachments.
bool BasePropsObject::isAttachDataTag(ULONG tag) const noexcept {
  return typeCode_ == otAttachment && PROP_ID(tag) == kAttachDataId;
}

void BasePropsObject::collectModifyEvent(DbTransaction&, DbNotificationList&) {}
void BasePropsObject::checkBeforeObjectVersionCreated() {}
void BasePropsObject::prepareForGetProps(const SPropTagArray*, _SPropValueArray**) {}
void BasePropsObject::deleteAttachDataWithout(int) {}
void BasePropsObject::deleteAttachDataWithout(int, DbTransaction&) {}
HRESULT BasePropsObject::deleteAttachEmbeddedMessage(DbTransaction&) { return S_OK; }
const ULONG* BasePropsObject::getObjectValuedTags() const { return traits_->getObjectTags(); }
// Special properties are refused unless a kind overrides this hook and the next one, so a kind
// that accepts some should pass the rest on to these defaults.
HRESULT BasePropsObject::storeSpecialProp(const SPropValue*, DbTransaction&) { return MAPI_E_COMPUTED; }
HRESULT BasePropsObject::deleteSpecialProp(ULONG, DbTransaction&) { return E_ACCESSDENIED; }
void BasePropsObject::onPropertyChanged(ULONG, int, DbTransaction&) {}
std::int64_t BasePropsObject::getLastModificationTime() const { return 0; }

// The mark goes to the version held in myObjectId_ at this moment, so a change that moves the
// object to a new version must have done so before this call. The counter is asked for only when
// the kind's property set flags it as computed.
void BasePropsObject::markObjectChanged(DbTransaction& transaction) {
  const bool returnChanged =
      PropertySetTraits::forObjectType(static_cast<std::uint32_t>(typeCode_)).hasFlags(kObjectChanged64, DESC_COMPUTED);
  transaction.dbProc_mark_object_property_changed(myObjectId_.version, returnChanged);
}

void BasePropsObject::registerPropertyStream(USHORT, IStream*) {}
void BasePropsObject::prepareStreamAccess(USHORT, bool) {}
void BasePropsObject::onOwnerDetached() noexcept {}
