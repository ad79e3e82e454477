#include "comsupport/CallingThread.h"

#include <chrono>
#include <thread>

#include "common/HResultException.h"
#include "platform/com/Apartment.h"
#include "platform/hresults.h"
#include "platform/kernel/Event.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

HRESULT lastErrorResult() noexcept {
  const DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// Waits without time limit, also when a blocking wait cannot be made (no descriptor
// left): returning early would let the other thread use memory that is gone.
void waitUntilSignalled(HANDLE event) noexcept {
  while (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) {
    if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

HRESULT CallingThread::enterApartment() noexcept {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (hr == RPC_E_CHANGED_MODE) hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  return hr;
}

CallingThread::CallingThread(Startup startup)
    : Thread(false, std::string()),
      startup_(startup),
      request_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      done_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  if (!request_ || !done_) {
    result_ = lastErrorResult();
    return;
  }
  if (!run()) {
    result_ = lastErrorResult();
    return;
  }
  // The body signals once it knows whether it serves calls; only then is result_ final.
  waitUntilSignalled(done_.get());
}

CallingThread::~CallingThread() { shutDown(); }

HRESULT CallingThread::call(ICallee* callee) {
  if (callee == nullptr) return E_INVALIDARG;
  ICallee* expected = nullptr;
  if (!pending_.compare_exchange_strong(expected, callee)) return HRESULT_FROM_WIN32(ERROR_BUSY);
  if (!serving_) {
    pending_ = nullptr;
    return FAILED(result_) ? result_ : E_UNEXPECTED;
  }
  SetEvent(request_.get());
  waitUntilSignalled(done_.get());
  const HRESULT hr = result_;
  // Cleared only now, so that no second caller can take the thread before this one
  // has its result.
  pending_ = nullptr;
  return hr;
}

void CallingThread::execute() {
  const HRESULT started = startup_();
  if (FAILED(started)) {
    result_ = started;
    SetEvent(done_.get());
    return;
  }
  serving_ = true;
  SetEvent(done_.get());
  const HANDLE events[] = {getTerminationEvent(), request_.get()};
  for (;;) {
    const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0 + 1) {
      result_ = invokePending();
      SetEvent(done_.get());
    } else if (woken != WAIT_OBJECT_0) {
      // The thread cannot wait any more: it stops serving and releases a waiting caller.
      result_ = lastErrorResult();
      serving_ = false;
      SetEvent(done_.get());
      break;
    }
    if (isTerminated()) break;
  }
  CoUninitialize();
}

HRESULT CallingThread::invokePending() noexcept {
  ICallee* const callee = pending_;
  if (callee == nullptr) return E_UNEXPECTED;
  try {
    return callee->invoke();
  } catch (const HResultException& error) {
    return error.getHResult();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}
