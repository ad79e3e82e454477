#pragma once
// The listener registry that every stream storage embeds: cookie -> listener, one
// reference held on each, told in the order of registration. While suspended,
// notifications are dropped (not queued). The owner guards it with its lock.

#include <map>

#include "common/Lock.h"

#include "comsupport/StreamData.h"
#include "platform/com/ComPtr.h"

class StreamDataCallbackManager {
 public:
  // Adds a listener and writes its cookie. A null listener raises E_INVALIDARG, a null
  // cookie pointer E_POINTER.
  void registerCallback(IStreamDataCallbacks* listener, LONG* cookie);
  // False when no listener has that cookie.
  bool unregisterCallback(LONG cookie);

  void suspend() noexcept { ++suspensions_; }
  // Undoes one suspend; does nothing when none is in force.
  void resume() noexcept;
  bool suspended() const noexcept { return suspensions_ != 0; }

  // Tell every listener, in cookie order, unless suspended. A listener's exception
  // stops the delivery and leaves to the caller. Listeners may register and unregister
  // while they are told: one removed before its turn is skipped. A commit goes to every
  // listener and answers the first failure a listener returned (S_OK when none did).
  // The registry is read under `lock` (the owner's lock, which guards it), and each
  // listener is told with that lock left: a listener writes the content elsewhere under
  // locks of its own, and a thread holding such a lock may be committing this storage.
  HRESULT notifyCommit(IStreamData* source, const CLock& lock);
  void notifySizeChanged(IStreamData* source);

 private:
  template <class Call>
  void deliver(Call call);

  LONG nextCookie_ = 1;
  std::map<LONG, ComPtr<IStreamDataCallbacks>> listeners_;
  ULONG suspensions_ = 0;
};
