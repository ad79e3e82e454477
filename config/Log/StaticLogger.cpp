/*
 * Filters by severity and facility and turns each message into one text for the bound log. The
 * masks are copied from the log's settings when a log is bound and again on each
 * loadConfiguration, so isEnabled needs no call into the log. The writing methods do not consult
 * isEnabled; a caller that wants filtering asks first. Both log and logException go through
 * composeText and write, and return E_POINTER while no log is bound.
 */
#include "config/Log/StaticLogger.h"

#include <boost/core/demangle.hpp>
#include <typeinfo>

#include "common/ErrorLocation.h"
#include "common/HResultNames.h"
#include "common/SafeFormat.h"
#include "common/TextHelpers.h"
#include "platform/hresults.h"
#include "platform/kernel/ThreadId.h"
#include "platform/text/Utf.h"

namespace {

// "In <dir/file>:<line> (<function>)" and a line feed when a file is given, then each
// non-empty text, each ending in a line feed.

std::wstring composeText(const char* file, int line, const char* function, const wchar_t* first,
                         const wchar_t* second) {
  std::wstring text;
  if (file != nullptr) {
    text += safeFormat(L"In %S:%d", shortSourcePath(file), line);
    if (function != nullptr) text += safeFormat(L" (%S)", function);
    text += L'\n';
  }
  // first comes before second, and a null or empty part leaves no blank line; the callers rely on
  // this to pass an absent part as an empty string.
  for (const wchar_t* part : {first, second}) {
    if (part == nullptr || *part == L'\0') continue;
    text += part;
    if (text.back() != L'\n') text += L'\n';
  }
  return text;
}

}  // namespace

StaticLogger::StaticLogger(ILog* log) : log_(log) {
  if (log_) loadConfiguration();
}

HRESULT StaticLogger::setLog(ILog* log) {
  if (log != log_.get()) log_ = ComPtr<ILog>(log);
  if (!log_) return E_POINTER;
  // The result is dropped: setLog reports only whether a log is bound, and after a failed load the
  // earlier masks stay in force.
  loadConfiguration();
  return S_OK;
}

HRESULT StaticLogger::loadConfiguration() {
  if (!log_) return E_INVALIDARG;
  ComPtr<ILogManager> settings;
  HRESULT hr = log_->getLogManager(settings.put());
  if (FAILED(hr)) return hr;
  ULONG warning = 0;
  ULONG debug = 0;
  ULONG info = 0;
  hr = settings->getLevels(&warning, &debug, &info);
  if (FAILED(hr)) return hr;
  // Stored only after both calls succeeded. With raw warning 0x1, debug 0x2 and info 0x4 the
  // effective masks are info 0x4, debug 0x6 and warning 0x7.
  infoMask_ = info;
  debugMask_ = debug | info;
  warningMask_ = warning | debug | info;
  return S_OK;
}

bool StaticLogger::isEnabled(int severity, unsigned facility) {
  if (!log_) return false;
  switch (severity) {
    // Relaxed loads are enough, as each answer depends on one mask alone.
    case logSeverity::debug: return (facility & debugMask_.load(std::memory_order_relaxed)) != 0;
    case logSeverity::warning: return (facility & warningMask_.load(std::memory_order_relaxed)) != 0;
    case logSeverity::info: return (facility & infoMask_.load(std::memory_order_relaxed)) != 0;
    case logSeverity::error: return true;
    default: return false;
  }
}

// Needs a bound log; its callers check log_ first.
HRESULT StaticLogger::write(int severity, unsigned facility, const std::wstring& text) {
  const std::u16string units = utf::wideToUtf16(text);
  return log_->logMessage(severity, static_cast<int>(facility), static_cast<int>(GetCurrentThreadId()), units.c_str());
}

HRESULT StaticLogger::log(int severity, unsigned facility, const char* file, int line, const char* function,
                          const wchar_t* text, HRESULT hr) {
  if (!log_) return E_POINTER;
  // Any non-zero code gets a line, success codes such as S_FALSE included.
  const std::wstring hresultLine = hr != 0 ? safeFormat(L"HRESULT: %s\n", hresultToWString(hr)) : std::wstring();
  return write(severity, facility, composeText(file, line, function, text, hresultLine.c_str()));
}

HRESULT StaticLogger::log(int severity, unsigned facility, const char* file, int line, const char* function,
                          const std::wstring& text, HRESULT hr) {
  return log(severity, facility, file, line, function, text.c_str(), hr);
}

HRESULT StaticLogger::logException(int severity, unsigned facility, const char* file, int line, const char* function,
                                   const std::wstring& text, const std::exception& error) {
  if (!log_) return E_POINTER;
  std::wstring errorText;
  if (const auto* hresultError = dynamic_cast<const HResultException*>(&error)) {
    errorText = std::wstring(hresultError->message()) + L'\n';
  } else {
    // error refers to a polymorphic type, so typeid names the object's actual class and not
    // std::exception.
    errorText = safeFormat(L"Exception of %s:\n%s\n", boost::core::demangle(typeid(error).name()), error.what());
  }
  return write(severity, facility, composeText(file, line, function, errorText.c_str(), text.c_str()));
}

HRESULT StaticLogger::queryLog(ILog** out) {
  if (!log_) return E_POINTER;
  return log_->QueryInterface(IID_ILog, reinterpret_cast<void**>(out));
}

ComPtr<ILog> StaticLogger::getLog() {
  ComPtr<ILog> log;
  const HRESULT hr = queryLog(log.put());
  if (FAILED(hr)) VESK_HERE("StaticLogger::getLog").raise(hr);
  return log;
}

HRESULT StaticLogger::flush() {
  if (!log_) return E_POINTER;
  return log_->flush();
}
