/*
 * Settles the code first and logs afterwards, so a failure while logging cannot change the result.
 * The function is noexcept, so a standard exception from building or writing the line has to be
 * caught here.
 */
#include "common/ExceptionToHResult.h"

#include <new>

#include "common/HResultException.h"
#include "common/TextHelpers.h"
#include "platform/hresults.h"

HRESULT exceptionToHResult(boost::shared_ptr<ILogger> logger, const std::exception& error, unsigned facility,
                           const char* file, int line, const char* function) noexcept {
  // Also matches classes derived from HResultException; the line is still logged at error
  // severity.
  const auto* hresultError = dynamic_cast<const HResultException*>(&error);
  HRESULT hr = E_FAIL;
  if (hresultError != nullptr) {
    hr = hresultError->getHResult();
  } else if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
    hr = E_OUTOFMEMORY;
  }
  try {
    // Asked before the text is built, which saves the conversion when nothing would be written.
    if (logger && logger->isEnabled(logSeverity::error, facility)) {
      const std::wstring text =
          hresultError != nullptr ? std::wstring(hresultError->message()) : toWString(error.what());
      logger->log(logSeverity::error, facility, file, line, function, text, hr);
    }
  } catch (const std::exception&) {
    // The code is the answer; a line that cannot be built is left out.
  }
  return hr;
}
