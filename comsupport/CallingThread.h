#pragma once
// One thread of the out-of-thread caller's pool: it initialises COM on itself, then
// runs the calls handed to it one at a time until it is shut down.

#include <atomic>

#include "comsupport/Callee.h"
#include "platform/hresults.h"
#include "platform/kernel/Handle.h"
#include "platform/threads/Thread.h"

class CallingThreadPool;

class CallingThread : public Thread {
 public:
  // Runs first on the new thread; a failure is kept as the thread's result and the
  // thread ends without serving calls. Success is balanced by one CoUninitialize.
  using Startup = HRESULT (*)();

  // CoInitializeEx apartment-threaded, or multithreaded when the thread is already in
  // the other mode.
  static HRESULT enterApartment() noexcept;

  // Starts the thread and returns once it has started up: result() is then final
  // for a thread that could not start (its failure) and S_OK for one that serves calls.
  explicit CallingThread(Startup startup = &CallingThread::enterApartment);
  ~CallingThread() override;

  // Runs the callee on this thread and returns its result, waiting without time limit.
  // E_INVALIDARG for a null callee, HRESULT_FROM_WIN32(ERROR_BUSY) while another call
  // is pending; a thread that does not serve calls answers its start-up failure.
  HRESULT call(ICallee* callee);

  // The start-up failure, else the result of the latest call.
  HRESULT result() const noexcept { return result_; }

 protected:
  void execute() override;

 private:
  friend class CallingThreadPool;

  HRESULT invokePending() noexcept;

  Startup startup_;
  // The pool's mark; read and written only under the pool lock.
  bool idle_ = true;
  std::atomic<ICallee*> pending_{nullptr};
  UniqueHandle request_;
  UniqueHandle done_;
  // Handed over through the request and done events, which order the writes.
  HRESULT result_ = S_OK;
  std::atomic<bool> serving_{false};
};
