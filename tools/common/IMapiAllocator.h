#pragma once
// The tools' reach to the MAPI library's memory: MAPI hands out row sets, value arrays
// and error records that only its own free function may free, and values passed to it
// are allocated with its allocation functions.

#include "platform/com/Unknown.h"
#include "platform/mapi/MapiEntryPoints.h"

VESK_DEFINE_IID(IID_IMapiAllocator, 0xB4B2E014, 0xBBEC, 0x444E, 0x8A, 0xEF, 0x34, 0xC6, 0x81, 0x1F, 0x3C, 0xDC);

struct IMapiAllocator : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IMapiAllocator; }

  // As MAPIAllocateBuffer.
  virtual HRESULT allocate(ULONG size, void** block) = 0;
  // As MAPIAllocateMore: the new block is freed with parent.
  virtual HRESULT allocateMore(ULONG size, void* parent, void** block) = 0;
  // As MAPIFreeBuffer.
  virtual ULONG free(void* block) = 0;
  // The three functions behind the operations; null outs are skipped. Always S_OK.
  virtual HRESULT getFunctions(LPMAPIALLOCATEBUFFER* allocate, LPMAPIALLOCATEMORE* allocateMore,
                               LPMAPIFREEBUFFER* free) = 0;

 protected:
  ~IMapiAllocator() = default;
};
