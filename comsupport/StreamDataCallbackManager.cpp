/*
 * Keeps the listeners of one storage in a map ordered by cookie and calls them in that order. Both
 * deliveries look up the first cookie above the last one told, so the map may change between two
 * calls. A size notice stops at a listener's exception, while a commit carries on past a returned
 * failure and answers the first one.
 */
#include "comsupport/StreamDataCallbackManager.h"

#include "common/ErrorLocation.h"
#include "platform/hresults.h"

void StreamDataCallbackManager::registerCallback(IStreamDataCallbacks* listener, LONG* cookie) {
  if (listener == nullptr) VESK_HERE("StreamDataCallbackManager::registerCallback").raise(E_INVALIDARG);
  if (cookie == nullptr) VESK_HERE("StreamDataCallbackManager::registerCallback").raise(E_POINTER);
  listeners_.emplace(nextCookie_, ComPtr<IStreamDataCallbacks>(listener));
  *cookie = nextCookie_++;
}

bool StreamDataCallbackManager::unregisterCallback(LONG cookie) { return listeners_.erase(cookie) != 0; }

void StreamDataCallbackManager::resume() noexcept {
  if (suspensions_ != 0) --suspensions_;
}

template <class Call>
void StreamDataCallbackManager::deliver(Call call) {
  if (suspended()) return;
  // Walks by cookie rather than by iterator, so that a listener may change the map.
  for (auto entry = listeners_.begin(); entry != listeners_.end();) {
    const LONG cookie = entry->first;
    const ComPtr<IStreamDataCallbacks> listener = entry->second;
    call(*listener);
    entry = listeners_.upper_bound(cookie);
  }
}

HRESULT StreamDataCallbackManager::notifyCommit(IStreamData* source, const CLock& lock) {
  {
    const CLockGuard guard(lock);
    if (suspended()) return S_OK;
  }
  HRESULT first = S_OK;
  for (LONG cookie = 0;;) {
    // The copied reference keeps the listener alive once the lock is left, even if it is
    // unregistered meanwhile. Cookies start at 1, so the search from 0 finds the first listener.
    ComPtr<IStreamDataCallbacks> listener;
    {
      const CLockGuard guard(lock);
      const auto next = listeners_.upper_bound(cookie);
      if (next == listeners_.end()) break;
      cookie = next->first;
      listener = next->second;
    }
    const HRESULT hr = listener->onCommit(source);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

void StreamDataCallbackManager::notifySizeChanged(IStreamData* source) {
  deliver([source](IStreamDataCallbacks& listener) { listener.onSizeChanged(source); });
}
