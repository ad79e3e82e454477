// The condition tree optimizer: SqlAstConditionNode::optimize and the `rewrite` of every
// node class.
//
// A restriction is translated condition by condition, each property condition on a join
// of its own. The optimizer runs six stages over the tree and the joiner:
//   1. reduce tables: conditions of one connective that read the same single-valued
//      property through different joins are put on one join;
//   2. duplicates and complements: repeated conditions disappear with their joins, an
//      OR merges the joins of conditions that differ only in the property, x with NOT x
//      becomes the connective's absorbing constant;
//   3. nested selects: a heavy child that alone uses a multi-valued join, in a connective
//      where two multi-valued joins meet, moves into "IN (SELECT ...)" over a sub-joiner;
//   4. the joiner merges the single-valued joins that are still equal, and the tree is
//      renamed through the returned map;
//   5. duplicates and complements again;
//   6. boolean simplification: flattening, constants absorbed or dropped, NOT chains
//      folded into their operand.
// Joins that yield several rows per object are merged only where the query keeps an
// object when some row passes: not below a NOT, and in stage 4 not at all (an AND of two
// such joins asks for two values, one join would ask one value to be both).

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <cassert>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ILogger.h"
#include "common/TextHelpers.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlAstNodes.h"
#include "dbserver/query/SqlTableJoiner.h"

namespace {

// The number of parents of every node that can change in place; the constants are shared
// by design and never change.
void countParents(const SqlAstConditionNode& node, std::unordered_map<const SqlAstConditionNode*, int>& parents) {
  const auto visit = [&](const ConditionPtr& child) {
    if (child->getKind() == nkConstant) return;
    if (++parents[child.get()] == 1) countParents(*child, parents);
  };
  switch (node.getKind()) {
    case nkAnd:
    case nkOr:
      for (const ConditionPtr& child : static_cast<const SqlAstConditionNodeBooleanConnective&>(node).getChildren())
        visit(child);
      break;
    case nkNot: visit(static_cast<const SqlAstConditionNodeNot&>(node).getChild()); break;
    case nkNoOp: visit(static_cast<const SqlAstConditionNodeNoOp&>(node).getChild()); break;
    case nkSubselect: visit(static_cast<const SqlAstConditionNodeSubselect&>(node).getInner()); break;
    default: break;
  }
}

// The optimizer renames, flips and re-files nodes in place: a node with two parents would
// change under the other parent too.
[[maybe_unused]] bool everyNodeHasOneParent(const ConditionPtr& root) {
  std::unordered_map<const SqlAstConditionNode*, int> parents;
  if (root->getKind() != nkConstant) parents[root.get()] = 1;
  countParents(*root, parents);
  for (const auto& [node, count] : parents)
    if (count > 1) return false;
  return true;
}

// "SELECT ... FROM " with the joins and the WHERE condition, for the debug log.
std::string queryText(const ConditionPtr& root, const JoinerPtr& joiner) {
  std::string text;
  text.reserve(std::size_t{root->getTextLength()} + joiner->getJoinsTextLength() + 50);
  text += "SELECT ... FROM ";
  joiner->appendJoinsSql(text);
  text += " WHERE ";
  root->appendSql(text);
  return text;
}

ConditionPtr runPass(OptimizationPass pass, const ConditionPtr& root, const JoinerPtr& joiner) {
  const AliasCounts counts = root->getReferencedTables();
  ConditionSet output;
  root->rewrite(pass, joiner, root, nkNoOp, counts, output, false);
  return *output.begin();
}

// The equal joins that are still apart, merged where both are single-valued: the
// renaming then reads the same value through one join.
void mergeRemainingJoins(const ConditionPtr& root, const JoinerPtr& joiner, AliasMap& merged) {
  merged.clear();
  for (const auto& [from, into] : joiner->getMergeableJoins())
    if (joiner->isSingleValuedAlias(from) && joiner->isSingleValuedAlias(into)) merged.emplace(from, into);
  for (const auto& [from, into] : merged) joiner->mergeJoins(into, from);
  root->renameAliases(merged);
}

ConditionPtr single(const ConditionSet& set) {
  assert(!set.empty());
  return *set.begin();
}

}  // namespace

