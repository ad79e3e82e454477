#pragma once
// The reference count and interface tables of ProfileMaker's COM objects. The class
// that derives from it forwards its IUnknown methods to the ones here.
// QueryInterface: a null out pointer gives E_INVALIDARG; the own table is searched
// first (a hit adds a reference), then the delegated table, whose object answers.
// Release calls the start hook, then the after-release hook when the count is not 0,
// and destroys the object at 0 when mayBeDestroyed holds.

#include <atomic>
#include <cstring>
#include <map>

#include "platform/com/Unknown.h"
#include "platform/hresults.h"

namespace profileMaker::Utilities {

template <class T, class Identity>
class UnknownImpl {
 public:
  virtual ~UnknownImpl() = default;
  UnknownImpl(const UnknownImpl&) = delete;
  UnknownImpl& operator=(const UnknownImpl&) = delete;

 protected:
  UnknownImpl() = default;

  virtual bool mayBeDestroyed() { return true; }
  virtual void onReleaseStart() {}
  virtual void onReleased() {}

  void addOwnInterface(REFIID iid, void* face) { own_[iid] = face; }

  HRESULT internalQueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_INVALIDARG;
    if (const auto hit = own_.find(iid); hit != own_.end()) {
      *out = hit->second;
      internalAddRef();
      return S_OK;
    }
    if (const auto hit = delegated_.find(iid); hit != delegated_.end() && hit->second != nullptr)
      return hit->second->QueryInterface(iid, out);
    return E_NOINTERFACE;
  }
  ULONG internalAddRef() { return ++count_; }
  ULONG internalRelease() {
    onReleaseStart();
    const ULONG count = --count_;
    if (count != 0) {
      onReleased();
    } else if (mayBeDestroyed()) {
      delete static_cast<T*>(this);  // the whole object, from its most derived class
    }
    return count;
  }

 private:
  struct BytewiseLess {
    bool operator()(const IID& a, const IID& b) const noexcept { return std::memcmp(&a, &b, sizeof(IID)) < 0; }
  };

  std::atomic<ULONG> count_{1};
  std::map<IID, void*, BytewiseLess> own_;            // written only while the object is made
  std::map<IID, IUnknown*, BytewiseLess> delegated_;  // written only while the object is made
};

}  // namespace profileMaker::Utilities
