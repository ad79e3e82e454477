#include "common/TaskMemChain.h"

#include <cstdint>

#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"

namespace {

constexpr std::uint32_t kRootMagic = 0x11223344;
constexpr std::uint32_t kLinkedMagic = 0x55667788;

struct BlockHeader {
  std::uint32_t magic;
  std::uint32_t padding;
  BlockHeader* next;
};
static_assert(sizeof(BlockHeader) == 16);

BlockHeader* headerOf(void* block) noexcept { return static_cast<BlockHeader*>(block) - 1; }

// A new block with its header filled; the size is computed in 64 bits so that no size
// a caller passes can wrap into a block shorter than asked for.
void* allocateBlock(ULONG size, std::uint32_t magic) noexcept {
  auto* header = static_cast<BlockHeader*>(CoTaskMemAlloc(SIZE_T{size} + sizeof(BlockHeader)));
  if (header == nullptr) return nullptr;
  *header = BlockHeader{magic, 0, nullptr};
  return header + 1;
}

// True when `root` heads a chain: root magic, then only linked blocks.
bool isSoundChain(const BlockHeader* root) noexcept {
  if (root->magic != kRootMagic) return false;
  for (const BlockHeader* block = root->next; block != nullptr; block = block->next) {
    if (block->magic != kLinkedMagic) return false;
  }
  return true;
}

}  // namespace

HRESULT taskMemAllocateBuffer(ULONG size, void** out) noexcept {
  if (out == nullptr) return E_INVALIDARG;
  void* block = allocateBlock(size, kRootMagic);
  if (block == nullptr) return E_OUTOFMEMORY;
  *out = block;
  return S_OK;
}

HRESULT taskMemAllocateMore(ULONG size, void* parent, void** out) noexcept {
  if (parent == nullptr || out == nullptr) return E_INVALIDARG;
  BlockHeader* root = headerOf(parent);
  if (!isSoundChain(root)) return E_INVALIDARG;
  void* block = allocateBlock(size, kLinkedMagic);
  if (block == nullptr) return E_OUTOFMEMORY;
  BlockHeader* last = root;
  while (last->next != nullptr) last = last->next;
  last->next = headerOf(block);
  *out = block;
  return S_OK;
}

HRESULT taskMemFreeBuffer(void* root) noexcept {
  if (root == nullptr) return S_OK;
  BlockHeader* block = headerOf(root);
  if (!isSoundChain(block)) return E_INVALIDARG;
  while (block != nullptr) {
    BlockHeader* next = block->next;
    CoTaskMemFree(block);
    block = next;
  }
  return S_OK;
}