ConditionPtr SqlAstConditionNode::optimize(const ConditionPtr& root, const JoinerPtr& joiner, AliasMap& merged,
                                           ILogger& logger) {
  assert(everyNodeHasOneParent(root) && "a condition node reaches the optimizer with two parents");
  const bool logging = logger.isEnabled(logSeverity::debug, logFacility::sql);
  ConditionPtr current = root;
  const auto log = [&](const char* stage) {
    if (!logging) return;
    logger.log(logSeverity::debug, logFacility::sql, __FILE__, __LINE__, "SqlAstConditionNode::optimize",
               toWString(stage) + toWString(queryText(current, joiner)), S_OK);
  };
  log("Non-optimized query: ");
  current = runPass(opReduceTables, current, joiner);
  log("After optimization (opReduceTables): ");
  current = runPass(opTableJoins, current, joiner);
  log("After optimization (opTableJoins): ");
  current = runPass(opCreateNestedSelect, current, joiner);
  log("After optimization (opCreateNestedSelect): ");
  mergeRemainingJoins(current, joiner, merged);
  log("After optimization (opRemainingMergeableTables): ");
  current = runPass(opTableJoins, current, joiner);
  log("After optimization (opTableJoins): ");
  current = runPass(opBooleanEquivalence, current, joiner);
  log("After optimization (opBooleanEquivalence): ");
  return current;
}

// ---- Leaves -------------------------------------------------------------------------

void SqlAstConditionNode::rewrite(OptimizationPass, const JoinerPtr&, const ConditionPtr& self, SqlAstNodeKind,
                                  const AliasCounts&, ConditionSet& output, bool) {
  output.insert(self);
}

void SqlAstConditionNodeNoOp::rewrite(OptimizationPass pass, const JoinerPtr& joiner, const ConditionPtr&,
                                      SqlAstNodeKind parentKind, const AliasCounts& rootCounts, ConditionSet& output,
                                      bool belowNot) {
  child_->rewrite(pass, joiner, child_, parentKind, rootCounts, output, belowNot);
}

// The restriction translation writes the column of some computed properties as the text
// null: IS NULL of it always holds.
void SqlAstConditionNodeIsNull::rewrite(OptimizationPass pass, const JoinerPtr&, const ConditionPtr& self,
                                        SqlAstNodeKind, const AliasCounts&, ConditionSet& output, bool) {
  if (pass == opBooleanEquivalence) {
    const std::string text = SqlAstFactory::columnRefToString(column_);
    if (boost::algorithm::iequals(text, "null")) {
      output.insert(negated_ ? SqlAstFactory::createFalseNode() : SqlAstFactory::createTrueNode());
      return;
    }
    if (boost::algorithm::iequals(text, "not null")) {
      output.insert(negated_ ? SqlAstFactory::createTrueNode() : SqlAstFactory::createFalseNode());
      return;
    }
  }
  output.insert(self);
}

void SqlAstConditionNodeSubselect::rewrite(OptimizationPass pass, const JoinerPtr& joiner, const ConditionPtr& self,
                                           SqlAstNodeKind, const AliasCounts&, ConditionSet& output, bool belowNot) {
  if (pass == opBooleanEquivalence) {
    const AliasCounts counts = inner_->getReferencedTables();
    ConditionSet rewritten;
    inner_->rewrite(pass, joiner, inner_, nkNoOp, counts, rewritten, belowNot);
    inner_ = single(rewritten);
  }
  output.insert(self);
}

// ---- NOT ----------------------------------------------------------------------------

void SqlAstConditionNodeNot::rewrite(OptimizationPass pass, const JoinerPtr& joiner, const ConditionPtr& self,
                                     SqlAstNodeKind parentKind, const AliasCounts& rootCounts, ConditionSet& output,
                                     bool belowNot) {
  if (pass == opBooleanEquivalence) {
    int count = 1;
    ConditionPtr operand = child_;
    while (operand->getKind() == nkNot) {
      operand = static_cast<const SqlAstConditionNodeNot&>(*operand).getChild();
      ++count;
    }
    const bool odd = count % 2 == 1;
    if (!odd) {
      operand->rewrite(pass, joiner, operand, parentKind, rootCounts, output, belowNot);
      return;
    }
    switch (operand->getKind()) {
      case nkIsNull:
        static_cast<SqlAstConditionNodeIsNull&>(*operand).negate();
        operand->rewrite(pass, joiner, operand, parentKind, rootCounts, output, belowNot);
        return;
      case nkConstant: output.insert(static_cast<const SqlAstConditionNodeConstant&>(*operand).getNegation()); return;
      case nkEquals: {
        auto& equals = static_cast<SqlAstConditionNodeEquals&>(*operand);
        if (equals.getMode() == emEquals || equals.getMode() == emNotEquals) {
          equals.setMode(equals.getMode() == emEquals ? emNotEquals : emEquals);
          operand->rewrite(pass, joiner, operand, parentKind, rootCounts, output, belowNot);
          return;
        }
        break;
      }
      default: break;
    }
  }
  ConditionSet rewritten;
  child_->rewrite(pass, joiner, child_, nkNot, rootCounts, rewritten, true);
  child_ = single(rewritten);
  output.insert(self);
}

