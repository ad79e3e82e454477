#pragma once
// ComRef: one counted reference to a COM interface, released when the holder goes.

#include <utility>

namespace compoundFile {

template <class T>
class ComRef {
 public:
  ComRef() noexcept = default;
  // Takes a new reference on `p`.
  explicit ComRef(T* p) noexcept : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  // Takes over a reference the caller already holds.
  static ComRef adopt(T* p) noexcept {
    ComRef ref;
    ref.p_ = p;
    return ref;
  }
  ComRef(const ComRef& other) noexcept : ComRef(other.p_) {}
  ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComRef() { reset(); }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller.
  T* detach() noexcept { return std::exchange(p_, nullptr); }
  // The slot for an out parameter; any reference held before is released.
  T** put() noexcept {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace compoundFile
