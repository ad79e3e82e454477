#pragma once
// The reference counting and QueryInterface of the storage engine's COM objects (and of
// the lock bytes built on them): an object answers IUnknown, its primary interface and
// the listed bases of that interface, and deletes itself at its last Release.

#include <atomic>
#include <new>
#include <utility>

#include "platform/com/Unknown.h"
#include "platform/hresults.h"
#include "platform/storage/ComRef.h"

namespace compoundFile {

template <class Primary, class... Bases>
class ComObject : public Primary {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    Primary* self = this;
    void* found = nullptr;
    if (riid == IID_IUnknown || riid == Primary::iid()) {
      found = self;
    } else {
      (match<Bases>(riid, self, found), ...);
    }
    *ppvObject = found;
    if (found == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  template <class Base>
  static void match(REFIID riid, Primary* self, void*& found) noexcept {
    if (found == nullptr && riid == Base::iid()) found = static_cast<Base*>(self);
  }

  std::atomic<ULONG> refs_{1};
};

// A new object holding its creation reference; bad_alloc and constructor failures propagate.
template <class Object, class... Args>
ComRef<Object> makeObject(Args&&... args) {
  return ComRef<Object>::adopt(new Object(std::forward<Args>(args)...));
}

}  // namespace compoundFile
