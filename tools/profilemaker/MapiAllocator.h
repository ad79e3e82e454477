#pragma once
// ProfileMaker's allocator: IMapiAllocator over three MAPI memory functions given at
// creation.

#include "tools/common/IMapiAllocator.h"
#include "tools/profilemaker/UnknownImpl.h"

namespace profileMaker::Utilities {

class MapiAllocator : public IMapiAllocator {
 public:
  // The new allocator in out, with one reference. Raises HResultException:
  // E_INVALIDARG for a null function or out pointer, E_OUTOFMEMORY.
  static void create(LPMAPIALLOCATEBUFFER allocate, LPMAPIALLOCATEMORE allocateMore, LPMAPIFREEBUFFER free,
                     IMapiAllocator** out);

 protected:
  ~MapiAllocator() = default;
};

namespace detail {

class MapiAllocatorImpl final : public MapiAllocator, public UnknownImpl<MapiAllocatorImpl, MapiAllocatorImpl> {
 public:
  // The new object in out with its creation reference; raises as MapiAllocator::create.
  static void create(LPMAPIALLOCATEBUFFER allocate, LPMAPIALLOCATEMORE allocateMore, LPMAPIFREEBUFFER free,
                     MapiAllocatorImpl** out);

  HRESULT QueryInterface(REFIID iid, void** out) override { return internalQueryInterface(iid, out); }
  ULONG AddRef() override { return internalAddRef(); }
  ULONG Release() override { return internalRelease(); }

  HRESULT allocate(ULONG size, void** block) override { return allocate_(size, block); }
  HRESULT allocateMore(ULONG size, void* parent, void** block) override { return allocateMore_(size, parent, block); }
  ULONG free(void* block) override { return free_(block); }
  HRESULT getFunctions(LPMAPIALLOCATEBUFFER* allocate, LPMAPIALLOCATEMORE* allocateMore,
                       LPMAPIFREEBUFFER* free) override;

 private:
  MapiAllocatorImpl(LPMAPIALLOCATEBUFFER allocate, LPMAPIALLOCATEMORE allocateMore, LPMAPIFREEBUFFER free);

  const LPMAPIALLOCATEBUFFER allocate_;
  const LPMAPIALLOCATEMORE allocateMore_;
  const LPMAPIFREEBUFFER free_;
};

}  // namespace detail
}  // namespace profileMaker::Utilities
