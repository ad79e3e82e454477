/*
 * Lets code that expects a logger run without writing anything: writes and flushes succeed with no
 * effect, while requests for the underlying log fail.
 */
#include "config/Log/NullLogger.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/ILog.h"
#include "platform/hresults.h"

HRESULT NullLogger::logException(int, unsigned, const char*, int, const char*, const std::wstring&,
                                 const std::exception&) {
  return S_OK;
}

HRESULT NullLogger::log(int, unsigned, const char*, int, const char*, const std::wstring&, HRESULT) { return S_OK; }

HRESULT NullLogger::log(int, unsigned, const char*, int, const char*, const wchar_t*, HRESULT) { return S_OK; }

// raise throws, so the function needs no return value.
ComPtr<ILog> NullLogger::getLog() { VESK_HERE("NullLogger::getLog").raise(E_POINTER); }

HRESULT NullLogger::queryLog(ILog**) { return E_POINTER; }

HRESULT NullLogger::flush() { return S_OK; }

// out is assigned only after the object exists, so a failure leaves it as it was.
HRESULT createNullLogger(boost::shared_ptr<ILogger>& out) {
  try {
    out = boost::make_shared<NullLogger>();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    return E_FAIL;
  }
}
