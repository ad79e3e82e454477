#pragma once
// The logger every component of the system holds (through boost::shared_ptr): it asks
// isEnabled for a severity and one facility before it builds a text, then logs the
// text with its source file, line and qualified function name. The implementations
// (config/Log/) hand the text to an ILog sink.

#include <exception>
#include <string>

#include "common/ILog.h"
#include "platform/com/ComPtr.h"

// Severities. Info is the most verbose level: a facility enabled for info is also
// enabled for debug and warning, one enabled for debug also for warning. Errors are
// always enabled.
namespace logSeverity {
inline constexpr int debug = 0;
inline constexpr int warning = 1;
inline constexpr int error = 2;
inline constexpr int info = 3;
}  // namespace logSeverity

// Facilities: one bit each; a call passes exactly one.
namespace logFacility {
inline constexpr unsigned database = 0x1;
inline constexpr unsigned sql = 0x2;
inline constexpr unsigned log = 0x4;
inline constexpr unsigned communication = 0x8;
inline constexpr unsigned queue = 0x10;
inline constexpr unsigned synchronizer = 0x20;
inline constexpr unsigned qenAdviseSink = 0x40;
inline constexpr unsigned notif = 0x80;
inline constexpr unsigned mapiProvider = 0x100;
inline constexpr unsigned qenWorker = 0x200;
inline constexpr unsigned mapiInterface = 0x400;
inline constexpr unsigned search = 0x800;
inline constexpr unsigned table = 0x1000;
inline constexpr unsigned convertor = 0x2000;
inline constexpr unsigned profileConvertor = 0x4000;
inline constexpr unsigned updater = 0x8000;
inline constexpr unsigned besConfig = 0x10000;
inline constexpr unsigned http = 0x20000;
inline constexpr unsigned dbCache = 0x40000;
inline constexpr unsigned syncUI = 0x80000;
inline constexpr unsigned rtfWrapper = 0x100000;
}  // namespace logFacility

class ILogger {
 public:
  // Whether a message of the severity and facility (any of its bits) is written.
  virtual bool isEnabled(int severity, unsigned facility) = 0;
  // Logs the exception's text, then `text`.
  virtual HRESULT logException(int severity, unsigned facility, const char* file, int line, const char* function,
                               const std::wstring& text, const std::exception& error) = 0;
  // Logs `text`, followed by the HRESULT's line when hr is not 0.
  virtual HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function,
                      const std::wstring& text, HRESULT hr) = 0;
  virtual HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function,
                      const wchar_t* text, HRESULT hr) = 0;
  // The bound log with a reference of the caller's; raises when there is none.
  virtual ComPtr<ILog> getLog() = 0;
  // The bound log with a reference for the caller; E_POINTER when there is none.
  virtual HRESULT queryLog(ILog** out) = 0;
  virtual ~ILogger() = default;
  virtual HRESULT flush() = 0;
};
