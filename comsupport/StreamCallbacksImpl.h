#pragma once
// StreamCallbacksImpl<Owner>: the listener an object registers on a stream storage. It
// holds a plain pointer to its owner, so that owner and listener form no reference
// cycle; the owner detaches it before it goes, and a detached listener does nothing.
// Notifications go to the owner's dataCommitted and dataSizeChanged.

#include <array>

#include "comsupport/StreamData.h"
#include "platform/com/ComObject.h"

template <class Owner>
class StreamCallbacksImpl : public ComObjectRoot, public IStreamDataCallbacks {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<StreamCallbacksImpl, IStreamDataCallbacks>()}; }

  // E_OUTOFMEMORY when it cannot be made.
  static HRESULT create(Owner* owner, ComPtr<ComObject<StreamCallbacksImpl>>& out) noexcept {
    return ComObject<StreamCallbacksImpl>::create(out, owner);
  }

  void detach() noexcept { owner_ = nullptr; }

  void onCommit(IStreamData* source) override {
    if (owner_ != nullptr) owner_->dataCommitted(source);
  }
  void onSizeChanged(IStreamData* source) override {
    if (owner_ != nullptr) owner_->dataSizeChanged(source);
  }

 protected:
  explicit StreamCallbacksImpl(Owner* owner) noexcept : owner_(owner) {}

 private:
  Owner* owner_;
};
