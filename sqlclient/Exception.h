#pragma once
// The exceptions of the SQL client layer. Every failure of the layer is one of three
// kinds: misuse of the layer (LogicException), an error the engine reported
// (SQLException, with the engine's SQL code and error code), and a value of the wrong
// type for a column or parameter (WrongType, a kind of logic error). Each carries the
// operation that failed (Origin, such as "Database::Connect") and one finished
// multi-line text (what and ErrorMessage give the same text).

#include <exception>

namespace SqlClient {

class Exception : public std::exception {
 public:
  ~Exception() override = default;
  const char* what() const noexcept override = 0;
  virtual const char* Origin() const noexcept = 0;
  virtual const char* ErrorMessage() const noexcept = 0;
};

class LogicException : public Exception {};

class SQLException : public Exception {
 public:
  // The SQL code the engine derives from its status vector.
  virtual int SqlCode() const noexcept = 0;
  // The engine's error code (status word 1), 0 when the status carried none.
  virtual int EngineCode() const noexcept = 0;
  // The operating system's error (an errno value) that the status carried, as for an
  // I/O error of a database file; 0 when it carried none.
  virtual int SystemError() const noexcept { return 0; }
};

class WrongType : public LogicException {};

}  // namespace SqlClient
