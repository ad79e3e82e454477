/*
 * Passes events between threads by pairing a lock-guarded deque with a counting semaphore.
 * addEvent and stop each release one count while holding the lock; releaseEvent takes a count
 * before it locks, so a waiting reader does not keep writers out. Stopping shows only when a count
 * is taken and the deque is empty. close belongs after the last releaseEvent, as it drops events
 * but leaves their counts.
 */
#include "dbserver/search/RunningSearchEventQueue.h"

#include "common/ErrorLocation.h"
#include "platform/hresults.h"
#include "platform/kernel/Semaphore.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"

namespace {

HRESULT lastErrorOrFail() {
  const DWORD error = GetLastError();
  // HRESULT_FROM_WIN32(0) would be S_OK, a success code, so a missing error becomes E_FAIL.
  return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace

RunningSearchEventQueue::RunningSearchEventQueue() : semaphore_(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr)) {
  if (!semaphore_) {
    VESK_HERE("RunningSearchEventQueue::RunningSearchEventQueue")
        .raise(lastErrorOrFail(), L"Cannot create RunningSearchEventQueue::semaphore");
  }
}

bool RunningSearchEventQueue::addEvent(std::uint32_t type, const Guid& objectId) {
  CLockGuard guard(lock_);
  if (closed_) return false;
  events_.push_back({type, objectId});
  ReleaseSemaphore(semaphore_.get(), 1, nullptr);
  return true;
}

SearchEvent RunningSearchEventQueue::releaseEvent(DWORD timeoutMs) {
  constexpr const char* function = "RunningSearchEventQueue::releaseEvent";
  const DWORD wait = WaitForSingleObject(semaphore_.get(), timeoutMs);
  if (wait == WAIT_TIMEOUT) return {searchEvent::wakeUp, Guid()};
  if (wait != WAIT_OBJECT_0) VESK_HERE(function).raise(HRESULT_FROM_WIN32(wait), L"WaitForSingleObject failed");
  CLockGuard guard(lock_);
  if (!events_.empty()) {
    const SearchEvent event = events_.front();
    events_.pop_front();
    return event;
  }
  // With event, stop, event there are three counts: two takes return the events, the third finds
  // the deque empty.
  if (stopped_) return {searchEvent::stop, Guid()};
  VESK_HERE(function).raise(E_FAIL, L"Search event queue is empty although semaphore is signaled");
}

void RunningSearchEventQueue::stop() {
  CLockGuard guard(lock_);
  stopped_ = true;
  ReleaseSemaphore(semaphore_.get(), 1, nullptr);
}

std::size_t RunningSearchEventQueue::close() {
  CLockGuard guard(lock_);
  closed_ = true;
  std::size_t updates = 0;
  for (const SearchEvent& event : events_) {
    if (event.type == searchEvent::criteriaUpdate) ++updates;
  }
  events_.clear();
  return updates;
}
