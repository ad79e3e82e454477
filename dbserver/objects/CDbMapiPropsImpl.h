#pragma once
// CDbMapiPropsImpl: the common part of every property-bearing COM object (store,
// folders, messages, embedded messages, attachments), over one of their interfaces
// (IDbMsgStore, IDbFolder, IDbMessage, IDbAttach).
//
// The object holds an object lock and a property object (a BasePropsObject made with a
// reference to that lock, so both are guarded by the same critical section). Each
// method of slots 3-18 is a thread-hop entry point running the implementation of the
// same name with the prefix AS_; the implementation enters the object lock for the whole
// call and forwards to the property object, which catches, logs and records its own
// failures for getLastError. Class-specific methods run their bodies through guarded,
// which gives a failure its HRESULT through DbUtilities::handleException with the
// property object's logger and error reporter.
//
// The class's construction hook makes the property object (setPropsObject) and
// aggregates the marshaler and the external connection (aggregateInnerObjects); its
// FinalRelease calls releaseInnerObjects, which also detaches the property object from
// its owner (an opened property stream may keep the property object alive).

#include <boost/shared_ptr.hpp>
#include <exception>
#include <string>

#include "common/ErrorReporter.h"
#include "common/HResultException.h"
#include "common/ILogger.h"
#include "common/Lock.h"
#include "comsupport/IDbMapiProps.h"
#include "comsupport/ThreadHop.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/props/BasePropsObject.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"

namespace dbObjectDetail {
// The external connection of the property-bearing objects, made on the outer object.
HRESULT createInnerObjects(IUnknown* outer, ComPtr<IUnknown>& marshaler, ComPtr<IUnknown>& externalConnection);
}  // namespace dbObjectDetail

template <class Interface>
class CDbMapiPropsImpl : public ComObjectRoot, public Interface {
 public:
  // ---- Entry points of slots 3-18
  HRESULT getConnection(IAppConnection** connection) override {
    return threadHop(this, &CDbMapiPropsImpl::AS_getConnection, connection);
  }
  HRESULT getLastError(HRESULT hr, _DbError** error) override {
    return threadHop(this, &CDbMapiPropsImpl::AS_getLastError, hr, error);
  }
  HRESULT getType(_ObjectType* type) override { return threadHop(this, &CDbMapiPropsImpl::AS_getType, type); }
  HRESULT getId(GUID* id) override { return threadHop(this, &CDbMapiPropsImpl::AS_getId, id); }
  HRESULT getParentId(GUID* parentId) override { return threadHop(this, &CDbMapiPropsImpl::AS_getParentId, parentId); }
  HRESULT getStoreId(GUID* storeId) override { return threadHop(this, &CDbMapiPropsImpl::AS_getStoreId, storeId); }
  HRESULT isReadOnly() override { return threadHop(this, &CDbMapiPropsImpl::AS_isReadOnly); }
  HRESULT getPropList(SPropTagArray** tags) override {
    return threadHop(this, &CDbMapiPropsImpl::AS_getPropList, tags);
  }
  HRESULT getProps(SPropTagArray* tags, _SPropValueArray** values) override {
    return threadHop(this, &CDbMapiPropsImpl::AS_getProps, tags, values);
  }
  HRESULT setProps(_SPropValueArray* values, SPropProblemArray** problems) override {
    return threadHop(this, &CDbMapiPropsImpl::AS_setProps, values, problems);
  }
  HRESULT setStreamProp(ULONG tag, IStream* stream) override {
    return threadHop(this, &CDbMapiPropsImpl::AS_setStreamProp, tag, stream);
  }
  HRESULT openProperty(ULONG tag, const GUID& iid, ULONG flags, int create, int modify, IUnknown** object) override {
    const GUID asked = iid;
    return threadHop(this, &CDbMapiPropsImpl::AS_openProperty, tag, &asked, flags, create, modify, object);
  }
  HRESULT deleteProps(SPropTagArray* tags, SPropProblemArray** problems) override {
    return threadHop(this, &CDbMapiPropsImpl::AS_deleteProps, tags, problems);
  }
  HRESULT getChangedPropList(SPropTagArray** changed, SPropTagArray** deleted) override {
    return threadHop(this, &CDbMapiPropsImpl::AS_getChangedPropList, changed, deleted);
  }
  HRESULT clearChangedPropList(long hasMoved, long propsChanged, int synchronizing) override {
    return threadHop(this, &CDbMapiPropsImpl::AS_clearChangedPropList, hasMoved, propsChanged, synchronizing);
  }
  HRESULT saveChanges(ULONG flags) override { return threadHop(this, &CDbMapiPropsImpl::AS_saveChanges, flags); }

  // The property object; null before the construction hook made it.
  const boost::shared_ptr<BasePropsObject>& getPropsObject() const noexcept { return propsObject_; }
  const CLock& getObjectLock() const noexcept { return objectLock_; }

 protected:
  CDbMapiPropsImpl() = default;

