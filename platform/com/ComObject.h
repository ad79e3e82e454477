#pragma once
// The object layer of the server's COM classes.
//
// A class derives from ComObjectRoot and from the interfaces it implements, and lists
// what QueryInterface answers in a static constexpr interfaceMap():
//
//   class CThing : public ComObjectRoot, public IThing {
//    public:
//     static constexpr auto interfaceMap() {
//       return std::array{comInterface<CThing, IThing>(),
//                         comClassIdentity<CThing, IThing>(IID_CThing),
//                         comAggregate<CThing>(IID_IMarshal, &CThing::marshaler_)};
//     }
//     HRESULT FinalConstruct();  // optional: runs once the object is whole
//     void FinalRelease();       // optional: runs first when the object is destroyed
//    private:
//     ComPtr<IUnknown> marshaler_;
//   };
//
// The class itself stays abstract; it is made as ComObject<CThing> (its own identity and
// count, holding a module lock), ComObjectNoLock<CThing> (the same without the module
// lock, for class objects) or ComAggObject<CThing> (aggregated into an outer object:
// its interfaces count on the outer object, its inner IUnknown counts its lifetime).
//
// QueryInterface: a null out pointer gives E_POINTER; IID_IUnknown answers the first
// entry, which must be an interface of the object; then the entries are tried in map
// order: an interface entry answers its face; an aggregate entry asks its inner object
// and goes on when the inner object is missing or refuses; nothing found gives
// E_NOINTERFACE with a null out pointer.
//
// Creation: the constructor runs (any exception becomes E_OUTOFMEMORY), then
// FinalConstruct with one protecting reference held; a failure (or an exception:
// std::bad_alloc as E_OUTOFMEMORY, anything else as E_FAIL) destroys the object and is
// returned. FinalRelease runs when the object is destroyed, also after a failed
// FinalConstruct, so it must cope with a partly made object. During FinalRelease the
// count is pinned, so that references taken and dropped there cannot delete the
// object a second time.

#include <array>
#include <atomic>
#include <new>
#include <utility>

#include "platform/com/Aggregation.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/ComModule.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"

enum class ComAggregation { Allowed, Refused, Required };

enum class ComEntryKind { Interface, ClassIdentity, Aggregate };

template <class T>
struct ComInterfaceEntry {
  const IID* iid;
  ComEntryKind kind;
  void* (*face)(T&);           // own entry: the pointer handed out
  IUnknown* (*unknown)(T&);    // own entry: an IUnknown of the object
  ComPtr<IUnknown> T::*inner;  // aggregate entry: the inner object's IUnknown
};

// An interface the object implements, answered for `iid` (by default the interface's own).
template <class T, class I>
constexpr ComInterfaceEntry<T> comInterface(const IID& iid = iidOf<I>()) {
  return {&iid, ComEntryKind::Interface, [](T& self) -> void* { return static_cast<I*>(&self); },
          [](T& self) -> IUnknown* { return static_cast<I*>(&self); }, nullptr};
}

// The object itself (a T*) for a class identity, counted through its interface Via.
template <class T, class Via>
constexpr ComInterfaceEntry<T> comClassIdentity(const IID& iid) {
  return {&iid, ComEntryKind::ClassIdentity, [](T& self) -> void* { return &self; },
          [](T& self) -> IUnknown* { return static_cast<Via*>(&self); }, nullptr};
}

// An interface supplied by an aggregated inner object held in a member of the class.
template <class T>
constexpr ComInterfaceEntry<T> comAggregate(const IID& iid, ComPtr<IUnknown> T::*inner) {
  return {&iid, ComEntryKind::Aggregate, nullptr, nullptr, inner};
}

