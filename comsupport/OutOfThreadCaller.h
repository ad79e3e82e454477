#pragma once
// The process-wide executor behind every public COM method of the backend: it runs a
// bound call on a pooled calling thread (a thread of the system's own) and blocks
// until it has run. The caller lives while somebody holds it; a new one, with an
// empty pool, is made when the last holder has let go.

#include <functional>
#include <memory>

#include "comsupport/CallingThreadPool.h"

class OutOfThreadCaller {
 public:
  OutOfThreadCaller(const OutOfThreadCaller&) = delete;
  OutOfThreadCaller& operator=(const OutOfThreadCaller&) = delete;
  virtual ~OutOfThreadCaller();

  // The live caller, or a new one. With serialize the look-up and creation run under
  // the instance spin flag (the start-up path); without it they are still safe against
  // each other. Never null; std::bad_alloc when no caller can be made.
  static std::shared_ptr<OutOfThreadCaller> instance(bool serialize);

  // Runs `function` here when inlineAlways, or when inlineOnOwnThread and this is one
  // of the system's own threads; else on a pooled calling thread, waiting without time
  // limit. Returns its HRESULT; an HResultException leaving it becomes its HRESULT and
  // any other exception reaches the caller. The function object is destroyed before
  // call returns. An empty function raises std::bad_function_call.
  HRESULT call(std::function<HRESULT()> function, bool inlineAlways, bool inlineOnOwnThread);

  const CallingThreadPool& pool() const noexcept { return pool_; }

 protected:
  OutOfThreadCaller() = default;

 private:
  CallingThreadPool pool_;
};