// ---- AND and OR ---------------------------------------------------------------------

void SqlAstConditionNodeBooleanConnective::rewrite(OptimizationPass pass, const JoinerPtr& joiner,
                                                   const ConditionPtr& self, SqlAstNodeKind parentKind,
                                                   const AliasCounts& rootCounts, ConditionSet& output, bool belowNot) {
  switch (pass) {
    case opReduceTables:
      reduceTables(joiner);
      rewriteChildren(pass, joiner, rootCounts, belowNot);
      recountReferencedTables();
      break;
    case opTableJoins:
      removeDuplicatesAndComplements(joiner, rootCounts, belowNot);
      rewriteChildren(pass, joiner, rootCounts, belowNot);
      recountReferencedTables();
      break;
    case opCreateNestedSelect:
      if (kind_ == nkAnd || std::all_of(children_.begin(), children_.end(),
                                        [](const ConditionPtr& child) { return child->getKind() == nkAnd; }))
        rewriteChildren(pass, joiner, rootCounts, belowNot);
      createNestedSelects(joiner, rootCounts, belowNot);
      break;
    case opBooleanEquivalence: simplify(joiner, self, parentKind, rootCounts, output, belowNot); return;
  }
  output.insert(self);
}

void SqlAstConditionNodeBooleanConnective::rewriteChildren(OptimizationPass pass, const JoinerPtr& joiner,
                                                           const AliasCounts& rootCounts, bool belowNot) {
  ConditionSet rewritten;
  for (const ConditionPtr& child : children_)
    child->rewrite(pass, joiner, child, kind_, rootCounts, rewritten, belowNot);
  children_ = std::move(rewritten);
}

// Each later child that reads what an earlier one reads through another join of the same
// single-valued property is renamed onto the earlier one's join, whose value is the same;
// the other join is suppressed. Bound values take no part: a < 5 and a > 1 both stay.
void SqlAstConditionNodeBooleanConnective::reduceTables(const JoinerPtr& joiner) {
  std::vector<ConditionPtr> pending(children_.begin(), children_.end());
  ConditionSet reduced;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (!pending[i]) continue;
    const ConditionPtr first = pending[i];
    reduced.insert(first);
    for (std::size_t j = i + 1; j < pending.size(); ++j) {
      if (!pending[j]) continue;
      AliasMap map;
      if (!first->equalsUnderSingleValueMapping(joiner, *pending[j], map)) continue;
      for (const auto& [from, into] : map)
        if (from != into) joiner->suppressJoin(from);
      pending[j]->renameAliases(map);
      reduced.insert(pending[j]);
      pending[j].reset();
    }
  }
  children_ = std::move(reduced);
}

namespace {
// Whether the two conditions alone read the joins the map pairs, as the root's counts at
// the start of the pass tell: a merged join yields a row per property, which only the
// OR's own condition may see.
bool readAlone(const SqlAstConditionNode& first, const SqlAstConditionNode& later, const AliasMap& map,
               const AliasCounts& rootCounts) {
  const auto alone = [&](const SqlAstConditionNode& node, const std::string& alias) {
    const AliasCounts& counts = node.getReferencedTables();
    const auto own = counts.find(alias);
    const auto all = rootCounts.find(alias);
    return own != counts.end() && all != rootCounts.end() && own->second == all->second;
  };
  for (const auto& [from, into] : map)
    if (from != into && !(alone(later, from) && alone(first, into))) return false;
  return true;
}
}  // namespace

