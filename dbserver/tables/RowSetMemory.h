#pragma once
// The memory of the index entries of a rowset tree. A rowset makes one pool and every
// level of its tree shares it, so that the entries of tens of thousands of rows come out
// of a few large blocks, which go back to the heap together when the tree ends, instead
// of one small allocation per entry and index. The pool has no lock of its own: like the
// tree, it is used under the table's lock only.

#include <memory>
#include <memory_resource>

namespace DbTableRowSet {

// Held by the rowset and by each level, so that the pool outlives every entry taken from
// it; empty stands for the global heap (a level made on its own, without a rowset).
using RowSetMemory = std::shared_ptr<std::pmr::memory_resource>;

template <class T>
using RowSetAllocator = std::pmr::polymorphic_allocator<T>;

inline RowSetMemory makeRowSetMemory() { return std::make_shared<std::pmr::unsynchronized_pool_resource>(); }

inline std::pmr::memory_resource* resourceOf(const RowSetMemory& memory) noexcept {
  return memory ? memory.get() : std::pmr::new_delete_resource();
}

}  // namespace DbTableRowSet
