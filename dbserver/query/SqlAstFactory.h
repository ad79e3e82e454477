#pragma once
// SqlAstFactory: the only creator of SQL condition nodes, and the operations on column
// references (building, hashing, ordering, rendering, renaming and the comparisons under
// an alias map). Stateless; any thread may call it.
//
// TRUE and FALSE are two process-wide nodes handed out by shared reference, so a
// condition is tested for them by pointer identity.
//
// Relational operators are the MAPI codes RELOP_LT ... RELOP_NE and
// kRelopCaseInsensitiveMatch, a case-insensitive match of strings; RELOP_RE and other
// codes are refused with MAPI_E_TOO_COMPLEX.

#include <set>
#include <string>
#include <vector>

#include "dbserver/db/QueryParam.h"
#include "dbserver/query/SqlAstTypes.h"
#include "platform/wintypes.h"

class SqlAstFactory {
 public:
  static constexpr ULONG kRelopCaseInsensitiveMatch = 100;

  static ConditionPtr createTrueNode();
  static ConditionPtr createFalseNode();
  static ConditionPtr createNoOpNode(const ConditionPtr& condition);
  // Free SQL text with one "?" per parameter, the parameters in placeholder order.
  static ConditionPtr createLeafNode(const ColumnRef& text);
  static ConditionPtr createLeafNode(const ColumnRef& text, const QueryParam& param);
  static ConditionPtr createLeafNode(const ColumnRef& text, const QueryParam& first, const QueryParam& second);
  static ConditionPtr createLeafNode(const ColumnRef& text, const std::vector<QueryParam>& params);
  static ConditionPtr createColumnEqualsNode(const ColumnRef& left, const ColumnRef& right, bool like);
  static ConditionPtr createColumnNotEqualsNode(const ColumnRef& left, const ColumnRef& right);
  static ConditionPtr createEqualsNode(const ColumnRef& column, const QueryParam& value, bool like);
  static ConditionPtr createNotEqualsNode(const ColumnRef& column, const QueryParam& value);
  static ConditionPtr createIsNullNode(const ColumnRef& column);
  static ConditionPtr createIsNotNullNode(const ColumnRef& column);
  static ConditionPtr createInNode(const ColumnRef& column, const std::set<QueryParam>& values);
  static ConditionPtr createNotInNode(const ColumnRef& column, const std::set<QueryParam>& values);
  // The non-empty arguments, in argument order; more children go in with addConditionTo*.
  static ConditionPtr createAndNode(ConditionPtr c1 = {}, ConditionPtr c2 = {}, ConditionPtr c3 = {},
                                    ConditionPtr c4 = {}, ConditionPtr c5 = {});
  static ConditionPtr createOrNode(ConditionPtr c1 = {}, ConditionPtr c2 = {}, ConditionPtr c3 = {},
                                   ConditionPtr c4 = {}, ConditionPtr c5 = {});
  static ConditionPtr createNotNode(const ConditionPtr& condition);
  // column op ?, the value bound.
  static ConditionPtr createComparisonNode(const ColumnRef& column, ULONG relop, const QueryParam& value);
  // left op right.
  static ConditionPtr createComparisonNode(const ColumnRef& left, ULONG relop, const ColumnRef& right);
  // TRUE or FALSE: the comparison of two values known while the query is built.
  static ConditionPtr createRelationNode(std::int64_t left, ULONG relop, std::int64_t right);
  // " < ", " <= ", " > ", " >= ", " = ", " != ".
  static std::string relopToString(ULONG relop);
  // The node must be an AND (OR) node, else MAPI_E_TOO_COMPLEX.
  static void addConditionToAndNode(const ConditionPtr& node, const ConditionPtr& condition);
  static void addConditionToOrNode(const ConditionPtr& node, const ConditionPtr& condition);

  static ColumnRef createEmptyColumnRef();
  static ColumnRef createExpressionRef(const std::string& text);
  static ColumnRef createColumnRef(const std::string& alias, const std::string& column);
  static ColumnRef createColumnRef(const std::string& a1, const std::string& c1, const std::string& a2,
                                   const std::string& c2);
  static ColumnRef createColumnRef(const std::string& a1, const std::string& c1, const std::string& a2,
                                   const std::string& c2, const std::string& a3, const std::string& c3);
  static void appendColumnRef(ColumnRef& list, const std::string& alias, const std::string& text);
  static void prependColumnRef(ColumnRef& list, const std::string& alias, const std::string& text);
  static void appendColumnRefs(ColumnRef& list, const ColumnRef& other);
  // name( list ); an empty name leaves the list as it is.
  static void wrapColumnRefInFunction(ColumnRef& list, const std::string& function);

  // FNV-1a of the bytes, each widened as a signed byte.
  static std::uint32_t hashColumnText(const std::string& text);
  // The texts alone: lists that differ only in their aliases hash alike.
  static std::uint32_t hashColumnRef(const ColumnRef& list);
  // Lexicographic over the pieces, pieces as unsigned bytes: negative, zero or positive.
  static int compareColumnRefs(const ColumnRef& list, const ColumnRef& other);
  static std::uint32_t getColumnRefTextLength(const ColumnRef& list);
  // alias.text per pair, plain text for an empty alias, and a text "null" (any case) alone.
  static void appendColumnRefSql(const ColumnRef& list, std::string& out);
  static std::string columnRefToString(const ColumnRef& list);
  static void renameColumnRefAliases(ColumnRef& list, const AliasMap& map);
  static void countColumnRefAliases(const ColumnRef& list, AliasCounts& counts);

  // Whether `other` reads the same as `list` once its aliases are mapped onto those of
  // `list`; the map (aliases of `other` to aliases of `list`) is filled on the way. Two
  // different aliases may be mapped when the joiner says their joins are mergeable,
  // equal, or (the third) equal with every mapped alias single-valued.
  static bool equalsMergeable(const ColumnRef& list, const JoinerPtr& joiner, const ColumnRef& other, AliasMap& map);
  static bool equalsUnderMapping(const ColumnRef& list, const JoinerPtr& joiner, const ColumnRef& other, AliasMap& map);
  static bool equalsUnderSingleValueMapping(const ColumnRef& list, const JoinerPtr& joiner, const ColumnRef& other,
                                            AliasMap& map);
};
