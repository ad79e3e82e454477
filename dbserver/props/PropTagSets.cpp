/*
 * Turns tag sets and collected write problems into MAPI arrays in task memory, and tags into log
 * text. The array builders allocate for the exact count, fill the array and only then store it in
 * the caller's pointer.
 */
#include "dbserver/props/PropTagSets.h"

#include <cstdio>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"

void makePropTagArray(const PropTagSet& tags, SPropTagArray** out) {
  SPropTagArray* array = nullptr;
  InternalMapiAlloc::allocSPropTagArray(&array, static_cast<ULONG>(tags.size()), nullptr,
                                        MapiAlloc::taskMemoryFunctions());
  ULONG i = 0;
  for (const ULONG tag : tags) array->aulPropTag[i++] = tag;
  *out = array;
}

void makeProblemArray(const std::vector<PropProblem>& problems, SPropProblemArray** out) {
  if (out == nullptr || problems.empty()) return;
  SPropProblemArray* array = nullptr;
  InternalMapiAlloc::allocSPropProblemArray(&array, static_cast<ULONG>(problems.size()), nullptr,
                                            MapiAlloc::taskMemoryFunctions());
  array->cProblem = static_cast<ULONG>(problems.size());
  for (std::size_t i = 0; i < problems.size(); ++i)
    array->aProblem[i] = SPropProblem{problems[i].index, problems[i].tag, problems[i].scode};
  *out = array;
}

std::string tagListText(const PropTagSet& tags) {
  std::string text;
  // Nine characters a tag, a blank and eight digits, so appending needs no further allocation.
  text.reserve(tags.size() * 9);
  char item[16];
  for (const ULONG tag : tags) {
    std::snprintf(item, sizeof item, " %08x", static_cast<unsigned>(tag));
    text += item;
  }
  return text;
}

std::string tagListText(ULONG count, const ULONG* tags) {
  if (tags == nullptr) return {};
  // Going through a set sorts the tags and drops repeats, so the text can list fewer tags than
  // count.
  return tagListText(PropTagSet(tags, tags + count));
}
