#pragma once
// The condition tree of a query's WHERE clause. Nodes are made only by SqlAstFactory,
// held by shared pointer and may be shared by several parents. Each node renders its SQL,
// binds its parameters in the order of its "?" placeholders, estimates its text length,
// hashes, compares, orders and renames its aliases; the optimizer finds equal and
// complementary conditions through them and changes a tree that belongs to one query in
// place (renaming, connective children, the negation of IsNull and Equals).
//
// Every node keeps its alias counts: how many column-reference pairs below it use each
// alias, which tells the optimizer which joined tables a condition reads.
//
// Not synchronised: a tree is built, optimised, rendered and bound on one thread. The TRUE
// and FALSE constants are shared by all threads and never change.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "dbserver/db/QueryParam.h"
#include "dbserver/query/SqlAstTypes.h"
#include "sqlclient/IStatement.h"

class ILogger;

class SqlAstNode {
 public:
  explicit SqlAstNode(SqlAstNodeKind kind) : kind_(kind) {}
  SqlAstNodeKind getKind() const noexcept { return kind_; }

 protected:
  SqlAstNodeKind kind_;
};

class SqlAstConditionNode : public SqlAstNode {
 public:
  SqlAstConditionNode(const SqlAstConditionNode&) = delete;
  SqlAstConditionNode& operator=(const SqlAstConditionNode&) = delete;
  virtual ~SqlAstConditionNode() = default;

  virtual const AliasCounts& getReferencedTables() const { return referencedTables_; }
  // The optimizer moves only conditions heavier than 11 into nested selects.
  virtual std::uint32_t getWeight() const { return 1; }
  // An estimate of the rendered length, to reserve room; never changes the text.
  virtual std::uint32_t getTextLength() const = 0;
  virtual void appendSql(std::string& out) const = 0;
  // Binds from the 1-based index on; returns the next free index.
  virtual int bindParams(SqlClient::IStatement& statement, int index) const { return index; }
  // The same condition once the other's aliases are mapped onto this one's (the map is
  // filled): two aliases may differ when their joins are mergeable, equal, or equal and
  // single-valued (the last ignores bound values).
  virtual bool equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const = 0;
  virtual bool equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const = 0;
  virtual bool equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                             AliasMap& map) const = 0;
  virtual bool equals(const SqlAstConditionNode& other) const { return kind_ == other.kind_; }
  bool notEquals(const SqlAstConditionNode& other) const { return !equals(other); }
  // A strict weak ordering: by kind first.
  virtual bool less(const SqlAstConditionNode& other) const;
  virtual bool isNegationOf(const SqlAstConditionNode& other) const { return false; }
  // A quick filter before the full tests; aliases take no part.
  virtual std::uint32_t hash() const { return 0; }
  // Puts the node's replacement for the pass into `output` (the node itself when nothing
  // changes; several nodes when a connective is flattened into its parent). `self` is the
  // node's own pointer, `parentKind` the kind of the caller (nkNoOp for the root),
  // `rootCounts` the alias counts of the root as the pass began. `belowNot` tells that a
  // NOT lies somewhere above: joins that yield several rows per object are then neither
  // merged nor moved into nested selects, as a NOT keeps an object when any one row
  // passes.
  virtual void rewrite(OptimizationPass pass, const JoinerPtr& joiner, const ConditionPtr& self,
                       SqlAstNodeKind parentKind, const AliasCounts& rootCounts, ConditionSet& output, bool belowNot);
  virtual void renameAliases(const AliasMap& map) = 0;

  // Rewrites the root in the optimizer's stages, changing the joiner, and fills `merged`
  // with the aliases of the joins it merged. On a failure the tree and the joiner are left
  // partly rewritten: the caller discards both. Defined in SqlAstOptimizer.cpp.
  static ConditionPtr optimize(const ConditionPtr& root, const JoinerPtr& joiner, AliasMap& merged, ILogger& logger);

 protected:
  explicit SqlAstConditionNode(SqlAstNodeKind kind) : SqlAstNode(kind) {}
  // Kind first, then the address: the order of nodes without one of their own.
  bool lessByKindThenAddress(const SqlAstConditionNode& other) const;

  AliasCounts referencedTables_;
};

// Wraps a condition unchanged.
class SqlAstConditionNodeNoOp : public SqlAstConditionNode {
 public:
  explicit SqlAstConditionNodeNoOp(ConditionPtr child);

