/*
 * Holds one lock through the forwarded call too, so a detach from another thread waits until a
 * running notification has left the search.
 */
#include "dbserver/search/RunningSearchSink.h"

#include "dbserver/search/RunningSearch.h"

void RunningSearchSink::attach(RunningSearch* search) noexcept {
  CLockGuard guard(lock_);
  search_ = search;
}

void RunningSearchSink::detach() noexcept {
  CLockGuard guard(lock_);
  search_ = nullptr;
}

HRESULT RunningSearchSink::OnNotify(_NOTIFICATION_ARRAY* notifications) {
  CLockGuard guard(lock_);
  return search_ != nullptr ? search_->onNotify(notifications) : S_OK;
}
