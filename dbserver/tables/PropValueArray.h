#pragma once
// The value list of a table key (its sort, aggregation and aggregation-category values):
// count values in one MAPI allocation of the program's allocator triple, freed with it
// when owned. Always held by shared reference; copies of a key share it.

#include <memory>

#include "comsupport/MapiHolders.h"
#include "platform/mapi/MapiStructs.h"

namespace DbUtilities {

class PropValueArray {
 public:
  // Deep copies of the first count source values.
  PropValueArray(ULONG count, const SPropValue* source);
  // With copy set, deep copies of the holder's first count values; otherwise the
  // holder's buffer is taken over with its free function and owned flag, and the holder
  // is left empty.
  PropValueArray(ULONG count, MapiBufferHolder<SPropValue>& holder, bool copy);

  PropValueArray(const PropValueArray&) = delete;
  PropValueArray& operator=(const PropValueArray&) = delete;

  ULONG count() const noexcept { return count_; }
  const SPropValue* values() const noexcept { return values_.get(); }
  const SPropValue& operator[](ULONG index) const noexcept { return values_.get()[index]; }

 private:
  void copyFrom(const SPropValue* source);

  ULONG count_;
  MapiBufferHolder<SPropValue> values_;
};

using PropValueArrayPtr = std::shared_ptr<const PropValueArray>;

}  // namespace DbUtilities
