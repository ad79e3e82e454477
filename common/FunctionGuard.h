#pragma once
// Calls a plain function with one pointer-sized argument when the scope ends, unless
// dismissed (closing a handle, deleting a temporary file).

#include <cstdint>

class FunctionGuard {
 public:
  using Function = void (*)(std::uintptr_t);

  FunctionGuard(Function function, std::uintptr_t argument) noexcept : function_(function), argument_(argument) {}
  ~FunctionGuard() {
    if (!dismissed_ && function_ != nullptr) function_(argument_);
  }
  FunctionGuard(const FunctionGuard&) = delete;
  FunctionGuard& operator=(const FunctionGuard&) = delete;

  // Keeps the resource: the function is not called.
  void dismiss() noexcept { dismissed_ = true; }
  bool dismissed() const noexcept { return dismissed_; }

 private:
  bool dismissed_ = false;
  Function function_;
  std::uintptr_t argument_;
};
