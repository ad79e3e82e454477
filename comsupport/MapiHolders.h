#pragma once
// Scoped owners of MAPI memory: each holds {free function, pointer, owned flag} and,
// when it ends still owning a non-null pointer, frees it.
//   MapiBufferHolder<T>  one chain root, freed with freeBuffer (result ignored)
//   MapiArrayHolder<T>   a two-root array (_SPropValueArray, _NOTIFICATION_ARRAY):
//                        the entries first, the header only when that succeeded
//   RowSetHolder         an SRowSet with its rows' values (freeRowSet)

#include <utility>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAllocFunctions.h"
#include "platform/mapi/MapiStructs.h"

namespace mapiHolderDetail {

struct FreeBlock {
  static void free(MapiFreeBufferFn freeBuffer, void* block) noexcept { freeBuffer(block); }
};
struct FreeTwoRoots {
  template <class Array>
  static void free(MapiFreeBufferFn freeBuffer, Array* array) noexcept {
    InternalMapiAlloc::freeTwoRootArray(array, freeBuffer);
  }
};
struct FreeRowSet {
  static void free(MapiFreeBufferFn freeBuffer, SRowSet* rows) noexcept {
    InternalMapiAlloc::freeRowSet(rows, freeBuffer);
  }
};

template <class T, class Policy>
class MapiHolder {
 public:
  explicit MapiHolder(MapiFreeBufferFn freeBuffer, T* pointer = nullptr, bool owned = true) noexcept
      : freeBuffer_(freeBuffer), pointer_(pointer), owned_(owned) {}
  MapiHolder(const MapiHolder&) = delete;
  MapiHolder& operator=(const MapiHolder&) = delete;
  MapiHolder(MapiHolder&& other) noexcept
      : freeBuffer_(other.freeBuffer_), pointer_(std::exchange(other.pointer_, nullptr)), owned_(other.owned_) {}
  MapiHolder& operator=(MapiHolder&& other) noexcept {
    if (this != &other) {
      reset();
      freeBuffer_ = other.freeBuffer_;
      pointer_ = std::exchange(other.pointer_, nullptr);
      owned_ = other.owned_;
    }
    return *this;
  }
  ~MapiHolder() { reset(); }

  T* get() const noexcept { return pointer_; }
  T* operator->() const noexcept { return pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }
  bool owned() const noexcept { return owned_; }

  // Frees what is held (when owned), then holds pointer.
  void reset(T* pointer = nullptr, bool owned = true) noexcept {
    if (owned_ && pointer_ != nullptr && freeBuffer_ != nullptr) Policy::free(freeBuffer_, pointer_);
    pointer_ = pointer;
    owned_ = owned;
  }
  // Frees what is held and gives the address at which a call can store a new pointer.
  T** out() noexcept {
    reset();
    return &pointer_;
  }
  // Gives the pointer up without freeing it.
  T* release() noexcept {
    owned_ = true;
    return std::exchange(pointer_, nullptr);
  }

 private:
  MapiFreeBufferFn freeBuffer_;
  T* pointer_;
  bool owned_;
};

}  // namespace mapiHolderDetail

template <class T = void>
using MapiBufferHolder = mapiHolderDetail::MapiHolder<T, mapiHolderDetail::FreeBlock>;
template <class T>
using MapiArrayHolder = mapiHolderDetail::MapiHolder<T, mapiHolderDetail::FreeTwoRoots>;
using RowSetHolder = mapiHolderDetail::MapiHolder<SRowSet, mapiHolderDetail::FreeRowSet>;
