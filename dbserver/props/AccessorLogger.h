#pragma once
// The logger of a database accessor: the property readers it is made of keep it from the
// accessor's construction, while the log it writes to is known only once the accessor is
// bound. Until then it writes nothing; afterwards every call goes to the bound logger.

#include <boost/shared_ptr.hpp>
#include <mutex>

#include "common/ILogger.h"

class AccessorLogger : public ILogger {
 public:
  // Replaces the logger calls go to.
  void bind(boost::shared_ptr<ILogger> target);
  // The bound logger, or null.
  boost::shared_ptr<ILogger> target() const;

  bool isEnabled(int severity, unsigned facility) override;
  HRESULT logException(int severity, unsigned facility, const char* file, int line, const char* function,
                       const std::wstring& text, const std::exception& error) override;
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function,
              const std::wstring& text, HRESULT hr) override;
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function, const wchar_t* text,
              HRESULT hr) override;
  // Raises E_POINTER while unbound.
  ComPtr<ILog> getLog() override;
  // E_POINTER while unbound.
  HRESULT queryLog(ILog** out) override;
  HRESULT flush() override;

 private:
  mutable std::mutex mutex_;
  boost::shared_ptr<ILogger> target_;  // guarded by mutex_
};
