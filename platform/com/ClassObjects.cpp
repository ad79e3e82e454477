/*
 * Keeps the process's class objects in one locked table and answers activation from it first, then
 * from in-process and local servers. CoCreateInstance goes through CoGetClassObject to a factory,
 * while getRegisteredClassObject stops at the table. Registering, revoking, suspending and
 * resuming each change the table and then publish its active local-server classes. The table's
 * lock is held only inside its methods, so interface queries and server calls run without it.
 */
#include "platform/com/ClassObjects.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/com/Apartment.h"
#include "platform/com/ComPtr.h"
#include "platform/com/InprocServers.h"
#include "platform/com/LocalServer.h"
#include "platform/hresults.h"

namespace {

// One entry of the table, holding a reference on its object. A spent single-use entry stays,
// marked as used, until it is revoked, so its cookie remains valid.
struct Registration {
  DWORD cookie;
  CLSID clsid;
  ComPtr<IUnknown> object;
  DWORD context;
  DWORD flags;
  bool suspended;
  bool used;
};

class ClassTable {
 public:
  static ClassTable& instance() {
    // Never destroyed: the table may be asked while the process exits.
    static ClassTable* const table = new ClassTable;
    return *table;
  }

  DWORD add(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags) {
    std::lock_guard guard(mutex_);
    const DWORD cookie = nextCookie_++;
    registrations_.push_back(
        {cookie, clsid, ComPtr<IUnknown>(object), context, flags, (flags & REGCLS_SUSPENDED) != 0, false});
    return cookie;
  }

  // The registration's reference, handed to the caller to release outside the lock.
  ComPtr<IUnknown> remove(DWORD cookie) {
    std::lock_guard guard(mutex_);
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
      if (it->cookie != cookie) continue;
      // Moved out before the erase, which would otherwise drop the reference, and perhaps run the
      // object's destructor, under the lock.
      ComPtr<IUnknown> object = std::move(it->object);
      registrations_.erase(it);
      return object;
    }
    return {};
  }

  // Sets every entry alike, whatever flags it was registered with; spent entries stay spent.
  void suspendAll(bool suspended) {
    std::lock_guard guard(mutex_);
    for (auto& registration : registrations_) registration.suspended = suspended;
  }

  // The classes with an active registration for CLSCTX_LOCAL_SERVER.
  std::vector<CLSID> activeLocalServers() {
    std::vector<CLSID> active;
    std::lock_guard guard(mutex_);
    for (const auto& registration : registrations_) {
      if (registration.suspended || registration.used || (registration.context & CLSCTX_LOCAL_SERVER) == 0) continue;
      // A class may be registered more than once but is listed once.
      if (std::find(active.begin(), active.end(), registration.clsid) == active.end())
        active.push_back(registration.clsid);
    }
    return active;
  }

  // Gives the first usable entry in order of registration.
  ComPtr<IUnknown> find(REFCLSID clsid, DWORD context) {
    std::lock_guard guard(mutex_);
    for (auto& registration : registrations_) {
      if (registration.clsid != clsid || registration.suspended || registration.used) continue;
      // One shared context bit is enough: an entry for CLSCTX_LOCAL_SERVER answers a request for
      // CLSCTX_ALL.
      if ((registration.context & context) == 0) continue;
      // Marked under the same lock as the search, so two threads cannot both get a single-use
      // object.
      if ((registration.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) registration.used = true;
      // The caller gets a reference of its own, so the object outlives a revocation that happens
      // during its use.
      return registration.object;
    }
    return {};
  }

 private:
  std::mutex mutex_;
  // Starts at 1 because 0 is what a failed registration leaves in the caller's cookie.
  DWORD nextCookie_ = 1;
  std::vector<Registration> registrations_;
};

bool comInitialised() noexcept { return currentApartment() != ApartmentKind::None; }

// Other processes reach exactly the active local-server classes.
void syncPublications() noexcept {
  // Running out of memory here must not leave a noexcept function; the table's change stands and
  // the caller still reports success.
  try {
    syncLocalServerClasses(ClassTable::instance().activeLocalServers());
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, DWORD* cookie) noexcept {
  if (cookie != nullptr) *cookie = 0;
  if (object == nullptr || cookie == nullptr) return E_INVALIDARG;
  if (!comInitialised()) return CO_E_NOTINITIALIZED;
  try {
    *cookie = ClassTable::instance().add(clsid, object, context, flags);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  syncPublications();
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) noexcept {
  // This reference lasts until the function returns, so the object is released after the
  // publications are brought up to date.
  ComPtr<IUnknown> object = ClassTable::instance().remove(cookie);
  if (!object) return E_INVALIDARG;
  syncPublications();
  return S_OK;
}

HRESULT CoResumeClassObjects() noexcept {
  ClassTable::instance().suspendAll(false);
  syncPublications();
  return S_OK;
}

HRESULT CoSuspendClassObjects() noexcept {
  ClassTable::instance().suspendAll(true);
  syncPublications();
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid, void** out) noexcept {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (serverInfo != nullptr) return E_INVALIDARG;
  if (!comInitialised()) return CO_E_NOTINITIALIZED;
  const ComPtr<IUnknown> object = ClassTable::instance().find(clsid, context);
  // A registered object settles the request: if it lacks the interface, its error is returned and
  // no server is tried.
  if (object) return object->QueryInterface(iid, out);
  if ((context & CLSCTX_INPROC_SERVER) != 0) {
    const HRESULT hr = getInprocServerClassObject(clsid, iid, out);
    // Only an unknown class moves on to the local server, and only when that was asked for; other
    // in-process results, failures included, are final.
    if (hr != REGDB_E_CLASSNOTREG || (context & CLSCTX_LOCAL_SERVER) == 0) return hr;
  }
  if ((context & CLSCTX_LOCAL_SERVER) != 0) return getLocalServerClassObject(clsid, iid, out);
  return REGDB_E_CLASSNOTREG;
}

// Needs no apartment on the calling thread, unlike CoGetClassObject. A single-use entry is spent
// by the lookup here too.
HRESULT getRegisteredClassObject(REFCLSID clsid, DWORD context, REFIID iid, void** out) noexcept {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  const ComPtr<IUnknown> object = ClassTable::instance().find(clsid, context);
  if (!object) return REGDB_E_CLASSNOTREG;
  return object->QueryInterface(iid, out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  ComPtr<IClassFactory> factory;
  const HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.putVoid());
  if (FAILED(hr)) {
    *out = nullptr;
    return hr;
  }
  // The factory alone decides about `outer` and fills `out`; the local reference on it is dropped
  // on return.
  return factory->CreateInstance(outer, iid, out);
}
