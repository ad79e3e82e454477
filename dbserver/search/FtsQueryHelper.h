#pragma once
// FtsQueryHelper: the full-text operations as the restriction translation uses them,
// over the match builder, so that both sides take the same list of indexed ids and each
// condition is evaluated by exactly one of them.

#include "dbserver/query/FullTextQuery.h"

class FtsQueryHelper final : public FullTextQuery {
 public:
  std::string restrictionToMatchQuery(FtsMatchState& state, const SRestriction& restriction) const override;
  bool isIndexedProperty(const SPropValue& value) const override;
};