  const AliasCounts& getReferencedTables() const override;
  std::uint32_t getWeight() const override;
  std::uint32_t getTextLength() const override;
  void appendSql(std::string& out) const override;
  int bindParams(SqlClient::IStatement& statement, int index) const override;
  bool equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                     AliasMap& map) const override;
  std::uint32_t hash() const override;
  void rewrite(OptimizationPass pass, const JoinerPtr& joiner, const ConditionPtr& self, SqlAstNodeKind parentKind,
               const AliasCounts& rootCounts, ConditionSet& output, bool belowNot) override;
  void renameAliases(const AliasMap& map) override;

  const ConditionPtr& getChild() const noexcept { return child_; }

 private:
  ConditionPtr child_;
};

// column IS NULL, or IS NOT NULL when negated.
class SqlAstConditionNodeIsNull : public SqlAstConditionNode {
 public:
  SqlAstConditionNodeIsNull(bool negated, ColumnRef column);

  std::uint32_t getTextLength() const override;
  void appendSql(std::string& out) const override;
  bool equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                     AliasMap& map) const override;
  bool equals(const SqlAstConditionNode& other) const override;
  bool less(const SqlAstConditionNode& other) const override;
  bool isNegationOf(const SqlAstConditionNode& other) const override;
  std::uint32_t hash() const override { return hash_; }
  void rewrite(OptimizationPass pass, const JoinerPtr& joiner, const ConditionPtr& self, SqlAstNodeKind parentKind,
               const AliasCounts& rootCounts, ConditionSet& output, bool belowNot) override;
  void renameAliases(const AliasMap& map) override;

  bool isNegated() const noexcept { return negated_; }
  const ColumnRef& getColumn() const noexcept { return column_; }
  // IS NULL becomes IS NOT NULL and back (the optimizer, under a NOT).
  void negate() noexcept { negated_ = !negated_; }

 private:
  template <class Compare>
  bool compareUnderMapping(const SqlAstConditionNode& other, bool withHash, Compare compare) const;

  bool negated_;
  ColumnRef column_;
  std::uint32_t hash_;
};

// TRUE ("1 = 1") or FALSE ("o.object_version IS NULL"); exactly two exist.
class SqlAstConditionNodeConstant : public SqlAstConditionNode {
 public:
  explicit SqlAstConditionNodeConstant(bool value);

  // The two process-wide constants.
  static const ConditionPtr& trueNode();
  static const ConditionPtr& falseNode();

  std::uint32_t getTextLength() const override { return 5; }
  void appendSql(std::string& out) const override;
  bool equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                     AliasMap& map) const override;
  bool equals(const SqlAstConditionNode& other) const override;
  bool less(const SqlAstConditionNode& other) const override;
  bool isNegationOf(const SqlAstConditionNode& other) const override;
  std::uint32_t hash() const override;
  void renameAliases(const AliasMap&) override {}

  bool getValue() const noexcept { return value_; }
  // FALSE for TRUE, TRUE for FALSE.
  ConditionPtr getNegation() const;

 private:
  bool value_;
};

// Free SQL text in parentheses with one "?" per parameter.
class SqlAstConditionLeafNode : public SqlAstConditionNode {
 public:
  SqlAstConditionLeafNode(ColumnRef text, std::vector<QueryParam> params);

  std::uint32_t getWeight() const override { return 5; }
  std::uint32_t getTextLength() const override;
  void appendSql(std::string& out) const override;
  int bindParams(SqlClient::IStatement& statement, int index) const override;
  bool equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                     AliasMap& map) const override;
  bool equals(const SqlAstConditionNode& other) const override;
  bool less(const SqlAstConditionNode& other) const override;
  std::uint32_t hash() const override { return hash_; }
  void renameAliases(const AliasMap& map) override;

  const ColumnRef& getText() const noexcept { return text_; }
  const std::vector<QueryParam>& getParams() const noexcept { return params_; }

 private:
  std::vector<QueryParam> params_;
  ColumnRef text_;
  std::uint32_t hash_;
};

// left = right, left collate unicode_ci like right, or left != right; the right side is
// another column or a bound value ("?").
class SqlAstConditionNodeEquals : public SqlAstConditionNode {
 public:
  SqlAstConditionNodeEquals(EqualsMode mode, ColumnRef left, ColumnRef right);
  SqlAstConditionNodeEquals(EqualsMode mode, ColumnRef column, QueryParam value);