// A later child that negates an earlier one turns the connective into its absorbing
// constant. A repeated child is dropped with its joins; in an OR a child that differs
// only in the property read is dropped too, its join merged into the earlier one's, so
// that the join yields a row per property. Below a NOT a row that passes no longer stands
// for the object, so an OR there only drops repetitions over equal joins, as an AND does;
// so does an OR whose joins other conditions read as well.
void SqlAstConditionNodeBooleanConnective::removeDuplicatesAndComplements(const JoinerPtr& joiner,
                                                                          const AliasCounts& rootCounts,
                                                                          bool belowNot) {
  std::vector<ConditionPtr> pending(children_.begin(), children_.end());
  ConditionSet kept;
  const bool mergeJoins = kind_ == nkOr && !belowNot;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (!pending[i]) continue;
    const ConditionPtr first = pending[i];
    kept.insert(first);
    for (std::size_t j = i + 1; j < pending.size(); ++j) {
      if (!pending[j]) continue;
      const SqlAstConditionNode& later = *pending[j];
      if (later.isNegationOf(*first)) {
        children_ = {absorbing_};
        return;
      }
      AliasMap map;
      if (mergeJoins && first->equalsMergeable(joiner, later, map) && readAlone(*first, later, map, rootCounts)) {
        for (const auto& [from, into] : map) joiner->mergeJoins(into, from);
      } else {
        map.clear();
        if (!first->equalsUnderMapping(joiner, later, map)) continue;
        for (const auto& [from, into] : map)
          if (from != into) joiner->suppressJoin(from);
      }
      pending[j].reset();
    }
  }
  children_ = std::move(kept);
}

// Where two multi-valued joins meet in one connective, the query reads every combination
// of their rows. A heavy child that alone uses a multi-valued join is asked separately,
// in a nested select over a sub-joiner that takes its joins along.
void SqlAstConditionNodeBooleanConnective::createNestedSelects(const JoinerPtr& joiner, const AliasCounts& rootCounts,
                                                               bool belowNot) {
  if (belowNot || children_.size() < 2) return;
  recountReferencedTables();
  const std::string& mainAlias = joiner->getAlias();
  int multiValued = 0;
  for (const auto& [alias, count] : referencedTables_)
    if (alias != mainAlias && !joiner->isSingleValuedAlias(alias)) ++multiValued;
  if (multiValued < 2) return;

  const auto movable = [&](const SqlAstConditionNode& child) {
    if (child.getWeight() <= 11) return false;
    const AliasCounts& counts = child.getReferencedTables();
    bool readsMultiValued = false;
    for (const auto& [alias, count] : counts) {
      if (alias != mainAlias) {
        const auto found = rootCounts.find(alias);
        if (found == rootCounts.end() || found->second != count) return false;
      }
      if (!joiner->hasActiveJoin(alias)) return false;
      if (!joiner->isSingleValuedAlias(alias)) readsMultiValued = true;
    }
    return readsMultiValued;
  };

  ConditionSet rewritten;
  for (const ConditionPtr& child : children_) {
    if (!movable(*child)) {
      rewritten.insert(child);
      continue;
    }
    const JoinerPtr sub = joiner->createSubJoiner();
    const AliasCounts counts = child->getReferencedTables();
    for (const auto& [alias, count] : counts) joiner->moveJoin(alias, sub);
    child->renameAliases({{mainAlias, sub->getAlias()}});
    rewritten.insert(std::make_shared<SqlAstConditionNodeSubselect>(mainAlias, sub, child));
  }
  children_ = std::move(rewritten);
}

void SqlAstConditionNodeBooleanConnective::simplify(const JoinerPtr& joiner, const ConditionPtr& self,
                                                    SqlAstNodeKind parentKind, const AliasCounts& rootCounts,
                                                    ConditionSet& output, bool belowNot) {
  if (parentKind == kind_) {
    for (const ConditionPtr& child : children_)
      child->rewrite(opBooleanEquivalence, joiner, child, parentKind, rootCounts, output, belowNot);
    return;
  }
  ConditionSet simplified;
  for (const ConditionPtr& child : children_)
    child->rewrite(opBooleanEquivalence, joiner, child, kind_, rootCounts, simplified, belowNot);
  if (simplified.count(absorbing_) != 0)
    simplified = {absorbing_};
  else if (simplified.size() > 1)
    simplified.erase(identity_);
  if (simplified.empty()) {
    output.insert(emptyValue_);
  } else if (simplified.size() == 1) {
    output.insert(*simplified.begin());
  } else {
    children_ = std::move(simplified);
    recountReferencedTables();
    output.insert(self);
  }
}
