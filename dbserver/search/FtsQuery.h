#pragma once
// ftsQuery: the full-text expression (the text inside MATCH('...') of a query on an
// index table) of the conditions of a restriction that the index answers, and the
// index's column names of property tags.
//
// A content or property condition on an indexed id becomes "(@(short,long) words)".
// AND joins with " ", OR with " | ", NOT is "(!(...))", a sub-object group
// "( (...) )"; comments and annotations pass their child through. The state is set
// when the index cannot answer the whole restriction soundly: an index-blocking id
// anywhere, a property condition on an indexed id with an operator other than
// RELOP_EQ, an indexed condition without text, an OR that matches in part while one of
// its branches is not wholly answered by the index, or an AND or OR below a NOT with
// such a branch. A search then runs without the index.

#include <string>

#include "dbserver/query/FtsMatchState.h"
#include "platform/mapi/MapiStructs.h"

namespace ftsQuery {

// The field of a tag: "number" and "real_number" for the numeric types, the index
// column of a string property, empty for other types.
std::string getFieldName(ULONG tag);
// The long column of a string property; empty for other types.
std::string getLongFieldName(ULONG tag);

// Appends the expression of the whole restriction and updates the state.
void restrictionToMatchQuery(FtsMatchState& state, const SRestriction& restriction, std::string& text);

// The walk of one node: appends its expression to `out`; `answered` is cleared unless
// the node's whole truth is in its expression.
void buildMatchExpression(FtsMatchState& state, const SRestriction& node, std::string& out, bool negated,
                          bool& answered);

// "(" field part " " escaped value text ")" of one value, empty when its type has no
// field. A value of a numeric type raises MAPI_E_TOO_COMPLEX.
std::string buildFieldCondition(FtsMatchState& state, const SPropValue& value);

// Whether the index answers a condition on the value: its id is indexed and, for a
// string value, its text holds a word (IndexedFieldsHelper::hasIndexWord). A condition
// on a text of punctuation or symbols only is left out of the expression, unanswered,
// and the statement evaluates it.
bool isIndexedProperty(const SPropValue& value) noexcept;

}  // namespace ftsQuery
