/*
 * Keeps the log settings in members, loads them from the registry and writes changes back. Each
 * interface method that has work to do goes through threadHop to its AS_ twin, which takes the
 * object's lock before it touches the members. The setters answer S_FALSE when there is nothing to
 * change, and otherwise update the member first and the registry second. Getters answer from the
 * members, so an outside registry edit shows only after reload.
 */
#include "comsupport/Log/CLogManager.h"

#include <initializer_list>
#include <utility>

#include "comsupport/ExternalConnection.h"
#include "comsupport/ThreadHop.h"
#include "config/Registry/RegistrySettings.h"
#include "platform/hresults.h"
#include "platform/registry/Registry.h"
#include "platform/winerror.h"

namespace {

// Writes DWORD values into the product key (made when missing), opened once; stops at
// the first failure and returns it.
HRESULT writeDwords(std::initializer_list<std::pair<const std::wstring&, ULONG>> values) {
  // The writing calls stay under one open key; an empty list would just open or create the key and
  // return S_OK.
  const RegistrySchema& schema = RegistrySchema::instance();
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(schema.currentUser, schema.getProductKey().c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  for (const auto& [name, value] : values) {
    // A DWORD copy gives the call an address whose size matches REG_DWORD.
    const DWORD data = value;
    status = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
    // Leaves the loop instead of returning, so the key is still closed and status keeps the error
    // for the conversion below.
    if (status != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  return HRESULT_FROM_WIN32(status);
}

// The registry work of a method; memory running out comes back as E_OUTOFMEMORY.
template <class Work>
HRESULT guarded(Work work) noexcept {
  // Building the key path can allocate. The function is noexcept, so an exception other than
  // bad_alloc would end the process.
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace

HRESULT CLogManager::create(ILogManager** out) noexcept {
  return ComObject<CLogManager>::createInstance(IID_ILogManager, reinterpret_cast<void**>(out));
}

// The settings are read last, under the lock; a marshaler failure returns before that.
HRESULT CLogManager::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(controllingUnknown(), marshaler_.put());
  if (FAILED(hr)) return hr;
  hr = CExternalConnection<false>::create(controllingUnknown(), connection_.put());
  CLockGuard guard(*this);
  readSettings();
  return hr;
}

void CLogManager::FinalRelease() {
  connection_.reset();
  marshaler_.reset();
}

// The caller must hold the lock, as FinalConstruct and AS_reload do.
void CLogManager::readSettings() {
  const RegistrySchema& schema = RegistrySchema::instance();
  sizeLimit_ = registrySettings::logMaxSize(schema);
  warningMask_ = registrySettings::logWarning(schema);
  debugMask_ = registrySettings::logDebug(schema);
  infoMask_ = registrySettings::logInfo(schema);
}

HRESULT CLogManager::setLogMaxSize(ULONG size) { return threadHop(this, &CLogManager::AS_setLogMaxSize, size); }
HRESULT CLogManager::getLogMaxSize(ULONG* size) { return threadHop(this, &CLogManager::AS_getLogMaxSize, size); }
HRESULT CLogManager::setLevels(ULONG warning, ULONG debug, ULONG info) {
  return threadHop(this, &CLogManager::AS_setLevels, warning, debug, info);
}
HRESULT CLogManager::getLevels(ULONG* warning, ULONG* debug, ULONG* info) {
  return threadHop(this, &CLogManager::AS_getLevels, warning, debug, info);
}
// These two touch no state, so they answer without the hop and the lock.
HRESULT CLogManager::reserved1() { return E_NOTIMPL; }
HRESULT CLogManager::reserved2() { return E_NOTIMPL; }
HRESULT CLogManager::reload() { return threadHop(this, &CLogManager::AS_reload); }
HRESULT CLogManager::getId(GUID* id) { return threadHop(this, &CLogManager::AS_getId, id); }

HRESULT CLogManager::AS_setLogMaxSize(ULONG size) {
  CLockGuard guard(*this);
  // The floor itself is refused: with a floor of 1000000, 1000000 gives S_FALSE and 1000001 is
  // stored.
  if (size == sizeLimit_ || size <= registrySettings::kLogMaxSizeFloor) return S_FALSE;
  sizeLimit_ = size;
  return guarded([&] { return writeDwords({{RegistrySchema::instance().logMaxSizeName, size}}); });
}

HRESULT CLogManager::AS_getLogMaxSize(ULONG* size) {
  CLockGuard guard(*this);
  if (size == nullptr) return E_INVALIDARG;
  *size = sizeLimit_;
  return S_OK;
}

HRESULT CLogManager::AS_setLevels(ULONG warning, ULONG debug, ULONG info) {
  CLockGuard guard(*this);
  if (warning == warningMask_ && debug == debugMask_ && info == infoMask_) return S_FALSE;
  const RegistrySchema& schema = RegistrySchema::instance();
  warningMask_ = warning;
  debugMask_ = debug;
  // The pair is written even when only info differs: going from (1, 2, 0) to (1, 2, 4) writes 1
  // and 2 again, then info.
  const HRESULT hr = guarded([&] {
    return writeDwords({{schema.logWarningName, warning}, {schema.logDebugName, debug}});
  });
  if (info != infoMask_) {
    infoMask_ = info;
    guarded([&] { return writeDwords({{schema.logInfoName, info}}); });
  }
  return hr;
}

HRESULT CLogManager::AS_getLevels(ULONG* warning, ULONG* debug, ULONG* info) {
  CLockGuard guard(*this);
  // Only info may be null; a null for either of the others leaves all outputs unwritten.
  if (warning == nullptr || debug == nullptr) return E_INVALIDARG;
  *warning = warningMask_;
  *debug = debugMask_;
  if (info != nullptr) *info = infoMask_;
  return S_OK;
}

HRESULT CLogManager::AS_reload() {
  CLockGuard guard(*this);
  return guarded([&] {
    readSettings();
    return S_OK;
  });
}

// The id is made with the object and is const, so reload does not change it.
HRESULT CLogManager::AS_getId(GUID* id) {
  CLockGuard guard(*this);
  if (id == nullptr) return E_INVALIDARG;
  *id = id_;
  return S_OK;
}
