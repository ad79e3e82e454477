/*
 * Gives a service control handle one owner at a time: a move empties its source, and a handle
 * still held is closed when it is replaced or its owner is destroyed.
 */
#pragma once
// Owns a service control handle and closes it at the end of its life.

#include <utility>

#include "platform/services/ServiceControl.h"

namespace services {

class UniqueServiceHandle {
 public:
  UniqueServiceHandle() noexcept = default;
  explicit UniqueServiceHandle(SC_HANDLE handle) noexcept : handle_(handle) {}
  UniqueServiceHandle(UniqueServiceHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueServiceHandle& operator=(UniqueServiceHandle&& other) noexcept {
    // The source is emptied before the old handle is closed, so two owners never hold the same
    // one.
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueServiceHandle(const UniqueServiceHandle&) = delete;
  UniqueServiceHandle& operator=(const UniqueServiceHandle&) = delete;
  ~UniqueServiceHandle() { reset(); }

  SC_HANDLE get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  void reset(SC_HANDLE handle = nullptr) noexcept {
    // Null means that nothing is held, so there is nothing to close.
    if (handle_ != nullptr) CloseServiceHandle(handle_);
    handle_ = handle;
  }

 private:
  SC_HANDLE handle_ = nullptr;
};

}  // namespace services
