/*
 * Both methods forward to ftsQuery and keep no state; the builder only appends, so the expression
 * starts from an empty string.
 */
#include "dbserver/search/FtsQueryHelper.h"

#include "dbserver/search/FtsQuery.h"

std::string FtsQueryHelper::restrictionToMatchQuery(FtsMatchState& state, const SRestriction& restriction) const {
  std::string text;
  ftsQuery::restrictionToMatchQuery(state, restriction, text);
  return text;
}

bool FtsQueryHelper::isIndexedProperty(const SPropValue& value) const { return ftsQuery::isIndexedProperty(value); }
