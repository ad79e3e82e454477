#pragma once
// The memory of the leaf rows of one table load and of their value lists. The rows of a
// load are made together and mostly end together (the rowset's release or reload), so
// they come out of one arena: a row costs a pointer bump instead of a heap allocation,
// and the arena goes back to the heap in a few large blocks, instead of one free per row
// and list. A row gives nothing back on its own: its arena lives, through the allocator
// copy in the row's control block, until the last row made from it has gone, on
// whichever thread that happens. Only the load that made the arena takes memory from it.

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <optional>
#include <utility>

namespace DbTableRow {

using RowArena = std::shared_ptr<std::pmr::monotonic_buffer_resource>;

inline RowArena makeRowArena() { return std::make_shared<std::pmr::monotonic_buffer_resource>(); }

// An allocator for std::allocate_shared that keeps its arena alive.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;

  explicit ArenaAllocator(RowArena arena) noexcept : arena_(std::move(arena)) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t count) { return static_cast<T*>(arena_->allocate(count * sizeof(T), alignof(T))); }
  void deallocate(T* pointer, std::size_t count) noexcept {
    arena_->deallocate(pointer, count * sizeof(T), alignof(T));
  }

  const RowArena& arena() const noexcept { return arena_; }

  template <class U>
  friend bool operator==(const ArenaAllocator& left, const ArenaAllocator<U>& right) noexcept {
    return left.arena_ == right.arena();
  }
  template <class U>
  friend bool operator!=(const ArenaAllocator& left, const ArenaAllocator<U>& right) noexcept {
    return !(left == right);
  }

 private:
  RowArena arena_;
};

// Makes shared Ts from an arena, or from the heap without one. It keeps one allocator
// for all of them, so that a T costs no more than the allocator copy in its control
// block.
template <class T>
class ArenaFactory {
 public:
  ArenaFactory() = default;
  explicit ArenaFactory(const RowArena& arena) {
    if (arena) allocator_.emplace(arena);
  }

  template <class... Args>
  std::shared_ptr<T> make(Args&&... args) const {
    if (!allocator_) return std::make_shared<T>(std::forward<Args>(args)...);
    return std::allocate_shared<T>(*allocator_, std::forward<Args>(args)...);
  }

 private:
  std::optional<ArenaAllocator<T>> allocator_;
};

}  // namespace DbTableRow
