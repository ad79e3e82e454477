/*
 * Builds the nodes of a condition tree and decides which node class a request gets. Equality, null
 * tests and set membership become typed nodes that keep column and value apart, while the ordering
 * comparisons become leaf nodes of free text with bound parameters. AND and OR nodes start from
 * their non-empty arguments and can grow through the two add functions, which check the node's
 * kind before they cast it. Operators without an SQL form end in one shared refusal, which throws
 * before a node is built.
 */
#include "dbserver/query/SqlAstFactory.h"

#include <memory>

#include "common/ErrorLocation.h"
#include "dbserver/query/SqlAstNodes.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// Raises the refusal of an operator without SQL: RELOP_RE and unknown codes.
[[noreturn]] void refuseOperator(const char* function, ULONG relop) {
  if (relop == RELOP_RE)
    ErrorLocation{__FILE__, __LINE__, function}.raise(MAPI_E_TOO_COMPLEX,
                                                      L"RES_PROPERTY: operator RELOP_RE not supported");
  // The code is printed as a signed number, so 0xFFFFFFFF appears as -1.
  ErrorLocation{__FILE__, __LINE__, function}.raiseFormatted(
      MAPI_E_TOO_COMPLEX, "RES_PROPERTY: unsupported operator id=%d", static_cast<int>(relop));
}

// Empty children are skipped, which is what lets the callers default their unused arguments. The
// cast is unchecked, so the node passed in must be an AND or OR node. With no child at all the
// result is a connective without children, not a TRUE or FALSE node.
ConditionPtr connective(ConditionPtr node, std::initializer_list<ConditionPtr> children) {
  auto& target = static_cast<SqlAstConditionNodeBooleanConnective&>(*node);
  for (const ConditionPtr& child : children)
    if (child) target.addCondition(child);
  return node;
}

// The kind is tested before the static cast, which would be undefined for a node of another class.
// `format` must take exactly one %d, filled with the kind found, or 0 for an empty node.
// `function` carries the public caller's name into the error.
void addToConnective(const char* function, SqlAstNodeKind kind, const char* format, const ConditionPtr& node,
                     const ConditionPtr& condition) {
  if (!node || node->getKind() != kind)
    ErrorLocation{__FILE__, __LINE__, function}.raiseFormatted(MAPI_E_TOO_COMPLEX, format,
                                                               node ? static_cast<int>(node->getKind()) : 0);
  static_cast<SqlAstConditionNodeBooleanConnective&>(*node).addCondition(condition);
}

}  // namespace

ConditionPtr SqlAstFactory::createTrueNode() { return SqlAstConditionNodeConstant::trueNode(); }

ConditionPtr SqlAstFactory::createFalseNode() { return SqlAstConditionNodeConstant::falseNode(); }

ConditionPtr SqlAstFactory::createNoOpNode(const ConditionPtr& condition) {
  return std::make_shared<SqlAstConditionNodeNoOp>(condition);
}

ConditionPtr SqlAstFactory::createLeafNode(const ColumnRef& text) {
  return std::make_shared<SqlAstConditionLeafNode>(text, std::vector<QueryParam>{});
}

ConditionPtr SqlAstFactory::createLeafNode(const ColumnRef& text, const QueryParam& param) {
  return std::make_shared<SqlAstConditionLeafNode>(text, std::vector<QueryParam>{param});
}

ConditionPtr SqlAstFactory::createLeafNode(const ColumnRef& text, const QueryParam& first, const QueryParam& second) {
  return std::make_shared<SqlAstConditionLeafNode>(text, std::vector<QueryParam>{first, second});
}

ConditionPtr SqlAstFactory::createLeafNode(const ColumnRef& text, const std::vector<QueryParam>& params) {
  return std::make_shared<SqlAstConditionLeafNode>(text, params);
}

// `like` selects the case-insensitive match, rendered as "collate unicode_ci like"; otherwise the
// node is a plain "=".
ConditionPtr SqlAstFactory::createColumnEqualsNode(const ColumnRef& left, const ColumnRef& right, bool like) {
  return std::make_shared<SqlAstConditionNodeEquals>(like ? emLike : emEquals, left, right);
}

ConditionPtr SqlAstFactory::createColumnNotEqualsNode(const ColumnRef& left, const ColumnRef& right) {
  return std::make_shared<SqlAstConditionNodeEquals>(emNotEquals, left, right);
}

ConditionPtr SqlAstFactory::createEqualsNode(const ColumnRef& column, const QueryParam& value, bool like) {
  return std::make_shared<SqlAstConditionNodeEquals>(like ? emLike : emEquals, column, value);
}

ConditionPtr SqlAstFactory::createNotEqualsNode(const ColumnRef& column, const QueryParam& value) {
  return std::make_shared<SqlAstConditionNodeEquals>(emNotEquals, column, value);
}

// The flag of this node class means negation, so false stands for IS NULL and true for IS NOT
// NULL. The IN nodes below use their flag in the same way.
ConditionPtr SqlAstFactory::createIsNullNode(const ColumnRef& column) {
  return std::make_shared<SqlAstConditionNodeIsNull>(false, column);
}

