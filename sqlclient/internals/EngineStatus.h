#pragma once
// The status vector of one engine call: reset before the call, passed as its first
// argument, tested after it, and turned into text when the call failed.

#include <ibase.h>

#include <string>

namespace sqlclient_internals {

class EngineStatus {
 public:
  static constexpr int kWords = 20;

  EngineStatus() { Reset(); }

  void Reset() noexcept;
  ISC_STATUS* Vector() noexcept { return words_; }
  const ISC_STATUS* Vector() const noexcept { return words_; }
  ISC_STATUS& operator[](int index) noexcept { return words_[index]; }

  // True when word 0 is 1 and an error code (word 1) greater than 0 follows.
  bool Failed() const noexcept { return words_[0] == 1 && words_[1] > 0; }
  // Word 1 when word 0 is 1, else 0.
  int EngineCode() const noexcept { return words_[0] == 1 ? static_cast<int>(words_[1]) : 0; }
  // The SQL code the engine derives from the vector.
  int SqlCode() const;
  // The first operating-system error (errno) of the vector, 0 when there is none.
  int SystemError() const noexcept;

  // The SQL message, the engine code and the engine's message lines; built once.
  const std::string& Text() const;

 private:
  ISC_STATUS words_[kWords];
  mutable std::string text_;
  mutable bool built_ = false;
};

}  // namespace sqlclient_internals
