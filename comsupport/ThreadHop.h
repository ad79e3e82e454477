#pragma once
// The thread hop of every public COM method of the backend. A method is written as
//   HRESULT connect(A a, B b) override { return threadHop(this, &CAppServer::AS_connect, a, b); }
// On one of the system's own threads the AS_ implementation runs at once; on any other
// thread (COM's) it is bound to the object and to copies of the arguments and run on a
// pooled calling thread of the out-of-thread caller, so a client call hops at most once.
// The object gets no extra reference: the waiting caller's own keeps it alive.

#include <functional>
#include <memory>
#include <new>

#include "comsupport/OutOfThreadCaller.h"
#include "platform/hresults.h"
#include "platform/threads/Thread.h"

// A bound call: the implementation, the object and copies of the arguments (pointers
// are copied, so out-parameters still point into the caller's memory).
template <class Object, class Implementation, class... Args>
std::function<HRESULT()> bindCall(Object* object, Implementation implementation, const Args&... args) {
  return [object, implementation, args...]() -> HRESULT { return std::invoke(implementation, object, args...); };
}

// Runs `implementation` on `object` with `args` on a thread of the system's own and
// returns its HRESULT. std::bad_alloc while binding or hopping gives E_OUTOFMEMORY;
// nothing else is caught (implementations catch their own failures).
template <class Object, class Implementation, class... Args>
HRESULT threadHop(Object* object, Implementation implementation, const Args&... args) {
  std::shared_ptr<OutOfThreadCaller> caller;
  try {
    if (threadLocalStorageHelper().isMyThread()) return std::invoke(implementation, object, args...);
    caller = OutOfThreadCaller::instance(false);
    return caller->call(bindCall(object, implementation, args...), false, false);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
