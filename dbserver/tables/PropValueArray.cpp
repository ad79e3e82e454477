/*
 * Fills a key's value list either with deep copies placed in a newly allocated buffer or by moving
 * the caller's holder in, which copies nothing.
 */
#include "dbserver/tables/PropValueArray.h"

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"

namespace DbUtilities {

PropValueArray::PropValueArray(ULONG count, const SPropValue* source)
    : count_(count), values_(MapiAlloc::taskMemoryFunctions().freeBuffer) {
  copyFrom(source);
}

PropValueArray::PropValueArray(ULONG count, MapiBufferHolder<SPropValue>& holder, bool copy)
    : count_(count), values_(MapiAlloc::taskMemoryFunctions().freeBuffer) {
  if (copy) {
    copyFrom(holder.get());
  } else {
    values_ = std::move(holder);
  }
}

void PropValueArray::copyFrom(const SPropValue* source) {
  // A count of zero allocates nothing and never reads source, which may then be null.
  if (count_ == 0) return;
  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  InternalMapiAlloc::allocSProp(values_.out(), count_, nullptr, alloc);
  for (ULONG i = 0; i < count_; ++i) InternalMapiAlloc::copySProp(&source[i], &values_.get()[i], values_.get(), alloc);
}

}  // namespace DbUtilities
