/*
 * Collects log text in memory for a test to read back; isEnabled is the only filter, and the log
 * calls append whatever they are given without consulting it.
 */
#pragma once
// Test support: a logger that keeps the debug lines of the search facility as UTF-8.

#include <string>
#include <vector>

#include "common/ILogger.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

class SearchDebugLogger : public ILogger {
 public:
  // Severity must match exactly, so errors are refused too, while facility is a bit mask that may
  // carry other bits.
  bool isEnabled(int severity, unsigned facility) override {
    return severity == logSeverity::debug && (facility & logFacility::search) != 0;
  }
  HRESULT logException(int, unsigned, const char*, int, const char*, const std::wstring& text,
                       const std::exception&) override {
    lines.push_back(utf::wideToUtf8(text));
    return S_OK;
  }
  HRESULT log(int, unsigned, const char*, int, const char*, const std::wstring& text, HRESULT) override {
    lines.push_back(utf::wideToUtf8(text));
    return S_OK;
  }
  // The std::wstring selects the overload above; text must not be null.
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function, const wchar_t* text,
              HRESULT hr) override {
    return log(severity, facility, file, line, function, std::wstring(text), hr);
  }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }

  // In call order, with no lock, so threads that log must not overlap a reader.
  std::vector<std::string> lines;
};

}  // namespace vesk::testing
