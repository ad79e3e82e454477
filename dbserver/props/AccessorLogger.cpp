/*
 * Forwards logger calls to a target that can be bound or replaced at any time. Each forwarding
 * method first takes its own counted copy of the pointer through target(), which holds mutex_ only
 * for the copy, and then calls the logger with the mutex released. A bind() on another thread
 * therefore neither waits for a running log call nor destroys the logger under it.
 */
#include "dbserver/props/AccessorLogger.h"

#include "common/ErrorLocation.h"
#include "platform/hresults.h"

void AccessorLogger::bind(boost::shared_ptr<ILogger> target) {
  std::lock_guard guard(mutex_);
  target_ = std::move(target);
}

boost::shared_ptr<ILogger> AccessorLogger::target() const {
  std::lock_guard guard(mutex_);
  return target_;
}

bool AccessorLogger::isEnabled(int severity, unsigned facility) {
  const auto bound = target();
  return bound && bound->isEnabled(severity, facility);
}

HRESULT AccessorLogger::logException(int severity, unsigned facility, const char* file, int line, const char* function,
                                     const std::wstring& text, const std::exception& error) {
  const auto bound = target();
  // Unbound, the exception is dropped and S_OK returned, so logging before the binding never looks
  // like a failure to the caller.
  return bound ? bound->logException(severity, facility, file, line, function, text, error) : S_OK;
}

HRESULT AccessorLogger::log(int severity, unsigned facility, const char* file, int line, const char* function,
                            const std::wstring& text, HRESULT hr) {
  const auto bound = target();
  return bound ? bound->log(severity, facility, file, line, function, text, hr) : S_OK;
}

HRESULT AccessorLogger::log(int severity, unsigned facility, const char* file, int line, const char* function,
                            const wchar_t* text, HRESULT hr) {
  const auto bound = target();
  return bound ? bound->log(severity, facility, file, line, function, text, hr) : S_OK;
}

ComPtr<ILog> AccessorLogger::getLog() {
  const auto bound = target();
  // There is no log to hand out and no HRESULT to report that with, hence the exception.
  if (!bound) VESK_HERE("AccessorLogger::getLog").raise(E_POINTER, L"The accessor is not bound to a log");
  return bound->getLog();
}

HRESULT AccessorLogger::queryLog(ILog** out) {
  const auto bound = target();
  // While unbound, *out is left untouched, so callers must check the result before using it.
  return bound ? bound->queryLog(out) : E_POINTER;
}

HRESULT AccessorLogger::flush() {
  const auto bound = target();
  return bound ? bound->flush() : S_OK;
}
