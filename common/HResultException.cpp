/*
 * Builds the complete message in the constructor, from the code, the raise site and an optional
 * text, and keeps it as wide text. The narrow form for what() is made on the first request and
 * then cached. The raise functions at the end construct and throw in one step.
 */
#include "common/HResultException.h"

#include <boost/format.hpp>

#include "common/HResultNames.h"
#include "common/TextHelpers.h"

namespace {

// Parsed once at start-up; every message is formatted on a copy.
const boost::wformat& messageFormat() {
  // Being local to the function, the format is ready even if an exception is raised during
  // start-up before the reference below is initialised.
  static const boost::wformat format(L"Exception of %s: %s(%d), %s:\n%s");
  return format;
}
[[maybe_unused]] const boost::wformat& gPreparedAtStart = messageFormat();

std::wstring buildMessage(HRESULT hr, const char* file, int line, const char* function, const wchar_t* text) {
  // A missing file or function gets a placeholder, so an incomplete raise site still gives a full
  // message.
  const std::string fileText = file != nullptr ? shortSourcePath(file) : std::string("<unknown file>");
  const char* functionText = function != nullptr ? function : "<no function>";
  // Feeding arguments changes the format object, so the shared one must stay unfed.
  boost::wformat format(messageFormat());
  format % L"class HResultException" % toWString(fileText) % line % toWString(functionText) % hresultToWString(hr);
  std::wstring message = format.str();
  // Appended after formatting so that the separator appears only when there is a text; null and
  // empty are treated alike.
  if (text != nullptr && *text != L'\0') {
    message += L": ";
    message += text;
  }
  return message;
}

}  // namespace

HResultException::HResultException(HRESULT hr, const char* file, int line, const char* function, const wchar_t* text)
    : hr_(hr), message_(buildMessage(hr, file, line, function, text)) {}

HResultException::~HResultException() = default;

const char* HResultException::what() const noexcept {
  // Empty means not converted yet, since the wide message always contains at least the fixed
  // words. The returned pointer belongs to this object and must not outlive it.
  if (narrow_.empty()) {
    try {
      narrow_ = toString(message_);
    } catch (...) {
      return "HResultException";
    }
  }
  return narrow_.c_str();
}

HRESULT HResultException::getHResult() const noexcept { return hr_; }

SeverityHResultException::SeverityHResultException(HRESULT hr, int severity, const char* file, int line,
                                                   const char* function, const wchar_t* text)
    : HResultException(hr, file, line, function, text), severity_(severity) {}

void raiseHResult(HRESULT hr, const char* file, int line, const char* function, const wchar_t* text) {
  throw HResultException(hr, file, line, function, text);
}

void raiseSeverityHResult(HRESULT hr, int severity, const char* file, int line, const char* function,
                          const wchar_t* text) {
  // Thrown as the derived type; a catch site must catch by reference, or the severity is cut off.
  throw SeverityHResultException(hr, severity, file, line, function, text);
}