ConditionPtr SqlAstFactory::createIsNotNullNode(const ColumnRef& column) {
  return std::make_shared<SqlAstConditionNodeIsNull>(true, column);
}

// Taking a set means that duplicates are gone and the values have a fixed order before the node is
// built.
ConditionPtr SqlAstFactory::createInNode(const ColumnRef& column, const std::set<QueryParam>& values) {
  return std::make_shared<SqlAstConditionNodeIn>(false, column, values);
}

ConditionPtr SqlAstFactory::createNotInNode(const ColumnRef& column, const std::set<QueryParam>& values) {
  return std::make_shared<SqlAstConditionNodeIn>(true, column, values);
}

ConditionPtr SqlAstFactory::createAndNode(ConditionPtr c1, ConditionPtr c2, ConditionPtr c3, ConditionPtr c4,
                                          ConditionPtr c5) {
  return connective(std::make_shared<SqlAstConditionNodeAnd>(), {c1, c2, c3, c4, c5});
}

ConditionPtr SqlAstFactory::createOrNode(ConditionPtr c1, ConditionPtr c2, ConditionPtr c3, ConditionPtr c4,
                                         ConditionPtr c5) {
  return connective(std::make_shared<SqlAstConditionNodeOr>(), {c1, c2, c3, c4, c5});
}

ConditionPtr SqlAstFactory::createNotNode(const ConditionPtr& condition) {
  return std::make_shared<SqlAstConditionNodeNot>(condition);
}

// Three operators map to an equals node; the rest become text. {"o", "x"} with RELOP_GE turns into
// {"o", "x", "", " >= ?"} plus one parameter, rendered "(o.x >= ?)".
ConditionPtr SqlAstFactory::createComparisonNode(const ColumnRef& column, ULONG relop, const QueryParam& value) {
  switch (relop) {
    case RELOP_EQ: return createEqualsNode(column, value, false);
    case RELOP_NE: return createNotEqualsNode(column, value);
    case kRelopCaseInsensitiveMatch: return createEqualsNode(column, value, true);
    // RELOP_RE and unknown codes land here as well, and relopToString throws for them before a
    // leaf is made.
    default: {
      ColumnRef text = column;
      appendColumnRef(text, "", relopToString(relop) + "?");
      return createLeafNode(text, value);
    }
  }
}

ConditionPtr SqlAstFactory::createComparisonNode(const ColumnRef& left, ULONG relop, const ColumnRef& right) {
  switch (relop) {
    case RELOP_EQ: return createColumnEqualsNode(left, right, false);
    case RELOP_NE: return createColumnNotEqualsNode(left, right);
    case kRelopCaseInsensitiveMatch: return createColumnEqualsNode(left, right, true);
    default: {
      ColumnRef text = left;
      appendColumnRef(text, "", relopToString(relop));
      // The right side goes in as pairs rather than as rendered text, so its aliases can still be
      // counted and renamed.
      appendColumnRefs(text, right);
      return createLeafNode(text);
    }
  }
}

// Needs no SQL, since both numbers are known. The case-insensitive match is refused here like an
// unknown code, because it has no meaning for integers.
ConditionPtr SqlAstFactory::createRelationNode(std::int64_t left, ULONG relop, std::int64_t right) {
  bool holds = false;
  switch (relop) {
    case RELOP_LT: holds = left < right; break;
    case RELOP_LE: holds = left <= right; break;
    case RELOP_GT: holds = left > right; break;
    case RELOP_GE: holds = left >= right; break;
    case RELOP_EQ: holds = left == right; break;
    case RELOP_NE: holds = left != right; break;
    default: refuseOperator("SqlAstFactory::createRelationNode", relop);
  }
  // Hands out the shared constants, so a caller can recognise the outcome by comparing pointers.
  return holds ? createTrueNode() : createFalseNode();
}

// The spaces belong to the result, because pieces are joined without a separator.
// kRelopCaseInsensitiveMatch is refused, so callers have to handle it first, as both
// createComparisonNode overloads do.
std::string SqlAstFactory::relopToString(ULONG relop) {
  switch (relop) {
    case RELOP_LT: return " < ";
    case RELOP_LE: return " <= ";
    case RELOP_GT: return " > ";
    case RELOP_GE: return " >= ";
    case RELOP_EQ: return " = ";
    case RELOP_NE: return " != ";
    default: refuseOperator("SqlAstFactory::relopToString", relop);
  }
}

// Changes the node in place, so every holder of the same pointer sees the new child.
void SqlAstFactory::addConditionToAndNode(const ConditionPtr& node, const ConditionPtr& condition) {
  addToConnective("SqlAstFactory::addConditionToAndNode", nkAnd, "Invalid node type: %d, expected AND node", node,
                  condition);
}

void SqlAstFactory::addConditionToOrNode(const ConditionPtr& node, const ConditionPtr& condition) {
  addToConnective("SqlAstFactory::addConditionToOrNode", nkOr, "Invalid node type: %d, expected OR node", node,
                  condition);
}
