/*
 * Keeps interface pointers in a map from cookie to counted reference, and serves the one table of
 * the process through a class factory. Registering and fetching both go through QueryInterface,
 * and the mutex covers the map and the cookie counter but not the calls into registered objects.
 * The factory's CreateInstance makes nothing new: it queries the shared table.
 */
#include "platform/com/GlobalInterfaceTable.h"

#include <array>
#include <map>
#include <mutex>

#include "platform/com/ClassObjects.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"

namespace {

class StandardGlobalInterfaceTable : public ComObjectRoot, public IGlobalInterfaceTable {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<StandardGlobalInterfaceTable, IGlobalInterfaceTable>()};
  }

  HRESULT RegisterInterfaceInGlobal(IUnknown* object, REFIID iid, DWORD* cookie) override {
    if (object == nullptr || cookie == nullptr) return E_INVALIDARG;
    *cookie = 0;
    ComPtr<IUnknown> held;
    // The stored pointer is the one for `iid`, though typed IUnknown. The query runs before the
    // lock is taken, so the object's code does not run under it.
    const HRESULT hr = object->QueryInterface(iid, held.putVoid());
    if (FAILED(hr)) return hr;
    try {
      std::lock_guard guard(mutex_);
      // The counter may wrap: after 0xFFFFFFFF comes 0, which is skipped, and so is a cookie still
      // in use.
      do {
        ++lastCookie_;
      } while (lastCookie_ == 0 || entries_.contains(lastCookie_));
      entries_.emplace(lastCookie_, std::move(held));
      *cookie = lastCookie_;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  HRESULT RevokeInterfaceFromGlobal(DWORD cookie) override {
    ComPtr<IUnknown> released;
    {
      std::lock_guard guard(mutex_);
      const auto entry = entries_.find(cookie);
      if (entry == entries_.end()) return E_INVALIDARG;
      released = std::move(entry->second);
      entries_.erase(entry);
    }
    // The last reference may run the object's destructor: outside the table's lock.
    released.reset();
    return S_OK;
  }

  HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID iid, void** out) override {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    ComPtr<IUnknown> held;
    {
      std::lock_guard guard(mutex_);
      const auto entry = entries_.find(cookie);
      if (entry == entries_.end()) return E_INVALIDARG;
      // The copy takes its own reference under the lock, so a revoke on another thread cannot
      // destroy the object before the query below.
      held = entry->second;
    }
    return held->QueryInterface(iid, out);
  }

 private:
  std::mutex mutex_;
  std::map<DWORD, ComPtr<IUnknown>> entries_;  // guarded by mutex_
  DWORD lastCookie_ = 0;                       // guarded by mutex_
};

// The process's one table, made on first use; it holds no module lock, as a part of the
// platform that must not keep a server from shutting down.
HRESULT processTable(REFIID iid, void** out) noexcept {
  // Initialisation of a local static runs once even with several threads calling. A failed
  // creation leaves the pointer null, which is tested below.
  static const ComPtr<IGlobalInterfaceTable> table = [] {
    ComPtr<IGlobalInterfaceTable> made;
    ComObjectNoLock<StandardGlobalInterfaceTable>::createInstance(IID_IGlobalInterfaceTable, made.putVoid());
    return made;
  }();
  if (!table) return E_OUTOFMEMORY;
  return table->QueryInterface(iid, out);
}

class GlobalInterfaceTableFactory : public ComObjectRoot, public IClassFactory {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<GlobalInterfaceTableFactory, IClassFactory>()};
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The table is shared by its clients, so it cannot become part of one outer object.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return processTable(iid, out);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

HRESULT getGlobalInterfaceTableClassObject(REFIID iid, void** out) noexcept {
  return ComObjectNoLock<GlobalInterfaceTableFactory>::createInstance(iid, out);
}
