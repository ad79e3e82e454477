#pragma once
// The allocator of the cache backup tool: IMapiAllocator over the policy's three
// functions (by default the tools' lazily bound MAPI entry points). Built on the
// program's COM templates: QueryInterface asks the (empty) table of delegated
// interfaces first, then answers IMapiAllocator and IUnknown.

#include <new>

#include "comsupport/IUnknownImpl.h"
#include "mapiloader/ToolsMapi.h"
#include "tools/common/IMapiAllocator.h"

namespace MapiAllocator {

// The policy over the process's lazily bound entry points.
template <int>
struct RealMapiAllocatorFunc {
  static constexpr LPMAPIALLOCATEBUFFER allocate = &mapiLoader::lazyMAPIAllocateBuffer;
  static constexpr LPMAPIALLOCATEMORE allocateMore = &mapiLoader::lazyMAPIAllocateMore;
  static constexpr LPMAPIFREEBUFFER free = &mapiLoader::lazyMAPIFreeBuffer;
};

template <class Functions>
class MapiAllocatorTemplate final : public IUnknownImpl<IMapiAllocator> {
 public:
  // The new allocator in out with one reference; E_OUTOFMEMORY when it cannot be made.
  static HRESULT create(IMapiAllocator** out) {
    auto* object = new (std::nothrow) MapiAllocatorTemplate();
    if (object == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(IID_IMapiAllocator, reinterpret_cast<void**>(out));
    object->Release();
    return hr;
  }

  HRESULT allocate(ULONG size, void** block) override { return Functions::allocate(size, block); }
  HRESULT allocateMore(ULONG size, void* parent, void** block) override {
    return Functions::allocateMore(size, parent, block);
  }
  ULONG free(void* block) override { return Functions::free(block); }
  HRESULT getFunctions(LPMAPIALLOCATEBUFFER* allocate, LPMAPIALLOCATEMORE* allocateMore,
                       LPMAPIFREEBUFFER* free) override {
    if (allocate != nullptr) *allocate = Functions::allocate;
    if (allocateMore != nullptr) *allocateMore = Functions::allocateMore;
    if (free != nullptr) *free = Functions::free;
    return S_OK;
  }

 private:
  MapiAllocatorTemplate() = default;
};

}  // namespace MapiAllocator

using MapiAllocatorTemplate = MapiAllocator::MapiAllocatorTemplate<MapiAllocator::RealMapiAllocatorFunc<0>>;
