/*
 * Implements lock handles that share one heap block holding the reference count, the spin flag and
 * the recursive mutex. Copying a handle adds a reference, and the last release deletes the block.
 */
#include "common/Lock.h"

#include <thread>

// The count starts at 1 for the handle that creates the block.
struct CLock::Block {
  std::atomic<std::int32_t> references{1};
  std::atomic<std::int32_t> spin{0};
  std::recursive_mutex section;
};

CLock::CLock() : block_(new Block) {}

CLock::CLock(const CLock& other) noexcept : block_(other.block_) {
  block_->references.fetch_add(1, std::memory_order_relaxed);
}

CLock& CLock::operator=(const CLock& other) noexcept {
  if (block_ != other.block_) {
    // The new block is referenced before the old one is released; handles already sharing a block
    // need no change.
    other.block_->references.fetch_add(1, std::memory_order_relaxed);
    release();
    block_ = other.block_;
  }
  return *this;
}

CLock::~CLock() { release(); }

void CLock::release() noexcept {
  // Acquire-release ordering makes the other handles' earlier work visible to the one that deletes
  // the block.
  if (block_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
}

void CLock::lock() const { block_->section.lock(); }

bool CLock::tryLock() const { return block_->section.try_lock(); }

void CLock::unlock() const { block_->section.unlock(); }

std::atomic<std::int32_t>& CLock::spinFlag() const noexcept { return block_->spin; }

SpinFlagGuard::SpinFlagGuard(std::atomic<std::int32_t>& flag) : flag_(flag) {
  std::int32_t expected = 0;
  while (!flag_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    // A failed exchange stores the value it saw in expected; without the reset, the next attempt
    // would match 1 and enter while the flag is still held.
    expected = 0;
    std::this_thread::yield();
  }
}

SpinFlagGuard::~SpinFlagGuard() { flag_.store(0, std::memory_order_release); }
