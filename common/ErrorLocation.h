#pragma once
// The throw-site record: source file, line and function ("Class::method"), filled with
// constants where a failure is raised. raise throws HResultException; raiseFormatted
// builds the text from a narrow format first. VESK_HERE fills the record in place.

#include <boost/format.hpp>
#include <string>

#include "common/FormatArgs.h"
#include "common/HResultException.h"

namespace errorLocationDetail {

// The message of raiseFormatted. An ill-formed format leaves as boost::io::bad_format_string;
// a wrong argument count gives a note about it in place of the message.
template <class... Args>
std::wstring formattedMessage(const char* format, const Args&... args) {
  if (format == nullptr) return {};
  boost::wformat formatter{toWString(format)};
  try {
    (formatArgs::feed(formatter, args), ...);
  } catch (const boost::io::too_many_args& error) {
    return L"Wrongly formatted exception message: " + toWString(error.what());
  }
  try {
    return formatter.str();
  } catch (const boost::io::too_few_args& error) {
    return L"Wrongly formatted exception message: " + toWString(error.what());
  }
}

}  // namespace errorLocationDetail

struct ErrorLocation {
  const char* file;
  int line;
  const char* function;

  [[noreturn]] void raise(HRESULT hr, const wchar_t* text = nullptr) const {
    raiseHResult(hr, file, line, function, text);
  }
  [[noreturn]] void raise(HRESULT hr, const std::wstring& text) const { raise(hr, text.c_str()); }

  template <class... Args>
  [[noreturn]] void raiseFormatted(HRESULT hr, const char* format, const Args&... args) const {
    const std::wstring message = errorLocationDetail::formattedMessage(format, args...);
    raise(hr, message.c_str());
  }
};

struct SeverityErrorLocation {
  const char* file;
  int line;
  const char* function;
  int severity;

  [[noreturn]] void raise(HRESULT hr, const wchar_t* text = nullptr) const {
    raiseSeverityHResult(hr, severity, file, line, function, text);
  }
  [[noreturn]] void raise(HRESULT hr, const std::wstring& text) const { raise(hr, text.c_str()); }

  template <class... Args>
  [[noreturn]] void raiseFormatted(HRESULT hr, const char* format, const Args&... args) const {
    const std::wstring message = errorLocationDetail::formattedMessage(format, args...);
    raise(hr, message.c_str());
  }
};

// ErrorLocation of the current line: VESK_HERE("Class::method").raise(E_FAIL);
#define VESK_HERE(function) (ErrorLocation{__FILE__, __LINE__, function})
// SeverityErrorLocation of the current line with the given log severity.
#define VESK_HERE_SEVERITY(function, severity) (SeverityErrorLocation{__FILE__, __LINE__, function, severity})