  // ---- Implementations of slots 3-18
  virtual HRESULT AS_getConnection(IAppConnection** connection) {
    const CLockGuard guard(objectLock_);
    return propsObject_->getConnection(connection);
  }
  virtual HRESULT AS_getLastError(HRESULT hr, _DbError** error) {
    if (error == nullptr) return E_POINTER;
    const CLockGuard guard(objectLock_);
    return propsObject_->getLastError(hr, error);
  }
  virtual HRESULT AS_getType(_ObjectType* type) {
    const CLockGuard guard(objectLock_);
    return typeOf(type);
  }
  // Fixed at binding: no lock.
  virtual HRESULT AS_getId(GUID* id) { return propsObject_->getId(id); }
  virtual HRESULT AS_getParentId(GUID* parentId) {
    const CLockGuard guard(objectLock_);
    return propsObject_->getParentId(parentId);
  }
  virtual HRESULT AS_getStoreId(GUID* storeId) { return propsObject_->getStoreId(storeId); }
  virtual HRESULT AS_isReadOnly() {
    const CLockGuard guard(objectLock_);
    return propsObject_->isReadOnly() ? S_OK : S_FALSE;
  }
  virtual HRESULT AS_getPropList(SPropTagArray** tags) {
    const CLockGuard guard(objectLock_);
    return propsObject_->getPropList(tags);
  }
  virtual HRESULT AS_getProps(SPropTagArray* tags, _SPropValueArray** values) {
    const CLockGuard guard(objectLock_);
    return propsObject_->getProps(tags, values);
  }
  virtual HRESULT AS_setProps(_SPropValueArray* values, SPropProblemArray** problems) {
    const CLockGuard guard(objectLock_);
    return propsObject_->setProps(values, problems, false);
  }
  virtual HRESULT AS_setStreamProp(ULONG tag, IStream* stream) {
    const CLockGuard guard(objectLock_);
    return propsObject_->setStreamProp(tag, stream);
  }
  virtual HRESULT AS_openProperty(ULONG tag, const GUID* iid, ULONG flags, int create, int modify, IUnknown** object) {
    const CLockGuard guard(objectLock_);
    return propsObject_->openProperty(tag, *iid, flags, create, modify, object);
  }
  virtual HRESULT AS_deleteProps(SPropTagArray* tags, SPropProblemArray** problems) {
    const CLockGuard guard(objectLock_);
    return propsObject_->deleteProps(tags, problems, false);
  }
  virtual HRESULT AS_getChangedPropList(SPropTagArray** changed, SPropTagArray** deleted) {
    const CLockGuard guard(objectLock_);
    return propsObject_->getChangedPropList(changed, deleted);
  }
  virtual HRESULT AS_clearChangedPropList(long hasMoved, long propsChanged, int synchronizing) {
    const CLockGuard guard(objectLock_);
    return propsObject_->clearChangedPropList(hasMoved, propsChanged, synchronizing);
  }
  // Stores and folders save nothing; no lock.
  virtual HRESULT AS_saveChanges(ULONG) { return S_OK; }

  // The type code of the property object, for a lock the caller holds or not.
  HRESULT typeOf(_ObjectType* type) {
    if (type == nullptr) return propsObject_->getType(nullptr);
    int code = otUnknown;
    const HRESULT hr = propsObject_->getType(&code);
    if (SUCCEEDED(hr)) *type = static_cast<_ObjectType>(code);
    return hr;
  }

  // ---- Set-up and release, for the class's construction hook and FinalRelease
  void setPropsObject(boost::shared_ptr<BasePropsObject> props) { propsObject_ = std::move(props); }
  HRESULT aggregateInnerObjects() {
    return dbObjectDetail::createInnerObjects(this->controllingUnknown(), marshaler_, externalConnection_);
  }
  void releaseInnerObjects() noexcept {
    externalConnection_.reset();
    marshaler_.reset();
    if (propsObject_) propsObject_->detachOwner();
  }

  // A debug line of the database facility.
  void logDatabaseDebug(const char* file, int line, const char* function, const std::wstring& text) const {
    const boost::shared_ptr<ILogger>& logger = propsObject_->getLogger();
    if (logger && logger->isEnabled(logSeverity::debug, logFacility::database)) {
      logger->log(logSeverity::debug, logFacility::database, file, line, function, text, S_OK);
    }
  }

  // A method the class does not support: the text is logged as an error of the database
  // facility and recorded for getLastError, both with MAPI_E_NO_SUPPORT, its answer.
  HRESULT refuseUnsupported(const char* file, const char* function, const wchar_t* text) {
    const boost::shared_ptr<ILogger>& logger = propsObject_->getLogger();
    if (logger && logger->isEnabled(logSeverity::error, logFacility::database)) {
      logger->log(logSeverity::error, logFacility::database, file, __LINE__, function, text, MAPI_E_NO_SUPPORT);
    }
    propsObject_->getErrorReporter()->setLastError(MAPI_E_NO_SUPPORT, function, text);
    return MAPI_E_NO_SUPPORT;
  }

  // Runs a class-specific body: a raised failure becomes its HRESULT, logged and
  // recorded for getLastError.
  template <class Body>
  HRESULT guarded(const char* file, int line, const char* function, Body&& body) noexcept {
    try {
      return body();
    } catch (const std::exception& error) {
      return DbUtilities::handleException(propsObject_->getLogger(), propsObject_->getErrorReporter(), error, file,
                                          line, function);
    }
  }

  CLock objectLock_;
  boost::shared_ptr<BasePropsObject> propsObject_;
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> externalConnection_;
};
