/*
 * Passes exceptions of several types to exceptionToHResult and checks the returned code together
 * with the line that reaches the logger. A recording logger stands in for a real one: it keeps
 * each line and counts how often it was asked whether it is enabled. One test covers the mapping
 * and the logged fields, the other the cases in which nothing may be written.
 */
#include "common/ExceptionToHResult.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <stdexcept>
#include <vector>

#include "common/ErrorLocation.h"
#include "platform/hresults.h"

namespace {

// Records what reaches the logger; enabled only for the facilities it is given.
class RecordingLogger : public ILogger {
 public:
  // Holds the file and function as strings of its own, so a line can be checked after the call
  // that logged it has returned.
  struct Line {
    int severity;
    unsigned facility;
    std::string file;
    int line;
    std::string function;
    std::wstring text;
    HRESULT hr;
  };

  explicit RecordingLogger(unsigned enabled) : enabled_(enabled) {}

  // Facilities are treated as bits: one shared bit with `enabled_` is enough. Severities other
  // than error are refused, so code that asked with another severity would log nothing and fail
  // the tests.
  bool isEnabled(int severity, unsigned facility) override {
    ++asked;
    return severity == logSeverity::error && (facility & enabled_) != 0;
  }
  HRESULT logException(int, unsigned, const char*, int, const char*, const std::wstring&,
                       const std::exception&) override {
    return E_NOTIMPL;
  }
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function,
              const std::wstring& text, HRESULT hr) override {
    lines.push_back({severity, facility, file, line, function, text, hr});
    return S_OK;
  }
  // Forwards to the other overload so that both record in the same way; the text must not be null,
  // since a string is built from it.
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function, const wchar_t* text,
              HRESULT hr) override {
    return log(severity, facility, file, line, function, std::wstring(text), hr);
  }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }

  int asked = 0;
  std::vector<Line> lines;

 private:
  unsigned enabled_;
};

// Throws and catches for real, so the exception carries the message of an actual raise site. The
// raise never returns, so the end of the function is not reached.
HResultException raised(HRESULT hr) {
  try {
    VESK_HERE("Thrower::run").raise(hr, L"the detail");
  } catch (const HResultException& error) {
    return error;
  }
}

TEST(ExceptionToHResult, MapsTheExceptionAndLogsOneErrorLine) {
  const HResultException hresultError = raised(MAPI_E_NOT_FOUND);
  const SeverityHResultException severityError(E_ACCESSDENIED, 0, "f.cpp", 1, "F::g", nullptr);
  const std::bad_alloc noMemory;
  const std::runtime_error other("went wrong");
  struct Case {
    // Only a reference, because a copy as std::exception would lose the derived type that the
    // mapping looks for. The exceptions are named locals above so that they outlive the table.
    const std::exception& error;
    HRESULT hr;
    std::wstring text;
  };
  const Case cases[] = {
      {hresultError, MAPI_E_NOT_FOUND, hresultError.message()},
      {severityError, E_ACCESSDENIED, severityError.message()},
      {noMemory, E_OUTOFMEMORY, L"std::bad_alloc"},
      {other, E_FAIL, L"went wrong"},
  };
  for (const auto& c : cases) {
    // A new logger for each row, so that exactly one line is expected every time.
    auto logger = boost::make_shared<RecordingLogger>(logFacility::table);
    EXPECT_EQ(exceptionToHResult(logger, c.error, logFacility::table, "dir/Site.cpp", 42, "Site::catcher"), c.hr);
    ASSERT_EQ(logger->lines.size(), 1u);
    const auto& line = logger->lines.front();
    EXPECT_EQ(line.severity, logSeverity::error);
    EXPECT_EQ(line.facility, logFacility::table);
    EXPECT_EQ(line.file, "dir/Site.cpp");
    EXPECT_EQ(line.line, 42);
    EXPECT_EQ(line.function, "Site::catcher");
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.hr, c.hr);
  }
}

TEST(ExceptionToHResult, WritesNothingWithoutAnEnabledLogger) {
  const std::runtime_error other("went wrong");
  auto disabled = boost::make_shared<RecordingLogger>(logFacility::sql);
  EXPECT_EQ(exceptionToHResult(disabled, other, logFacility::table, __FILE__, __LINE__, "T::t"), E_FAIL);
  // Shows that the logger was asked and declined, and was not simply passed over.
  EXPECT_EQ(disabled->asked, 1);
  EXPECT_TRUE(disabled->lines.empty());
  EXPECT_EQ(exceptionToHResult({}, raised(E_ABORT), logFacility::table, __FILE__, __LINE__, "T::t"), E_ABORT);
}

}  // namespace