  std::uint32_t getTextLength() const override;
  void appendSql(std::string& out) const override;
  int bindParams(SqlClient::IStatement& statement, int index) const override;
  bool equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                     AliasMap& map) const override;
  bool equals(const SqlAstConditionNode& other) const override;
  bool less(const SqlAstConditionNode& other) const override;
  // Only = and != negate each other: a like and a != can hold together.
  bool isNegationOf(const SqlAstConditionNode& other) const override;
  std::uint32_t hash() const override { return hash_; }
  void renameAliases(const AliasMap& map) override;

  EqualsMode getMode() const noexcept { return mode_; }
  bool isNegated() const noexcept { return negated_; }
  bool hasParam() const noexcept { return hasParam_; }
  const ColumnRef& getLeft() const noexcept { return left_; }
  const ColumnRef& getRight() const noexcept { return right_; }
  const QueryParam& getParam() const noexcept { return param_; }
  // The optimizer turns = into != and back under a NOT; the negated flag follows.
  void setMode(EqualsMode mode) noexcept;

 private:
  template <class Compare>
  bool compareUnderMapping(const SqlAstConditionNode& other, bool strict, Compare compare) const;

  bool negated_;
  ColumnRef left_;
  ColumnRef right_;
  bool hasParam_;
  QueryParam param_;
  std::uint32_t hash_;
  EqualsMode mode_;
};

// column IN (?, ...), NOT IN when negated; one value renders as a comparison, none as
// the FALSE (negated: TRUE) text.
class SqlAstConditionNodeIn : public SqlAstConditionNode {
 public:
  SqlAstConditionNodeIn(bool negated, ColumnRef column, std::set<QueryParam> values);

  std::uint32_t getTextLength() const override;
  void appendSql(std::string& out) const override;
  int bindParams(SqlClient::IStatement& statement, int index) const override;
  bool equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                     AliasMap& map) const override;
  bool equals(const SqlAstConditionNode& other) const override;
  bool less(const SqlAstConditionNode& other) const override;
  bool isNegationOf(const SqlAstConditionNode& other) const override;
  std::uint32_t hash() const override { return hash_; }
  void renameAliases(const AliasMap& map) override;

  bool isNegated() const noexcept { return negated_; }
  const ColumnRef& getColumn() const noexcept { return column_; }
  const std::set<QueryParam>& getValues() const noexcept { return values_; }

 private:
  template <class Compare>
  bool compareUnderMapping(const SqlAstConditionNode& other, bool strict, Compare compare) const;

  bool negated_;
  ColumnRef column_;
  std::set<QueryParam> values_;
  std::uint32_t count_;
  std::uint32_t hash_;
};

// outer.K IN (SELECT S.K FROM T S <joins> WHERE <inner>), over a sub-joiner of the query.
class SqlAstConditionNodeSubselect : public SqlAstConditionNode {
 public:
  SqlAstConditionNodeSubselect(std::string outerAlias, JoinerPtr subJoiner, ConditionPtr inner);

  std::uint32_t getWeight() const override { return 0; }
  std::uint32_t getTextLength() const override { return 5; }
  void appendSql(std::string& out) const override;
  // The sub-joiner's parameters, then the inner condition's.
  int bindParams(SqlClient::IStatement& statement, int index) const override;
  bool equalsMergeable(const JoinerPtr&, const SqlAstConditionNode&, AliasMap&) const override { return false; }
  bool equalsUnderMapping(const JoinerPtr&, const SqlAstConditionNode&, AliasMap&) const override { return false; }
  bool equalsUnderSingleValueMapping(const JoinerPtr&, const SqlAstConditionNode&, AliasMap&) const override {
    return false;
  }
  bool equals(const SqlAstConditionNode& other) const override;
  bool less(const SqlAstConditionNode& other) const override;
  std::uint32_t hash() const override;
  void rewrite(OptimizationPass pass, const JoinerPtr& joiner, const ConditionPtr& self, SqlAstNodeKind parentKind,
               const AliasCounts& rootCounts, ConditionSet& output, bool belowNot) override;
  void renameAliases(const AliasMap& map) override;

  const std::string& getOuterAlias() const noexcept { return outerAlias_; }
  const std::string& getSubAlias() const noexcept { return subAlias_; }
  const ConditionPtr& getInner() const noexcept { return inner_; }
  void setInner(ConditionPtr inner) { inner_ = std::move(inner); }
  const JoinerPtr& getSubJoiner() const noexcept { return subJoiner_; }

 private:
  std::string outerAlias_;
  std::string subAlias_;
  ConditionPtr inner_;
  JoinerPtr subJoiner_;
};

