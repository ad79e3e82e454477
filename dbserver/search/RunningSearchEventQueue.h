#pragma once
// The event queue of a running search: the events that its sink and its callers hand to
// the search event thread, first in first out, one semaphore signal for each. Nothing is
// merged or reordered. A stopped queue still gives every queued event before it answers
// the stop event; a closed one (its thread has left its loop) takes no more events.

#include <cstdint>
#include <deque>

#include "common/Guid.h"
#include "common/Lock.h"
#include "platform/kernel/Handle.h"
#include "platform/wintypes.h"

namespace searchEvent {
inline constexpr std::uint32_t criteriaUpdate = 0;
inline constexpr std::uint32_t folderChange = 1;
inline constexpr std::uint32_t messageChange = 2;
inline constexpr std::uint32_t messageArrival = 3;
inline constexpr std::uint32_t wakeUp = 4;
inline constexpr std::uint32_t stop = 5;
}  // namespace searchEvent

struct SearchEvent {
  std::uint32_t type = searchEvent::wakeUp;
  Guid objectId;
};

class RunningSearchEventQueue {
 public:
  // Raises "Cannot create RunningSearchEventQueue::semaphore" when no semaphore is made.
  RunningSearchEventQueue();

  // Appends the event and signals once; false, doing nothing, once the queue is closed.
  bool addEvent(std::uint32_t type, const Guid& objectId);
  // Waits up to the time-out (INFINITE allowed): the wake-up event on a time-out, the
  // first queued event, else the stop event once stop was called. A failed wait raises
  // "WaitForSingleObject failed", a signal without an event E_FAIL.
  SearchEvent releaseEvent(DWORD timeoutMs);
  // Asks for the stop event after the events queued so far.
  void stop();
  // Refuses later events and drops the queued ones; answers how many of those were
  // criteria updates, whose callers still wait.
  std::size_t close();

 private:
  CLock lock_;
  std::deque<SearchEvent> events_;  // guarded by lock_
  bool stopped_ = false;            // guarded by lock_
  bool closed_ = false;             // guarded by lock_
  UniqueHandle semaphore_;
};
