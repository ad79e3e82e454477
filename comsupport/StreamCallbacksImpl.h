#pragma once
// StreamCallbacksImpl<Owner>: the listener an object registers on a stream storage. It
// holds a plain pointer to its owner, so that owner and listener form no reference
// cycle; the owner detaches it before it goes, and a detached listener does nothing.
// Notifications go to the owner's dataCommitted (whose HRESULT the commit answers) and
// dataSizeChanged.

#include <new>

#include "comsupport/IUnknownImpl.h"
#include "comsupport/StreamData.h"

template <class Owner>
class StreamCallbacksImpl : public IUnknownImpl<IStreamDataCallbacks> {
 public:
  // E_OUTOFMEMORY when it cannot be made.
  static HRESULT create(Owner* owner, ComPtr<StreamCallbacksImpl>& out) noexcept {
    out = ComPtr<StreamCallbacksImpl>::attach(new (std::nothrow) StreamCallbacksImpl(owner));
    return out ? S_OK : E_OUTOFMEMORY;
  }

  void detach() noexcept { owner_ = nullptr; }

  HRESULT onCommit(IStreamData* source) override { return owner_ != nullptr ? owner_->dataCommitted(source) : S_OK; }
  void onSizeChanged(IStreamData* source) override {
    if (owner_ != nullptr) owner_->dataSizeChanged(source);
  }

 protected:
  explicit StreamCallbacksImpl(Owner* owner) noexcept : owner_(owner) {}

 private:
  Owner* owner_;
};
