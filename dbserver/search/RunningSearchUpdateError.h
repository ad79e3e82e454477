#pragma once
// The outcome of one criteria update of a running search, handed from the search event
// thread to the caller that waits for it. The update is armed when the thread starts on
// it; the first completion (success or failure) disarms it and releases the waiter, so
// exactly one completion counts.

#include <atomic>
#include <string>

#include "common/Lock.h"
#include "platform/hresults.h"
#include "platform/kernel/Handle.h"
#include "platform/wintypes.h"

class RunningSearchUpdateError {
 public:
  // Raises "Cannot create RunningSearchUpdateError::semaphore" when no semaphore is made.
  RunningSearchUpdateError();

  void arm() noexcept;
  bool isArmed() const noexcept { return armed_.load() != 0; }
  // When armed: disarms, stores the outcome and releases the waiter; true when it did.
  bool setSuccess() noexcept;
  bool setError(HRESULT hr, const std::string& text) noexcept;
  // Releases `waiters` callers whose updates will never run (the search has stopped)
  // with the failure.
  void failWaiters(std::size_t waiters, HRESULT hr, const std::string& text) noexcept;

  // Waits for the outcome without time limit. MAPI_E_TOO_COMPLEX throws
  // DbUtilities::TooComplexException with the stored text; another failure a warning
  // SeverityHResultException with the stored HRESULT and text. A failed wait raises
  // "WaitForSingleObject failed".
  void raiseIfError();

 private:
  void complete(HRESULT hr, const std::string& text, LONG count) noexcept;

  CLock lock_;
  HRESULT hr_ = S_OK;  // guarded by lock_
  std::string text_;   // guarded by lock_
  std::atomic<LONG> armed_{0};
  UniqueHandle semaphore_;
};
