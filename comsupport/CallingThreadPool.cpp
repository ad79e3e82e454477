/*
 * Runs each call on an idle thread and starts another when none is idle, so the pool grows with
 * the number of simultaneous calls. The lock covers choosing and marking a thread, not the call
 * itself.
 */
#include "comsupport/CallingThreadPool.h"

#include "common/ErrorLocation.h"
#include "common/HResultException.h"

HRESULT CallingThreadPool::call(ICallee* callee) {
  Threads::iterator position;
  try {
    position = acquireThread();
  } catch (const HResultException& error) {
    return error.getHResult();
  }
  // Gives the thread back on every way out. The position is held without the lock, so threads_
  // must keep iterators valid while other calls add threads.
  struct Release {
    CallingThreadPool& pool;
    Threads::iterator position;
    ~Release() { pool.releaseThread(position); }
  } release{*this, position};
  return (*position)->call(callee);
}

CallingThreadPool::Threads::iterator CallingThreadPool::acquireThread() {
  const std::lock_guard guard(lock_);
  for (auto position = threads_.begin(); position != threads_.end(); ++position) {
    if ((*position)->idle_) {
      (*position)->idle_ = false;
      return position;
    }
  }
  // The constructor returns only once the new thread has reported its start-up.
  auto thread = std::make_unique<CallingThread>(startup_);
  // A thread that failed to start is destroyed here and never enters the pool.
  if (thread->result() != S_OK) {
    ErrorLocation{"OutOfThreadCaller/CallingThreadPool.cpp", 40, "CallingThreadPool::acquireThread"}.raise(
        thread->result(), L"Can't create new thread for outofthread calls");
  }
  threads_.push_front(std::move(thread));
  threads_.front()->idle_ = false;
  return threads_.begin();
}

void CallingThreadPool::releaseThread(Threads::iterator position) noexcept {
  const std::lock_guard guard(lock_);
  (*position)->idle_ = true;
}

std::size_t CallingThreadPool::size() const {
  const std::lock_guard guard(lock_);
  return threads_.size();
}
