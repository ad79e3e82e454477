/*
 * Holds a copy of the log settings from the registry and answers the getters from it. create fills
 * the copy through reload before anyone gets the object, and a later registry change shows only
 * after the next reload. The setters return E_NOTIMPL, so values do not come in through them.
 */
#include "rtfwrapper/SimpleLogManager.h"

#include <new>

#include "config/Registry/RegistrySettings.h"
#include "platform/hresults.h"

HRESULT SimpleLogManager::create(ILogManager** out) noexcept {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  try {
    const ComPtr<SimpleLogManager> settings = ComPtr<SimpleLogManager>::attach(new SimpleLogManager);
    // If the first read fails, the object is destroyed and the caller gets the error with a null
    // pointer.
    const HRESULT hr = settings->reload();
    if (FAILED(hr)) return hr;
    *out = ComPtr<ILogManager>(settings.get()).detach();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT SimpleLogManager::setLogMaxSize(ULONG) { return E_NOTIMPL; }

HRESULT SimpleLogManager::getLogMaxSize(ULONG* size) {
  if (size == nullptr) return E_INVALIDARG;
  CLockGuard guard(*this);
  *size = sizeLimit_;
  return S_OK;
}

HRESULT SimpleLogManager::setLevels(ULONG, ULONG, ULONG) { return E_NOTIMPL; }

HRESULT SimpleLogManager::getLevels(ULONG* warning, ULONG* debug, ULONG* info) {
  // The info mask is optional: a null pointer for it is skipped, while the other two are required.
  if (warning == nullptr || debug == nullptr) return E_INVALIDARG;
  CLockGuard guard(*this);
  *warning = warningMask_;
  *debug = debugMask_;
  if (info != nullptr) *info = infoMask_;
  return S_OK;
}

HRESULT SimpleLogManager::reserved1() { return E_NOTIMPL; }
HRESULT SimpleLogManager::reserved2() { return E_NOTIMPL; }

HRESULT SimpleLogManager::reload() {
  try {
    const RegistrySchema& schema = RegistrySchema::instance();
    // All four values are read before the lock is taken. Getters do not wait for the registry,
    // they never see a mix of old and new values, and an exception halfway leaves the old set
    // whole.
    const ULONG sizeLimit = registrySettings::logMaxSize(schema);
    const ULONG warning = registrySettings::logWarning(schema);
    const ULONG debug = registrySettings::logDebug(schema);
    const ULONG info = registrySettings::logInfo(schema);
    CLockGuard guard(*this);
    sizeLimit_ = sizeLimit;
    warningMask_ = warning;
    debugMask_ = debug;
    infoMask_ = info;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT SimpleLogManager::getId(GUID* id) {
  if (id == nullptr) return E_INVALIDARG;
  CLockGuard guard(*this);
  *id = id_;
  return S_OK;
}
