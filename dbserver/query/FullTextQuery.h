#pragma once
// FullTextQuery: what the restriction translation uses of the full-text index when a
// search is answered from it: the MATCH text of a restriction and the indexed property
// ids.

#include <string>

#include "dbserver/query/FtsMatchState.h"
#include "platform/mapi/MapiStructs.h"

class FullTextQuery {
 public:
  virtual ~FullTextQuery() = default;
  // The MATCH text of the restriction; empty when the index answers no part of it. The
  // state is set when the index must not be used for it.
  virtual std::string restrictionToMatchQuery(FtsMatchState& state, const SRestriction& restriction) const = 0;
  // Whether the value's property id is one of the indexed ids.
  virtual bool isIndexedProperty(const SPropValue& value) const = 0;
};
