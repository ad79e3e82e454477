#pragma once
// A call handed to a calling thread, and the form it takes for a bound function.

#include <exception>
#include <functional>

#include "platform/wintypes.h"

class ICallee {
 public:
  virtual HRESULT invoke() = 0;

 protected:
  ~ICallee() = default;
};

namespace detail {

// Runs the caller's bound function (which outlives it, on the caller's stack). An
// HResultException that leaves the function becomes its HRESULT; any other exception
// is kept and rethrown on the caller's thread by rethrowEscaped, so that a call
// fails the same way whichever thread runs it.
class Callee final : public ICallee {
 public:
  explicit Callee(const std::function<HRESULT()>& function) noexcept : function_(function) {}
  Callee(const Callee&) = delete;
  Callee& operator=(const Callee&) = delete;

  HRESULT invoke() override;
  void rethrowEscaped() const;

 private:
  const std::function<HRESULT()>& function_;
  std::exception_ptr escaped_;
};

}  // namespace detail
