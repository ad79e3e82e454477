#pragma once
// The ordered tag sets the property operations build their lists in, the problems a
// write or delete collects, and their hand-out as MAPI arrays in task memory.

#include <set>
#include <string>
#include <vector>

#include "platform/mapi/MapiStructs.h"

// Ascending by the whole tag, each tag once: two types of one id are two entries.
using PropTagSet = std::set<ULONG>;

// One value or tag that a write or delete could not handle.
struct PropProblem {
  // The position in the caller's array.
  ULONG index;
  // The tag as the caller gave it.
  ULONG tag;
  HRESULT scode;
};

// A new tag array in task memory holding the set in its order (count 0 for an empty set).
void makePropTagArray(const PropTagSet& tags, SPropTagArray** out);
// Nothing when out is null or there are no problems (out keeps what the caller set);
// otherwise a new problem array in task memory, in order.
void makeProblemArray(const std::vector<PropProblem>& problems, SPropProblemArray** out);
// The tags as log lines write them: for each tag of the set, a blank and eight lower-case
// hexadecimal digits.
std::string tagListText(const PropTagSet& tags);
std::string tagListText(ULONG count, const ULONG* tags);
