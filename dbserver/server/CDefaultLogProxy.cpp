/*
 * Hands each ILog call on to the log that GlobalObject lends out. FinalConstruct takes the pointer
 * into log_, the methods answer E_UNEXPECTED while it is null, and FinalRelease gives it back.
 */
#include "dbserver/server/CDefaultLogProxy.h"

#include "comsupport/ExternalConnection.h"
#include "dbserver/server/GlobalObject.h"

HRESULT CDefaultLogProxy::create(IUnknown* outer, ComPtr<IUnknown>& inner) noexcept {
  return ComAggObject<CDefaultLogProxy>::create(outer, inner);
}

HRESULT CDefaultLogProxy::FinalConstruct() {
  // The marshaler is aggregated on the controlling unknown, so a query for another interface
  // through its IMarshal comes back to the outer object.
  HRESULT hr = CoCreateFreeThreadedMarshaler(controllingUnknown(), marshaler_.put());
  if (FAILED(hr)) return hr;
  hr = CExternalConnection<false>::create(controllingUnknown(), externalConnection_.put());
  if (FAILED(hr)) return hr;
  GlobalObject* global = GlobalObject::instance();
  if (global == nullptr) return E_UNEXPECTED;
  // The log is taken last: a failure in an earlier step leaves log_ null, with nothing to give
  // back.
  return global->getLog(&log_);
}

void CDefaultLogProxy::FinalRelease() {
  if (log_ != nullptr) {
    if (GlobalObject* global = GlobalObject::instance()) {
      global->releaseLog(&log_);
    } else {
      // With no GlobalObject left to take the log back, the reference is dropped directly. The
      // exchange clears log_ before Release runs.
      std::exchange(log_, nullptr)->Release();
    }
  }
  externalConnection_.reset();
  marshaler_.reset();
}

HRESULT CDefaultLogProxy::logMessage(int severity, int facility, int threadId, LPCWSTR text) {
  return log_ != nullptr ? log_->logMessage(severity, facility, threadId, text) : E_UNEXPECTED;
}
HRESULT CDefaultLogProxy::getLogManager(ILogManager** out) {
  return log_ != nullptr ? log_->getLogManager(out) : E_UNEXPECTED;
}
HRESULT CDefaultLogProxy::getName(BSTR* name) { return log_ != nullptr ? log_->getName(name) : E_UNEXPECTED; }
HRESULT CDefaultLogProxy::setFileNames(LPCWSTR name, LPCWSTR backupName) {
  return log_ != nullptr ? log_->setFileNames(name, backupName) : E_UNEXPECTED;
}
HRESULT CDefaultLogProxy::getFileNames(BSTR* directory, BSTR* name, BSTR* backupName) {
  return log_ != nullptr ? log_->getFileNames(directory, name, backupName) : E_UNEXPECTED;
}
HRESULT CDefaultLogProxy::getFlag(int* flag) { return log_ != nullptr ? log_->getFlag(flag) : E_UNEXPECTED; }
HRESULT CDefaultLogProxy::flush() { return log_ != nullptr ? log_->flush() : E_UNEXPECTED; }
