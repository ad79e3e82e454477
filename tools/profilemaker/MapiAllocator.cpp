/*
 * Makes a COM object that holds three MAPI memory functions and forwards to them. The outer create
 * has the inner one check the functions and build the object, then trades the creation reference
 * for one on IMapiAllocator. Errors on the way are raised, not returned.
 */
#include "tools/profilemaker/MapiAllocator.h"

#include <new>

#include "common/ErrorLocation.h"

namespace profileMaker::Utilities {

void MapiAllocator::create(LPMAPIALLOCATEBUFFER allocate, LPMAPIALLOCATEMORE allocateMore, LPMAPIFREEBUFFER free,
                           IMapiAllocator** out) {
  detail::MapiAllocatorImpl* object = nullptr;
  detail::MapiAllocatorImpl::create(allocate, allocateMore, free, &object);
  // The query adds the caller's reference and Release drops the creation one. If the query fails,
  // for instance for a null out, Release destroys the object.
  const HRESULT hr = object->QueryInterface(IID_IMapiAllocator, reinterpret_cast<void**>(out));
  object->Release();
  if (FAILED(hr)) VESK_HERE("Utilities::MapiAllocator::create").raise(hr);
}

namespace detail {

MapiAllocatorImpl::MapiAllocatorImpl(LPMAPIALLOCATEBUFFER allocate, LPMAPIALLOCATEMORE allocateMore,
                                     LPMAPIFREEBUFFER free)
    : allocate_(allocate), allocateMore_(allocateMore), free_(free) {
  // Registered through the same base as IMapiAllocator in create, so both queries give one
  // pointer.
  addOwnInterface(IID_IUnknown, static_cast<IMapiAllocator*>(this));
}

void MapiAllocatorImpl::create(LPMAPIALLOCATEBUFFER allocate, LPMAPIALLOCATEMORE allocateMore, LPMAPIFREEBUFFER free,
                               MapiAllocatorImpl** out) {
  const auto where = VESK_HERE("Utilities::detail::MapiAllocatorImpl::create");
  // Checked once here; the members are const, so the forwarding calls need no null check.
  if (allocate == nullptr || allocateMore == nullptr || free == nullptr) where.raise(E_INVALIDARG);
  if (out == nullptr) where.raise(E_INVALIDARG);
  MapiAllocatorImpl* object = nullptr;
  try {
    object = new MapiAllocatorImpl(allocate, allocateMore, free);
    object->addOwnInterface(IID_IMapiAllocator, static_cast<IMapiAllocator*>(object));
  } catch (const std::bad_alloc&) {
    // Null when new itself failed, set when the registration ran out of memory; delete handles
    // both.
    delete object;
    where.raise(E_OUTOFMEMORY);
  }
  *out = object;
}

HRESULT MapiAllocatorImpl::getFunctions(LPMAPIALLOCATEBUFFER* allocate, LPMAPIALLOCATEMORE* allocateMore,
                                        LPMAPIFREEBUFFER* free) {
  if (allocate != nullptr) *allocate = allocate_;
  if (allocateMore != nullptr) *allocateMore = allocateMore_;
  if (free != nullptr) *free = free_;
  return S_OK;
}

}  // namespace detail
}  // namespace profileMaker::Utilities