// AND and OR: children held once each, in the order of `less`.
class SqlAstConditionNodeBooleanConnective : public SqlAstConditionNode {
 public:
  std::uint32_t getWeight() const override;
  std::uint32_t getTextLength() const override;
  void appendSql(std::string& out) const override;
  int bindParams(SqlClient::IStatement& statement, int index) const override;
  bool equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                     AliasMap& map) const override;
  bool equals(const SqlAstConditionNode& other) const override;
  bool less(const SqlAstConditionNode& other) const override;
  void rewrite(OptimizationPass pass, const JoinerPtr& joiner, const ConditionPtr& self, SqlAstNodeKind parentKind,
               const AliasCounts& rootCounts, ConditionSet& output, bool belowNot) override;
  // Renames the children and files them anew: their order may change, and children that
  // now read alike become one.
  void renameAliases(const AliasMap& map) override;

  // Stores the condition unless an equivalent child is there already (that one stays),
  // and counts the aliases of what it stored.
  void addCondition(const ConditionPtr& condition);
  // The counts again as the sum of the children's.
  void recountReferencedTables();

  const ConditionSet& getChildren() const noexcept { return children_; }
  // The optimizer replaces the children; recountReferencedTables brings the counts along.
  void setChildren(ConditionSet children) { children_ = std::move(children); }
  const std::string& getSeparator() const noexcept { return separator_; }
  const ConditionPtr& getEmptyValue() const noexcept { return emptyValue_; }
  const ConditionPtr& getIdentity() const noexcept { return identity_; }
  const ConditionPtr& getAbsorbing() const noexcept { return absorbing_; }

 protected:
  SqlAstConditionNodeBooleanConnective(SqlAstNodeKind kind, std::string separator, ConditionPtr emptyValue,
                                       ConditionPtr identity, ConditionPtr absorbing);

  template <class Compare>
  bool childrenUnderMapping(const SqlAstConditionNode& other, bool withHash, Compare compare) const;

  // The optimizer's work on the children (SqlAstOptimizer.cpp).
  void rewriteChildren(OptimizationPass pass, const JoinerPtr& joiner, const AliasCounts& rootCounts, bool belowNot);
  void reduceTables(const JoinerPtr& joiner);
  void removeDuplicatesAndComplements(const JoinerPtr& joiner, const AliasCounts& rootCounts, bool belowNot);
  void createNestedSelects(const JoinerPtr& joiner, const AliasCounts& rootCounts, bool belowNot);
  void simplify(const JoinerPtr& joiner, const ConditionPtr& self, SqlAstNodeKind parentKind,
                const AliasCounts& rootCounts, ConditionSet& output, bool belowNot);

  ConditionSet children_;
  std::string separator_;
  ConditionPtr emptyValue_;
  ConditionPtr identity_;
  ConditionPtr absorbing_;
};

class SqlAstConditionNodeAnd : public SqlAstConditionNodeBooleanConnective {
 public:
  SqlAstConditionNodeAnd();
  std::uint32_t hash() const override;
};

class SqlAstConditionNodeOr : public SqlAstConditionNodeBooleanConnective {
 public:
  SqlAstConditionNodeOr();
  std::uint32_t hash() const override;
};

class SqlAstConditionNodeNot : public SqlAstConditionNode {
 public:
  explicit SqlAstConditionNodeNot(ConditionPtr child);

  const AliasCounts& getReferencedTables() const override;
  std::uint32_t getTextLength() const override;
  void appendSql(std::string& out) const override;
  int bindParams(SqlClient::IStatement& statement, int index) const override;
  bool equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other, AliasMap& map) const override;
  bool equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                     AliasMap& map) const override;
  bool equals(const SqlAstConditionNode& other) const override;
  bool less(const SqlAstConditionNode& other) const override;
  // NOT(x) negates x; x does not recognise NOT(x).
  bool isNegationOf(const SqlAstConditionNode& other) const override;
  std::uint32_t hash() const override;
  void rewrite(OptimizationPass pass, const JoinerPtr& joiner, const ConditionPtr& self, SqlAstNodeKind parentKind,
               const AliasCounts& rootCounts, ConditionSet& output, bool belowNot) override;
  void renameAliases(const AliasMap& map) override;

  const ConditionPtr& getChild() const noexcept { return child_; }
  void setChild(ConditionPtr child) { child_ = std::move(child); }

 private:
  ConditionPtr child_;
};
