#pragma once
// The column and sort arguments of IDbTable calls, built over vectors.

#include <algorithm>
#include <vector>

#include "platform/mapi/MapiStructs.h"

namespace tablesTesting {

// A property tag array over a vector, for setColumns and the like.
struct TagList {
  explicit TagList(std::vector<ULONG> tags) : words(1 + tags.size()) {
    words[0] = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), words.begin() + 1);
  }
  SPropTagArray* get() { return reinterpret_cast<SPropTagArray*>(words.data()); }
  std::vector<ULONG> words;
};

// A sort order set over a vector, for sortTable.
struct SortSet {
  SortSet(std::vector<SSortOrder> sorts, ULONG categories = 0, ULONG expanded = 0) : words(3 + 2 * sorts.size()) {
    auto* set = reinterpret_cast<SSortOrderSet*>(words.data());
    set->cSorts = static_cast<ULONG>(sorts.size());
    set->cCategories = categories;
    set->cExpanded = expanded;
    std::copy(sorts.begin(), sorts.end(), set->aSort);
  }
  SSortOrderSet* get() { return reinterpret_cast<SSortOrderSet*>(words.data()); }
  std::vector<ULONG> words;
};

}  // namespace tablesTesting
