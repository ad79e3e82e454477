#pragma once
// The small types shared by the condition nodes, their factory and the table joiner.
//
// A column reference is a list of 8-bit text pieces read in pairs {alias, text}: a pair
// with an empty alias is plain SQL text, a pair with an alias stands for alias.text.
// Alias counts tell how many column-reference pairs below a node use each alias; an
// alias map maps aliases of one condition onto those of another.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class SqlAstConditionNode;
class SqlTableJoiner;

using ColumnRef = std::vector<std::string>;
using AliasCounts = std::map<std::string, std::uint32_t>;
using AliasMap = std::map<std::string, std::string>;

using ConditionPtr = std::shared_ptr<SqlAstConditionNode>;
using JoinerPtr = std::shared_ptr<SqlTableJoiner>;

// The kind code every node carries; it orders nodes of different classes.
enum SqlAstNodeKind : std::int32_t {
  nkNoOp = 6,
  nkIsNull = 7,
  nkConstant = 8,
  nkLeaf = 9,
  nkEquals = 10,
  nkIn = 11,
  nkSubselect = 12,
  nkAnd = 13,
  nkOr = 14,
  nkNot = 15,
};

// Comparison modes of an Equals node.
enum EqualsMode : std::int32_t {
  emEquals = 0,     // " = "
  emLike = 1,       // " collate unicode_ci like "
  emNotEquals = 2,  // " != "
};

// The passes of the condition tree optimizer, given to SqlAstConditionNode::rewrite.
enum OptimizationPass : std::int32_t {
  opTableJoins = 0,
  opReduceTables = 1,
  opCreateNestedSelect = 2,
  opBooleanEquivalence = 3,
};

// Orders conditions by SqlAstConditionNode::less; defined with the nodes.
struct ConditionLess {
  bool operator()(const ConditionPtr& a, const ConditionPtr& b) const;
};

// Children of AND and OR nodes and the optimizer's output: no two equivalent conditions.
using ConditionSet = std::set<ConditionPtr, ConditionLess>;
