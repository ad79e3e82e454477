#pragma once
// A MAPI allocator for tests: the task-memory chain allocator, watched. It knows every
// live block and its chain root, refuses (and reports) frees of blocks that are not
// live, and can make the n-th allocation fail with E_OUTOFMEMORY.
// MapiMemoryTest checks after each test that no chain root is left allocated.

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <map>
#include <vector>

#include "comsupport/MapiAllocFunctions.h"
#include "platform/com/TaskMemoryChain.h"
#include "platform/hresults.h"

namespace vesk::testing {

class TrackingAllocator {
 public:
  static const MapiAllocFunctions& functions() {
    static constexpr MapiAllocFunctions record{allocateBuffer, allocateMore, freeBuffer};
    return record;
  }

  // Frees whatever is still live and forgets all counts.
  static void reset() {
    State& s = state();
    std::vector<const char*> roots;
    for (const auto& [address, block] : s.blocks) {
      if (block.root == address) roots.push_back(address);
    }
    for (const char* root : roots) taskMemFreeBuffer(const_cast<char*>(root));
    s = State{};
  }

  static std::size_t liveRoots() {
    std::size_t count = 0;
    for (const auto& [address, block] : state().blocks) count += block.root == address ? 1 : 0;
    return count;
  }
  static std::size_t liveBlocks() { return state().blocks.size(); }
  static int allocations() { return state().allocations; }

  // The chain root of the live block that holds address, or null.
  static const void* rootOf(const void* address) {
    const auto& blocks = state().blocks;
    const char* p = static_cast<const char*>(address);
    auto it = blocks.upper_bound(p);
    if (it == blocks.begin()) return nullptr;
    --it;
    const bool inside = p < it->first + it->second.size || (it->second.size == 0 && p == it->first);
    return inside ? it->second.root : nullptr;
  }

  // The n-th allocation from now (1 = the next one) fails; 0 lets all succeed.
  static void failAt(int n) { state().failAt = n; }

 private:
  struct Block {
    std::size_t size;
    const char* root;
  };
  struct State {
    std::map<const char*, Block> blocks;
    int allocations = 0;
    int failAt = 0;
  };
  static State& state() {
    static State instance;
    return instance;
  }

  static bool shouldFail() {
    State& s = state();
    ++s.allocations;
    return s.failAt != 0 && --s.failAt == 0;
  }

  static HRESULT allocateBuffer(ULONG size, void** out) {
    if (shouldFail()) return E_OUTOFMEMORY;
    const HRESULT hr = taskMemAllocateBuffer(size, out);
    if (SUCCEEDED(hr)) {
      const char* block = static_cast<const char*>(*out);
      state().blocks[block] = Block{size, block};
    }
    return hr;
  }

  static HRESULT allocateMore(ULONG size, void* parent, void** out) {
    if (shouldFail()) return E_OUTOFMEMORY;
    const HRESULT hr = taskMemAllocateMore(size, parent, out);
    if (SUCCEEDED(hr)) state().blocks[static_cast<const char*>(*out)] = Block{size, static_cast<const char*>(parent)};
    return hr;
  }

  static HRESULT freeBuffer(void* block) {
    if (block == nullptr) return S_OK;
    auto& blocks = state().blocks;
    const auto found = blocks.find(static_cast<const char*>(block));
    if (found == blocks.end()) {
      ADD_FAILURE() << "free of a block that is not live: " << block;
      return E_INVALIDARG;
    }
    const HRESULT hr = taskMemFreeBuffer(block);
    if (SUCCEEDED(hr)) {
      for (auto it = blocks.begin(); it != blocks.end();) {
        it = it->second.root == found->first && it != found ? blocks.erase(it) : std::next(it);
      }
      blocks.erase(found);
    }
    return hr;
  }
};

class MapiMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { TrackingAllocator::reset(); }
  void TearDown() override {
    EXPECT_EQ(TrackingAllocator::liveRoots(), 0u) << "MAPI memory left allocated";
    TrackingAllocator::reset();
  }

  const MapiAllocFunctions& alloc = TrackingAllocator::functions();
};

}  // namespace vesk::testing
