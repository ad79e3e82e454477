/*
 * Hands one outcome from the completing thread to waiting callers through a semaphore that starts
 * at zero. The outcome is stored before the semaphore is released, so a caller that begins to wait
 * later still gets it at once. Each successful wait uses up one count.
 */
#include "dbserver/search/RunningSearchUpdateError.h"

#include "common/ErrorLocation.h"
#include "dbserver/search/SearchCriteria.h"
#include "platform/hresults.h"
#include "platform/kernel/Semaphore.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"

RunningSearchUpdateError::RunningSearchUpdateError() : semaphore_(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr)) {
  if (!semaphore_) {
    const DWORD error = GetLastError();
    VESK_HERE("RunningSearchUpdateError::RunningSearchUpdateError")
        .raise(error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL, L"Cannot create RunningSearchUpdateError::semaphore");
  }
}

void RunningSearchUpdateError::arm() noexcept { armed_.exchange(1); }

bool RunningSearchUpdateError::setSuccess() noexcept {
  LONG expected = 1;
  // Swapping 1 for 0 in one step lets a single completion win when two threads race; the loser
  // returns false and stores nothing.
  if (!armed_.compare_exchange_strong(expected, 0)) return false;
  complete(S_OK, {}, 1);
  return true;
}

bool RunningSearchUpdateError::setError(HRESULT hr, const std::string& text) noexcept {
  LONG expected = 1;
  if (!armed_.compare_exchange_strong(expected, 0)) return false;
  complete(hr, text, 1);
  return true;
}

// Works without arming, since these updates never started: with 3 waiters the count rises by 3 and
// each reads the same failure. Zero is skipped, as ReleaseSemaphore rejects it.
void RunningSearchUpdateError::failWaiters(std::size_t waiters, HRESULT hr, const std::string& text) noexcept {
  if (waiters != 0) complete(hr, text, static_cast<LONG>(waiters));
}

void RunningSearchUpdateError::complete(HRESULT hr, const std::string& text, LONG count) noexcept {
  try {
    CLockGuard guard(lock_);
    // Set before the text, whose copy may throw.
    hr_ = hr;
    text_ = text;
  } catch (const std::exception&) {
    // Without the text the waiter still gets the HRESULT.
  }
  ReleaseSemaphore(semaphore_.get(), count, nullptr);
}

void RunningSearchUpdateError::raiseIfError() {
  constexpr const char* function = "RunningSearchUpdateError::raiseIfError";
  const DWORD wait = WaitForSingleObject(semaphore_.get(), INFINITE);
  if (wait != WAIT_OBJECT_0) VESK_HERE(function).raise(HRESULT_FROM_WIN32(wait), L"WaitForSingleObject failed");
  HRESULT hr = S_OK;
  std::string text;
  {
    CLockGuard guard(lock_);
    hr = hr_;
    text = text_;
  }
  if (hr == MAPI_E_TOO_COMPLEX) {
    throw DbUtilities::TooComplexException(hr, __FILE__, __LINE__, function, utf::utf8ToWide(text).c_str());
  }
  if (FAILED(hr)) VESK_HERE_SEVERITY(function, 1).raise(hr, utf::utf8ToWide(text));
}
