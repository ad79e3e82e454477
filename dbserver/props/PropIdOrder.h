#pragma once
// Maps keyed by property tag that compare only the property id (the high 16 bits), so
// that a lookup with any type of a tag finds the entry of its id.

#include <map>

#include "platform/wintypes.h"

struct PropIdLess {
  bool operator()(ULONG a, ULONG b) const noexcept { return (a >> 16) < (b >> 16); }
};

template <class T>
using PropIdMap = std::map<ULONG, T, PropIdLess>;
