#pragma once
// ComPtr<I>: one counted reference to a COM interface, released when the holder goes.

#include <cstddef>
#include <utility>

#include "platform/com/Unknown.h"

template <class I>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes a reference of its own on the interface.
  explicit ComPtr(I* p) noexcept : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(const ComPtr& other) noexcept : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~ComPtr() { reset(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    ComPtr(other).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  // Adopts a reference the caller already holds.
  static ComPtr attach(I* p) noexcept {
    ComPtr result;
    result.p_ = p;
    return result;
  }
  // Hands the reference to the caller.
  [[nodiscard]] I* detach() noexcept { return std::exchange(p_, nullptr); }

  void reset() noexcept {
    if (I* p = std::exchange(p_, nullptr)) p->Release();
  }
  void swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  I* get() const noexcept { return p_; }
  I* operator->() const noexcept { return p_; }
  I& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Releases what is held and gives the slot for an out parameter.
  I** put() noexcept {
    reset();
    return &p_;
  }
  void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }

  // QueryInterface for the interface U (found through iidOf<U>) or for any IID.
  template <class U>
  HRESULT queryInterface(ComPtr<U>& out) const noexcept {
    return queryInterface(iidOf<U>(), out.putVoid());
  }
  HRESULT queryInterface(REFIID iid, void** out) const noexcept { return p_->QueryInterface(iid, out); }

  friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  I* p_ = nullptr;
};
