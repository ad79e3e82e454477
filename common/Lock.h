#pragma once
// CLock: a handle to a shared, reference-counted, recursive critical section. Copies
// are the same lock; classes locked as a whole derive from it. CLockGuard holds it
// for a scope.

#include <atomic>
#include <cstdint>
#include <mutex>

class CLock {
 public:
  CLock();
  CLock(const CLock& other) noexcept;
  CLock& operator=(const CLock& other) noexcept;
  virtual ~CLock();

  void lock() const;
  bool tryLock() const;
  void unlock() const;

  // A spin flag in the shared block, for singleton accessors that need a lock
  // before any critical section can exist (compare-exchange 0 -> 1, back to 0).
  std::atomic<std::int32_t>& spinFlag() const noexcept;

  // True when both handles refer to the same lock.
  bool sameLock(const CLock& other) const noexcept { return block_ == other.block_; }

 private:
  struct Block;
  void release() noexcept;
  Block* block_;
};

class CLockGuard {
 public:
  explicit CLockGuard(const CLock& lock) : lock_(lock) { lock_.lock(); }
  ~CLockGuard() { lock_.unlock(); }
  CLockGuard(const CLockGuard&) = delete;
  CLockGuard& operator=(const CLockGuard&) = delete;

 private:
  const CLock& lock_;
};

// Spins on a CLock's spin flag for the length of a scope (yielding between attempts).
class SpinFlagGuard {
 public:
  explicit SpinFlagGuard(std::atomic<std::int32_t>& flag);
  ~SpinFlagGuard();
  SpinFlagGuard(const SpinFlagGuard&) = delete;
  SpinFlagGuard& operator=(const SpinFlagGuard&) = delete;

 private:
  std::atomic<std::int32_t>& flag_;
};
