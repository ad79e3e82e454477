#pragma once
// One row of a search folder's result set (table search_results): the message found and
// the folder that holds it. The in-memory set orders by the message in the GUID order.

#include "common/Guid.h"

struct SearchResult {
  Guid parentId;
  Guid resultId;  // zero: no result
  bool unread = false;
};

struct SearchResultOrder {
  using is_transparent = void;
  bool operator()(const SearchResult& a, const SearchResult& b) const noexcept { return a.resultId < b.resultId; }
  bool operator()(const SearchResult& a, const Guid& b) const noexcept { return a.resultId < b; }
  bool operator()(const Guid& a, const SearchResult& b) const noexcept { return a < b.resultId; }
};
