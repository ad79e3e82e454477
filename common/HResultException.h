#pragma once
// The one error exception of the system: an HRESULT with the source file, line and
// function of the raise, formatted once into a two-line message:
//   Exception of class HResultException: <dir/file>(<line>), <function>:
//   0x<code> <NAME>[: <text>]

#include <exception>
#include <string>

#include "platform/wintypes.h"

class HResultException : public std::exception {
 public:
  HResultException(HRESULT hr, const char* file, int line, const char* function, const wchar_t* text);
  HResultException(const HResultException&) = default;
  HResultException& operator=(const HResultException&) = default;
  ~HResultException() override;

  const char* what() const noexcept override;
  virtual HRESULT getHResult() const noexcept;

  const wchar_t* message() const noexcept { return message_.c_str(); }

 private:
  HRESULT hr_;
  std::wstring message_;
  mutable std::string narrow_;
};

// An HResultException that also carries the log severity at which a catch site logs it
// (0 debug, 1 warning, 2 error, 3 info).
class SeverityHResultException : public HResultException {
 public:
  SeverityHResultException(HRESULT hr, int severity, const char* file, int line, const char* function,
                           const wchar_t* text);

  int severity() const noexcept { return severity_; }

 private:
  int severity_;
};

[[noreturn]] void raiseHResult(HRESULT hr, const char* file, int line, const char* function,
                               const wchar_t* text = nullptr);
[[noreturn]] void raiseSeverityHResult(HRESULT hr, int severity, const char* file, int line, const char* function,
                                       const wchar_t* text = nullptr);
