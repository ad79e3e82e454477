/*
 * Hands out bytes that sit directly behind a 16-byte header and strings the headers into a singly
 * linked list that starts at the root. The public functions step back from the caller's pointer to
 * its header and check the magic words of the whole chain before they change or free anything. No
 * lock is taken, so calls on one chain must not overlap.
 */
#include "platform/com/TaskMemoryChain.h"

#include <cstddef>
#include <cstdint>

#include "platform/com/TaskMemory.h"
#include "platform/hresults.h"

namespace {

constexpr std::uint32_t kRootMagic = 0x11223344;
constexpr std::uint32_t kLinkedMagic = 0x55667788;

struct BlockHeader {
  std::uint32_t magic;
  std::uint32_t unused;
  BlockHeader* next;
};
// The caller's bytes start right after the header, so a multiple of 16 keeps the alignment malloc
// gives on common 64-bit platforms.
static_assert(sizeof(BlockHeader) == 16);

BlockHeader* headerOf(void* block) noexcept { return static_cast<BlockHeader*>(block) - 1; }
void* bytesOf(BlockHeader* header) noexcept { return header + 1; }

// The root's header when block is the root of a sound chain, else null.
BlockHeader* checkedRoot(void* block) noexcept {
  BlockHeader* root = headerOf(block);
  if (root->magic != kRootMagic) return nullptr;
  for (const BlockHeader* linked = root->next; linked != nullptr; linked = linked->next) {
    if (linked->magic != kLinkedMagic) return nullptr;
  }
  return root;
}

BlockHeader* newBlock(ULONG size, std::uint32_t magic) noexcept {
  // The header is added in the width of size_t, so a count near 4 GiB cannot wrap.
  auto* header = static_cast<BlockHeader*>(CoTaskMemAlloc(sizeof(BlockHeader) + static_cast<std::size_t>(size)));
  if (header != nullptr) *header = BlockHeader{magic, 0, nullptr};
  return header;
}

}  // namespace

HRESULT taskMemAllocateBuffer(ULONG size, void** out) noexcept {
  if (out == nullptr) return E_INVALIDARG;
  BlockHeader* header = newBlock(size, kRootMagic);
  if (header == nullptr) return E_OUTOFMEMORY;
  *out = bytesOf(header);
  return S_OK;
}

HRESULT taskMemAllocateMore(ULONG size, void* parent, void** out) noexcept {
  if (parent == nullptr || out == nullptr) return E_INVALIDARG;
  BlockHeader* last = checkedRoot(parent);
  if (last == nullptr) return E_INVALIDARG;
  BlockHeader* header = newBlock(size, kLinkedMagic);
  if (header == nullptr) return E_OUTOFMEMORY;
  while (last->next != nullptr) last = last->next;
  // The block is linked only once it exists, so a failed allocation leaves the chain as it was.
  last->next = header;
  *out = bytesOf(header);
  return S_OK;
}

HRESULT taskMemFreeBuffer(void* root) noexcept {
  if (root == nullptr) return S_OK;
  BlockHeader* block = checkedRoot(root);
  if (block == nullptr) return E_INVALIDARG;
  while (block != nullptr) {
    // The link lives inside the block, so it has to be read before the block is freed.
    BlockHeader* next = block->next;
    CoTaskMemFree(block);
    block = next;
  }
  return S_OK;
}
