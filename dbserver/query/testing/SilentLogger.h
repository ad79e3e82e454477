#pragma once
// Test support: a logger with every message disabled, for code under test that asks.

#include "common/ILogger.h"

namespace vesk::testing {

class SilentLogger : public ILogger {
 public:
  bool isEnabled(int, unsigned) override { return false; }
  HRESULT logException(int, unsigned, const char*, int, const char*, const std::wstring&,
                       const std::exception&) override {
    return S_OK;
  }
  HRESULT log(int, unsigned, const char*, int, const char*, const std::wstring&, HRESULT) override { return S_OK; }
  HRESULT log(int, unsigned, const char*, int, const char*, const wchar_t*, HRESULT) override { return S_OK; }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }
};

}  // namespace vesk::testing
