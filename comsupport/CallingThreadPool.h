#pragma once
// The calling threads of the out-of-thread caller: one per concurrent call, made on
// demand, taken front first when idle, kept until the pool is destroyed.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "comsupport/CallingThread.h"

class CallingThreadPool {
 public:
  using Threads = std::list<std::unique_ptr<CallingThread>>;

  explicit CallingThreadPool(CallingThread::Startup startup = &CallingThread::enterApartment) noexcept
      : startup_(startup) {}
  CallingThreadPool(const CallingThreadPool&) = delete;
  CallingThreadPool& operator=(const CallingThreadPool&) = delete;

  // Runs the callee on an idle thread (a new one when none is idle) and returns its
  // result; a thread that cannot be made gives its failure. std::bad_alloc passes.
  HRESULT call(ICallee* callee);

  // The position of a thread now marked busy: the first idle one, else a new one put
  // at the front. Raises HResultException when a new thread fails to start.
  Threads::iterator acquireThread();
  // Marks the thread idle again.
  void releaseThread(Threads::iterator position) noexcept;

  // How many threads the pool holds.
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  Threads threads_;
  const CallingThread::Startup startup_;
};
