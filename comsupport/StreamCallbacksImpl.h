#pragma once
// StreamCallbacksImpl<Owner>: the listener an object registers on a stream storage. It
// holds a plain pointer to its owner, so that owner and listener form no reference
// cycle; the owner detaches it before it goes, and a detached listener does nothing.
// Notifications go to the owner's dataCommitted (whose HRESULT the commit answers) and
// dataSizeChanged.
//
// A storage tells its listeners of a commit with its own lock left (so that a listener's
// write-back and a thread that commits while holding the write-back's locks cannot wait
// for each other), so a notification may run while another thread releases the owner.
// detach therefore waits until every notification that reached the owner has returned;
// notifications of several threads still run side by side. The owners keep the wait
// short and free of lock cycles: a DataStream's hooks take no lock, and an adaptive
// storage is notified only by a commit of a caller that holds a reference to it. An owner
// must not release itself from inside its own notification (the detach would wait for
// that very call).

#include <condition_variable>
#include <mutex>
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

  // Cuts the listener off its owner; returns once no notification is inside the owner.
  void detach() noexcept {
    std::unique_lock lock(mutex_);
    owner_ = nullptr;
    idle_.wait(lock, [this] { return running_ == 0; });
  }

  HRESULT onCommit(IStreamData* source) override {
    Owner* const owner = enter();
    if (owner == nullptr) return S_OK;
    const Leaving leaving{*this};
    return owner->dataCommitted(source);
  }
  void onSizeChanged(IStreamData* source) override {
    Owner* const owner = enter();
    if (owner == nullptr) return;
    const Leaving leaving{*this};
    owner->dataSizeChanged(source);
  }

 protected:
  explicit StreamCallbacksImpl(Owner* owner) noexcept : owner_(owner) {}

 private:
  // Counts a notification in; null (and nothing counted) once detached.
  Owner* enter() {
    const std::lock_guard lock(mutex_);
    if (owner_ != nullptr) ++running_;
    return owner_;
  }
  // Counts it out again, also when the owner's hook raises.
  struct Leaving {
    StreamCallbacksImpl& listener;
    ~Leaving() {
      const std::lock_guard lock(listener.mutex_);
      if (--listener.running_ == 0) listener.idle_.notify_all();
    }
  };

  std::mutex mutex_;
  std::condition_variable idle_;
  Owner* owner_;               // guarded by mutex_
  unsigned long running_ = 0;  // notifications inside the owner; guarded by mutex_
};
