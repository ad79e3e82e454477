/*
 * Gives each thread that asks for messages a queue of its own, which other threads find by thread
 * id in a process-wide table. Posting looks the queue up, appends under the queue's mutex and
 * wakes the waiter; taking scans the calling thread's own queue in order of arrival. The table's
 * mutex is released before a queue's mutex is taken, so the two are never held together. Shared
 * ownership keeps a queue alive for a poster that found it just before its thread ended.
 */
#include "platform/com/ThreadMessages.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/kernel/ThreadId.h"
#include "platform/kernel/Time.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<MSG> messages;  // guarded by mutex
};

class QueueTable {
 public:
  static QueueTable& instance() {
    // Never destroyed: threads may end while the process exits.
    static QueueTable* const table = new QueueTable;
    return *table;
  }

  std::shared_ptr<Queue> find(DWORD threadId) {
    const std::lock_guard guard(mutex_);
    const auto found = queues_.find(threadId);
    return found != queues_.end() ? found->second : nullptr;
  }
  void add(DWORD threadId, std::shared_ptr<Queue> queue) {
    const std::lock_guard guard(mutex_);
    queues_[threadId] = std::move(queue);
  }
  void remove(DWORD threadId) {
    const std::lock_guard guard(mutex_);
    queues_.erase(threadId);
  }

 private:
  std::mutex mutex_;
  std::map<DWORD, std::shared_ptr<Queue>> queues_;  // guarded by mutex_
};

// The calling thread's queue, made on first use and withdrawn when the thread ends.
class OwnQueue {
 public:
  // The id is kept because the destructor must erase the same key that was added here.
  OwnQueue() : threadId_(GetCurrentThreadId()), queue_(std::make_shared<Queue>()) {
    QueueTable::instance().add(threadId_, queue_);
  }
  ~OwnQueue() { QueueTable::instance().remove(threadId_); }
  OwnQueue(const OwnQueue&) = delete;
  OwnQueue& operator=(const OwnQueue&) = delete;

  Queue& queue() noexcept { return *queue_; }

 private:
  const DWORD threadId_;
  const std::shared_ptr<Queue> queue_;
};

// The first call on a thread builds and registers its queue; later calls on that thread return the
// same one.
Queue& ownQueue() {
  thread_local OwnQueue own;
  return own.queue();
}

// Both bounds are inclusive: 0x400 to 0x4FF takes 0x401 but not 0x500. WM_QUIT gets no exception,
// so a range without it leaves it waiting in the queue.
bool matches(const MSG& msg, UINT first, UINT last) {
  return (first == 0 && last == 0) || (msg.message >= first && msg.message <= last);
}

// Takes (or, without remove, copies) the first matching message; false when none waits.
bool take(Queue& queue, MSG& out, UINT first, UINT last, bool remove) {
  for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
    if (!matches(*it, first, last)) continue;
    out = *it;
    // Erasing invalidates the iterator, which is harmless only because the function returns at
    // once.
    if (remove) queue.messages.erase(it);
    return true;
  }
  return false;
}

}  // namespace

BOOL PostThreadMessageW(DWORD threadId, UINT message, std::uintptr_t wParam, std::intptr_t lParam) noexcept {
  try {
    const std::shared_ptr<Queue> queue = QueueTable::instance().find(threadId);
    if (!queue) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    {
      const std::lock_guard guard(queue->mutex);
      queue->messages.push_back(MSG{nullptr, message, wParam, lParam, GetTickCount(), {0, 0}});
    }
    // The queue's mutex is already released here, so the woken thread need not wait for this one.
    queue->posted.notify_all();
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL GetMessageW(MSG* msg, HWND__* window, UINT first, UINT last) noexcept {
  if (msg == nullptr || window != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  Queue& queue = ownQueue();
  std::unique_lock lock(queue.mutex);
  // The predicate itself takes the message while the lock is held. A message outside the range
  // wakes the thread too, but nothing is taken and the wait goes on.
  queue.posted.wait(lock, [&] { return take(queue, *msg, first, last, true); });
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(MSG* msg, HWND__* window, UINT first, UINT last, UINT remove) noexcept {
  if (msg == nullptr || window != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Queue& queue = ownQueue();
  const std::lock_guard guard(queue.mutex);
  return take(queue, *msg, first, last, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

void ensureThreadMessageQueue() noexcept { ownQueue(); }

int runMessageLoop() noexcept {
  MSG msg{};
  // The comparison with zero ends the loop on -1 as well, which a plain truth test would treat as
  // one more message.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
  }
  return static_cast<int>(msg.wParam);
}
