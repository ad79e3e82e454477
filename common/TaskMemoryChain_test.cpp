#include "common/TaskMemoryChain.h"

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
  ASSERT_EQ(taskMemAllocateBuffer(0, &block), S_OK);
  EXPECT_EQ(taskMemAllocateMore(4, block, nullptr), E_INVALIDARG);
  EXPECT_EQ(taskMemFreeBuffer(block), S_OK);
}

}  // namespace
