#pragma once
// The logger that writes nothing, for components that have no log.

#include <boost/shared_ptr.hpp>

#include "common/ILogger.h"

class NullLogger : public ILogger {
 public:
  bool isEnabled(int severity, unsigned facility) override { return false; }
  HRESULT logException(int severity, unsigned facility, const char* file, int line, const char* function,
                       const std::wstring& text, const std::exception& error) override;
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function,
              const std::wstring& text, HRESULT hr) override;
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function, const wchar_t* text,
              HRESULT hr) override;
  // Raises E_POINTER.
  ComPtr<ILog> getLog() override;
  // E_POINTER.
  HRESULT queryLog(ILog** out) override;
  HRESULT flush() override;
};

// A new NullLogger in out; failures as for createLogger.
HRESULT createNullLogger(boost::shared_ptr<ILogger>& out);
