/*
 * Exercises the chain through its public calls and, for the damage cases, through the magic word
 * 16 bytes in front of a caller's pointer. Tests that damage a word put it back before their last
 * free, because a refused free releases nothing and the blocks would leak.
 */
#include "platform/com/TaskMemoryChain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/hresults.h"

namespace {

TEST(TaskMemoryChain, LinkedBlocksGoWithTheirRoot) {
  void* root = nullptr;
  ASSERT_EQ(taskMemAllocateBuffer(16, &root), S_OK);
  std::memset(root, 0xAB, 16);
  void* linked[3] = {};
  for (void*& block : linked) ASSERT_EQ(taskMemAllocateMore(8, root, &block), S_OK);
  // Only the root heads a chain: a linked block is neither a parent nor freed alone.
  void* refused = nullptr;
  EXPECT_EQ(taskMemAllocateMore(8, linked[1], &refused), E_INVALIDARG);
  // The out pointer is written on success only, so it keeps its null.
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(taskMemFreeBuffer(linked[2]), E_INVALIDARG);
  EXPECT_EQ(taskMemFreeBuffer(root), S_OK);  // all four blocks; the sanitizer sees no leak
  EXPECT_EQ(taskMemFreeBuffer(nullptr), S_OK);
}

TEST(TaskMemoryChain, DamagedChainsAreRefusedAndNothingIsFreed) {
  void* root = nullptr;
  void* linked = nullptr;
  ASSERT_EQ(taskMemAllocateBuffer(4, &root), S_OK);
  ASSERT_EQ(taskMemAllocateMore(4, root, &linked), S_OK);
  auto* magic = reinterpret_cast<std::uint32_t*>(static_cast<char*>(linked) - 16);
  const std::uint32_t saved = *magic;
  *magic = 0;
  // The root's own magic is intact here; the refusal comes from the walk over the linked blocks.
  EXPECT_EQ(taskMemFreeBuffer(root), E_INVALIDARG);
  void* more = nullptr;
  EXPECT_EQ(taskMemAllocateMore(4, root, &more), E_INVALIDARG);
  *magic = saved;
  EXPECT_EQ(taskMemFreeBuffer(root), S_OK);
}

TEST(TaskMemoryChain, MissingArguments) {
  void* block = nullptr;
  EXPECT_EQ(taskMemAllocateBuffer(4, nullptr), E_INVALIDARG);
  EXPECT_EQ(taskMemAllocateMore(4, nullptr, &block), E_INVALIDARG);
  // Zero bytes still make a full root: the allocation holds the header alone, and its pointer
  // works as a parent and can be freed.
  ASSERT_EQ(taskMemAllocateBuffer(0, &block), S_OK);
  EXPECT_EQ(taskMemAllocateMore(4, block, nullptr), E_INVALIDARG);
  EXPECT_EQ(taskMemFreeBuffer(block), S_OK);
}

TEST(TaskMemoryChain, OverwrittenRootMagicIsRefusedAndNothingIsFreed) {
  void* root = nullptr;
  void* linked = nullptr;
  ASSERT_EQ(taskMemAllocateBuffer(4, &root), S_OK);
  ASSERT_EQ(taskMemAllocateMore(4, root, &linked), S_OK);
  auto* magic = reinterpret_cast<std::uint32_t*>(static_cast<char*>(root) - 16);
  // The value written next is the magic of linked blocks, so the root now looks like a valid block
  // of the wrong kind.
  const std::uint32_t saved = *magic;
  *magic = 0x55667788;
  EXPECT_EQ(taskMemFreeBuffer(root), E_INVALIDARG);
  std::memset(linked, 0, 4);  // still allocated
  *magic = saved;
  EXPECT_EQ(taskMemFreeBuffer(root), S_OK);
}

TEST(TaskMemoryChain, SizesNearTheTopOfThe32BitRangeDoNotWrap) {
  // size + header computed in 32 bits would give a block of a few bytes.
  constexpr ULONG kSize = 0xFFFFFFF8u;
  void* root = nullptr;
  // 0xFFFFFFF8 + 16 is 0x100000008, which cut to 32 bits would leave 8 bytes, less than the
  // header.
  const HRESULT hr = taskMemAllocateBuffer(kSize, &root);
  ASSERT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY);
  if (hr != S_OK) GTEST_SKIP() << "no memory for a 4 GB block";
  static_cast<char*>(root)[0] = 1;
  // Writing the last byte turns a block that is too short into an access outside it.
  static_cast<char*>(root)[kSize - 1] = 1;
  void* more = nullptr;
  ASSERT_EQ(taskMemAllocateMore(kSize, root, &more), S_OK);
  static_cast<char*>(more)[kSize - 1] = 1;
  EXPECT_EQ(taskMemFreeBuffer(root), S_OK);
}

}  // namespace
