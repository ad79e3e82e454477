#pragma once
// The implementations of the client layer's exceptions. The text of each is built once:
//   *** SqlClient::<kind> ***
//   Context: <context>            (when the context is not empty)
//   Message: <formatted message>  (when not empty; at most 1023 characters)
//   <empty line>
//   <kind-specific tail>: for SQLException the status text, for WrongType the line
//   "<SQL type>  and  <value kind>".

#include <cstdarg>
#include <string>

#include "sqlclient/Exception.h"
#include "sqlclient/internals/ValueKind.h"

namespace sqlclient_internals {

class EngineStatus;

// Holds the context and the text; the layer's clean-up code catches this base to
// ignore the layer's own failures.
class ExceptionBase {
 public:
  virtual ~ExceptionBase() = default;
  virtual const char* Origin() const noexcept { return context_.c_str(); }
  virtual const char* ErrorMessage() const noexcept { return text_.c_str(); }
  virtual const char* what() const noexcept { return text_.c_str(); }

 protected:
  ExceptionBase() = default;
  // The header, context and message lines and the empty line.
  void BuildErrorMessage(const char* header, const std::string& context, const char* format, va_list args);

  std::string context_;
  std::string text_;
};

class LogicExceptionImpl : public SqlClient::LogicException, public ExceptionBase {
 public:
  LogicExceptionImpl(const std::string& context, const char* format, ...) __attribute__((format(printf, 3, 4)));

  const char* what() const noexcept override { return text_.c_str(); }
  const char* Origin() const noexcept override { return context_.c_str(); }
  const char* ErrorMessage() const noexcept override { return text_.c_str(); }
};

class SQLExceptionImpl : public SqlClient::SQLException, public ExceptionBase {
 public:
  SQLExceptionImpl(const EngineStatus& status, const std::string& context, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Without a message of its own.
  SQLExceptionImpl(const EngineStatus& status, const std::string& context);

  const char* what() const noexcept override { return text_.c_str(); }
  const char* Origin() const noexcept override { return context_.c_str(); }
  const char* ErrorMessage() const noexcept override { return text_.c_str(); }
  int SqlCode() const noexcept override { return sqlCode_; }
  int EngineCode() const noexcept override { return engineCode_; }
  int SystemError() const noexcept override { return systemError_; }

 private:
  void AppendStatus(const EngineStatus& status);

  int sqlCode_ = 0;
  int engineCode_ = 0;
  int systemError_ = 0;
};

class WrongTypeImpl : public SqlClient::WrongType, public ExceptionBase {
 public:
  WrongTypeImpl(const std::string& context, int sqlType, ValueKind kind, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  const char* what() const noexcept override { return text_.c_str(); }
  const char* Origin() const noexcept override { return context_.c_str(); }
  const char* ErrorMessage() const noexcept override { return text_.c_str(); }
};

}  // namespace sqlclient_internals
