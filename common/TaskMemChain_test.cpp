#include "common/TaskMemChain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/hresults.h"

namespace {

std::uint32_t& magicOf(void* block) { return *reinterpret_cast<std::uint32_t*>(static_cast<char*>(block) - 16); }

// A root with three linked blocks, each filled to its full size (the sanitizer checks the bounds).
struct Chain {
  void* root = nullptr;
  std::vector<void*> linked;

  Chain() {
    EXPECT_EQ(taskMemAllocateBuffer(40, &root), S_OK);
    std::memset(root, 0xA5, 40);
    for (ULONG size : {1u, 0u, 300u}) {
      void* block = nullptr;
      EXPECT_EQ(taskMemAllocateMore(size, root, &block), S_OK);
      std::memset(block, 0x5A, size);
      linked.push_back(block);
    }
  }
};

TEST(TaskMemChain, FreeingTheRootFreesEveryBlock) {
  Chain chain;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(chain.root) % 16, 0u);
  EXPECT_EQ(taskMemFreeBuffer(chain.root), S_OK);  // the leak checker sees anything left behind
  EXPECT_EQ(taskMemFreeBuffer(nullptr), S_OK);
}

TEST(TaskMemChain, RefusesBlocksThatAreNotASoundRoot) {
  struct Case {
    const char* what;
    void* (*target)(Chain&);
    std::uint32_t* (*spoiledMagic)(Chain&);  // null: nothing overwritten
    std::uint32_t spoiledValue;
  } cases[] = {
      {"linked block as root", [](Chain& c) { return c.linked[0]; }, nullptr, 0},
      {"root magic overwritten", [](Chain& c) { return c.root; }, [](Chain& c) { return &magicOf(c.root); }, 0},
      {"linked magic overwritten", [](Chain& c) { return c.root; }, [](Chain& c) { return &magicOf(c.linked[2]); },
       0x11223344},
  };
  for (const auto& c : cases) {
    Chain chain;
    std::uint32_t* magic = c.spoiledMagic != nullptr ? c.spoiledMagic(chain) : nullptr;
    const std::uint32_t saved = magic != nullptr ? *magic : 0;
    if (magic != nullptr) *magic = c.spoiledValue;
    void* block = nullptr;
    EXPECT_EQ(taskMemAllocateMore(8, c.target(chain), &block), E_INVALIDARG) << c.what;
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(taskMemFreeBuffer(c.target(chain)), E_INVALIDARG) << c.what;
    // Nothing was freed: every block is still writable, and the mended chain frees whole.
    std::memset(chain.root, 0, 40);
    std::memset(chain.linked[2], 0, 300);
    if (magic != nullptr) *magic = saved;
    EXPECT_EQ(taskMemFreeBuffer(chain.root), S_OK) << c.what;
  }
}

TEST(TaskMemChain, MissingArguments) {
  void* root = nullptr;
  EXPECT_EQ(taskMemAllocateBuffer(8, nullptr), E_INVALIDARG);
  ASSERT_EQ(taskMemAllocateBuffer(8, &root), S_OK);
  void* block = nullptr;
  EXPECT_EQ(taskMemAllocateMore(8, nullptr, &block), E_INVALIDARG);
  EXPECT_EQ(taskMemAllocateMore(8, root, nullptr), E_INVALIDARG);
  EXPECT_EQ(taskMemFreeBuffer(root), S_OK);
}

TEST(TaskMemChain, SizesNearTheTopOfThe32BitRangeDoNotWrap) {
  // size + header computed in 32 bits would give a block of a few bytes.
  constexpr ULONG kSize = 0xFFFFFFF8u;
  void* root = nullptr;
  const HRESULT hr = taskMemAllocateBuffer(kSize, &root);
  ASSERT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY);
  if (hr != S_OK) GTEST_SKIP() << "no memory for a 4 GB block";
  static_cast<char*>(root)[0] = 1;
  static_cast<char*>(root)[kSize - 1] = 1;
  void* more = nullptr;
  ASSERT_EQ(taskMemAllocateMore(kSize, root, &more), S_OK);
  static_cast<char*>(more)[kSize - 1] = 1;
  EXPECT_EQ(taskMemFreeBuffer(root), S_OK);
}

}  // namespace