namespace comObjectDetail {

template <class, bool>
class StandaloneObject;

// Pins a count while an object is being destroyed.
inline constexpr ULONG kDestroyingCount = 0x40000000;

enum class Found { None, Own, Inner };

template <class T>
Found find(T& self, REFIID iid, void** out) {
  static constexpr auto map = T::interfaceMap();
  static_assert(map.size() > 0 && map[0].kind == ComEntryKind::Interface,
                "the first entry must be an interface of the object");
  if (iid == IID_IUnknown) {
    *out = map[0].unknown(self);
    return Found::Own;
  }
  for (const auto& entry : map) {
    if (*entry.iid != iid) continue;
    if (entry.kind != ComEntryKind::Aggregate) {
      *out = entry.face(self);
      return Found::Own;
    }
    const ComPtr<IUnknown>& inner = self.*entry.inner;
    if (inner && SUCCEEDED(inner->QueryInterface(iid, out))) return Found::Inner;
  }
  *out = nullptr;
  return Found::None;
}

template <class T>
IUnknown* identityOf(T& self) {
  static constexpr auto map = T::interfaceMap();
  return map[0].unknown(self);
}

template <class T>
HRESULT runFinalConstruct(T& object) noexcept {
  try {
    return object.FinalConstruct();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace comObjectDetail

template <class T>
class ComContainedObject;
template <class T>
class ComAggObject;

class ComObjectRoot {
 public:
  static constexpr ComAggregation aggregation = ComAggregation::Allowed;

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}

  // The IUnknown of the whole object: its own identity, or the outer object's when it
  // is aggregated. Set before FinalConstruct runs.
  IUnknown* controllingUnknown() const noexcept { return controlling_; }

  ComObjectRoot(const ComObjectRoot&) = delete;
  ComObjectRoot& operator=(const ComObjectRoot&) = delete;

 protected:
  ComObjectRoot() = default;
  ~ComObjectRoot() = default;

 private:
  template <class, bool>
  friend class comObjectDetail::StandaloneObject;
  template <class>
  friend class ComContainedObject;

  IUnknown* controlling_ = nullptr;
};

namespace comObjectDetail {

template <class T, bool HoldsModuleLock>
class StandaloneObject final : public T {
 public:
  template <class... Args>
  explicit StandaloneObject(Args&&... args) : T(std::forward<Args>(args)...) {
    if constexpr (HoldsModuleLock) ComModule::lock();
    this->controlling_ = identityOf<T>(*this);
  }
  ~StandaloneObject() {
    count_ = kDestroyingCount;
    this->FinalRelease();
    if constexpr (HoldsModuleLock) ComModule::unlock();
  }

  // The object's identity (its IUnknown).
  IUnknown* identity() noexcept { return identityOf<T>(*this); }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    const Found found = find<T>(*this, iid, out);
    if (found == Found::None) return E_NOINTERFACE;
    if (found == Found::Own) AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++count_; }
  ULONG Release() override {
    const ULONG count = --count_;
    if (count == 0) delete this;
    return count;
  }

  // Makes an object whose one reference `out` holds.
  template <class... Args>
  static HRESULT create(ComPtr<StandaloneObject>& out, Args&&... args) noexcept {
    out.reset();
    StandaloneObject* object = construct(std::forward<Args>(args)...);
    if (object == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = runFinalConstruct<T>(*object);
    if (FAILED(hr)) {
      object->Release();
      return hr;
    }
    // The protecting reference becomes the caller's: no release that could be the last.
    out = ComPtr<StandaloneObject>::attach(object);
    return hr;
  }

  // Makes an object and asks it for `iid`; `out` then holds its only reference.
  template <class... Args>
  static HRESULT createInstance(REFIID iid, void** out, Args&&... args) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    StandaloneObject* object = construct(std::forward<Args>(args)...);
    if (object == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = runFinalConstruct<T>(*object);
    if (SUCCEEDED(hr)) hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }

 private:
  // A new object with one protecting reference, null when it cannot be made.
  template <class... Args>
  static StandaloneObject* construct(Args&&... args) noexcept {
    StandaloneObject* object = nullptr;
    try {
      object = new StandaloneObject(std::forward<Args>(args)...);
    } catch (...) {
      return nullptr;
    }
    object->count_ = 1;
    return object;
  }

  std::atomic<ULONG> count_{0};
};

}  // namespace comObjectDetail

template <class T>
using ComObject = comObjectDetail::StandaloneObject<T, true>;
template <class T>
using ComObjectNoLock = comObjectDetail::StandaloneObject<T, false>;

// The class as part of an aggregate: every IUnknown method goes to the outer object.
template <class T>
class ComContainedObject final : public T {
 public:
  template <class... Args>
  explicit ComContainedObject(IUnknown* outer, Args&&... args) : T(std::forward<Args>(args)...) {
    this->controlling_ = outer;
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return this->controllingUnknown()->QueryInterface(iid, out);
  }
  ULONG AddRef() override { return this->controllingUnknown()->AddRef(); }
  ULONG Release() override { return this->controllingUnknown()->Release(); }
};

// An object aggregated into an outer object. The outer object holds the inner IUnknown
// (one reference) and enters it for the interfaces the inner object supplies.
template <class T>
class ComAggObject final : public INondelegatingUnknown {
 public:
  template <class... Args>
  explicit ComAggObject(IUnknown* outer, Args&&... args) : contained_(outer, std::forward<Args>(args)...) {
    ComModule::lock();
  }
  ~ComAggObject() {
    count_ = comObjectDetail::kDestroyingCount;
    contained_.FinalRelease();
    ComModule::unlock();
  }

  // Makes an object aggregated into `outer` and gives its inner IUnknown in `inner`.
  // E_INVALIDARG without an outer object.
  template <class... Args>
  static HRESULT create(IUnknown* outer, ComPtr<IUnknown>& inner, Args&&... args) noexcept {
    inner.reset();
    if (outer == nullptr) return E_INVALIDARG;
    ComAggObject* object = nullptr;
    try {
      object = new ComAggObject(outer, std::forward<Args>(args)...);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    object->count_ = 1;
    const HRESULT hr = comObjectDetail::runFinalConstruct<T>(object->contained_);
    if (SUCCEEDED(hr)) {
      inner = ComPtr<IUnknown>::attach(object->innerUnknown());
    } else {
      object->Release();
    }
    return hr;
  }

  // The aggregated object, for its owner.
  T& object() noexcept { return contained_; }

 private:
  HRESULT nondelegatingQueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown) {
      nondelegatingAddRef();
      *out = innerUnknown();
      return S_OK;
    }
    const auto found = comObjectDetail::find<T>(contained_, iid, out);
    if (found == comObjectDetail::Found::None) return E_NOINTERFACE;
    if (found == comObjectDetail::Found::Own) contained_.AddRef();
    return S_OK;
  }
  ULONG nondelegatingAddRef() override { return ++count_; }
  ULONG nondelegatingRelease() override {
    const ULONG count = --count_;
    if (count == 0) delete this;
    return count;
  }

  std::atomic<ULONG> count_{0};
  ComContainedObject<T> contained_;
};

// The class object of T for CoRegisterClassObject: every CreateInstance makes a new
// object. An outer object is refused with CLASS_E_NOAGGREGATION when T refuses
// aggregation or the asked interface is not IUnknown; a T that can only be aggregated
// refuses a creation without an outer object with E_FAIL. LockServer counts on the
// module lock. The class object itself holds no module lock.
template <class T>
class ComClassFactory : public ComObjectRoot, public IClassFactory {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<ComClassFactory, IClassFactory>()}; }

  static HRESULT create(ComPtr<IClassFactory>& out) noexcept {
    return ComObjectNoLock<ComClassFactory>::createInstance(IID_IClassFactory, out.putVoid());
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) {
      if (T::aggregation == ComAggregation::Refused || iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
      ComPtr<IUnknown> inner;
      const HRESULT hr = ComAggObject<T>::create(outer, inner);
      *out = inner.detach();
      return hr;
    }
    if (T::aggregation == ComAggregation::Required) return E_FAIL;
    return ComObject<T>::createInstance(iid, out);
  }

  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      ComModule::lock();
    } else {
      ComModule::unlock();
    }
    return S_OK;
  }
};
