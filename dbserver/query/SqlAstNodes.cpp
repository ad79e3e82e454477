/*
 * Implements the condition nodes of an SQL syntax tree: writing their text, binding their
 * parameters, comparing them, ordering them and renaming the table aliases they use. AND, OR, NOT
 * and the no-op wrapper pass these calls down to shared children, and the nodes that hold column
 * references hand those references to SqlAstFactory. Writing and binding must walk the tree in the
 * same order, because a parameter is matched to its marker only by its index. Renaming changes
 * nodes in place, so alias counts, and the child sets of AND and OR, are rebuilt after it.
 */
#include "dbserver/query/SqlAstNodes.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <memory>

#include "common/SizeCast.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlTableJoiner.h"

namespace {

using RefCompare = bool (*)(const ColumnRef&, const JoinerPtr&, const ColumnRef&, AliasMap&);

// Stands for a condition that holds for every row. It is written by the constant node and by a NOT
// IN without values.
const char kTrueText[] = "1 = 1";
// Stands for a condition that holds for no row, provided the column always has a value. It names
// the alias o, so the statement it is put into must define that alias.
const char kFalseText[] = "o.object_version IS NULL";

// Callers add up lengths and weights in 64 bits and narrow the finished sum once, so the addition
// itself does not wrap before size_cast sees the value.
std::uint32_t narrow(std::uint64_t value) { return size_cast<std::uint32_t>(value); }

std::uint32_t refLength(const ColumnRef& ref) { return SqlAstFactory::getColumnRefTextLength(ref); }

std::uint32_t refHash(const ColumnRef& ref) { return SqlAstFactory::hashColumnRef(ref); }

int compareRefs(const ColumnRef& a, const ColumnRef& b) { return SqlAstFactory::compareColumnRefs(a, b); }

// Starts from an empty map, so the result covers this one reference. To add a second reference to
// the same counts, call countColumnRefAliases on the existing map, as the Equals node does for its
// right side.
AliasCounts countAliases(const ColumnRef& ref) {
  AliasCounts counts;
  SqlAstFactory::countColumnRefAliases(ref, counts);
  return counts;
}

// An alias not yet in the target starts at zero. Adding {a: 2, b: 1} to {a: 1} gives {a: 3, b: 1}.
void addCounts(AliasCounts& into, const AliasCounts& from) {
  for (const auto& [alias, count] : from) into[alias] += count;
}

// The ownership order of two shared pointers: the order of objects by identity.
bool identityLess(const ConditionPtr& a, const ConditionPtr& b) { return std::owner_less<ConditionPtr>()(a, b); }

// The collation comes after the left operand and before the operator, as in "a.name collate
// unicode_ci like ?". A mode that is neither like nor not-equals is written as a plain equals
// sign.
const char* modeText(EqualsMode mode) {
  switch (mode) {
    case emLike: return " collate unicode_ci like ";
    case emNotEquals: return " != ";
    default: return " = ";
  }
}

// The three node comparisons under a mapping, each with the column-reference comparison
// of the same name.
constexpr RefCompare kMergeable = &SqlAstFactory::equalsMergeable;
constexpr RefCompare kUnderMapping = &SqlAstFactory::equalsUnderMapping;
constexpr RefCompare kSingleValue = &SqlAstFactory::equalsUnderSingleValueMapping;

}  // namespace

// Compares the nodes and not the pointers, so two separate nodes with the same content can count
// as one key. Both pointers are dereferenced, so neither may be null.
bool ConditionLess::operator()(const ConditionPtr& a, const ConditionPtr& b) const { return a->less(*b); }

// ---- SqlAstConditionNode ------------------------------------------------------------

bool SqlAstConditionNode::less(const SqlAstConditionNode& other) const { return lessByKindThenAddress(other); }

// Gives an order to nodes that have no content order of their own. std::less is used because the
// built-in < on pointers to unrelated objects has no guaranteed result. The address part differs
// from run to run, so nothing lasting may depend on it.
bool SqlAstConditionNode::lessByKindThenAddress(const SqlAstConditionNode& other) const {
  if (kind_ != other.kind_) return kind_ < other.kind_;
  return std::less<const SqlAstConditionNode*>()(this, &other);
}

// ---- NoOp ---------------------------------------------------------------------------

SqlAstConditionNodeNoOp::SqlAstConditionNodeNoOp(ConditionPtr child)
    : SqlAstConditionNode(nkNoOp), child_(std::move(child)) {}

// The wrapper keeps no counts, weight, text or hash of its own. Every answer comes from the child
// at the time of the call, so a change to the child shows through at once.
const AliasCounts& SqlAstConditionNodeNoOp::getReferencedTables() const { return child_->getReferencedTables(); }
std::uint32_t SqlAstConditionNodeNoOp::getWeight() const { return child_->getWeight(); }
std::uint32_t SqlAstConditionNodeNoOp::getTextLength() const { return child_->getTextLength(); }
void SqlAstConditionNodeNoOp::appendSql(std::string& out) const { child_->appendSql(out); }
int SqlAstConditionNodeNoOp::bindParams(SqlClient::IStatement& statement, int index) const {
  return child_->bindParams(statement, index);
}
// Only this side is unwrapped: the other node goes to the child as it is. The child then compares
// kinds, so a wrapped IS NULL can match a bare IS NULL, but not the other way round, because the
// bare node sees a different kind.
bool SqlAstConditionNodeNoOp::equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                              AliasMap& map) const {
  return child_->equalsMergeable(joiner, other, map);
}
bool SqlAstConditionNodeNoOp::equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                 AliasMap& map) const {
  return child_->equalsUnderMapping(joiner, other, map);
}
bool SqlAstConditionNodeNoOp::equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                            AliasMap& map) const {
  return child_->equalsUnderSingleValueMapping(joiner, other, map);
}
std::uint32_t SqlAstConditionNodeNoOp::hash() const { return child_->hash(); }
void SqlAstConditionNodeNoOp::renameAliases(const AliasMap& map) { child_->renameAliases(map); }

// ---- IsNull -------------------------------------------------------------------------

SqlAstConditionNodeIsNull::SqlAstConditionNodeIsNull(bool negated, ColumnRef column)
    : SqlAstConditionNode(nkIsNull), negated_(negated), column_(std::move(column)), hash_(refHash(column_) - 4567981u) {
  // Reads the member and not the constructor argument, which has already been moved from.
  referencedTables_ = countAliases(column_);
}

// The added 12 and 8 are the lengths of " IS NOT NULL" and " IS NULL", so they must change
// together with the texts in appendSql.
std::uint32_t SqlAstConditionNodeIsNull::getTextLength() const {
  return narrow(std::uint64_t{refLength(column_)} + (negated_ ? 12 : 8));
}

void SqlAstConditionNodeIsNull::appendSql(std::string& out) const {
  SqlAstFactory::appendColumnRefSql(column_, out);
  out += negated_ ? " IS NOT NULL" : " IS NULL";
}

// Shared body of the three comparisons under a mapping. The cheap tests on kind, hash and negation
// come first, so the column comparison, which is handed the caller's alias map, runs only for
// nodes that can still match.
template <class Compare>
bool SqlAstConditionNodeIsNull::compareUnderMapping(const SqlAstConditionNode& other, bool withHash,
                                                    Compare compare) const {
  if (other.getKind() != kind_) return false;
  const auto& node = static_cast<const SqlAstConditionNodeIsNull&>(other);
  // The hash is compared before any alias is mapped. This works only as long as hashColumnRef
  // gives the same value for two references that differ in nothing but their alias.
  if (withHash && node.hash_ != hash_) return false;
  return node.negated_ == negated_ && compare(column_, node.column_);
}

bool SqlAstConditionNodeIsNull::equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                AliasMap& map) const {
  return compareUnderMapping(other, true,
                             [&](const ColumnRef& a, const ColumnRef& b) { return kMergeable(a, joiner, b, map); });
}
bool SqlAstConditionNodeIsNull::equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                   AliasMap& map) const {
  return compareUnderMapping(other, true,
                             [&](const ColumnRef& a, const ColumnRef& b) { return kUnderMapping(a, joiner, b, map); });
}
bool SqlAstConditionNodeIsNull::equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                              AliasMap& map) const {
  // Leaves out the hash test, so columns with different hashes still reach the single-value
  // comparison, which decides alone. The negation must still agree.
  return compareUnderMapping(other, false,
                             [&](const ColumnRef& a, const ColumnRef& b) { return kSingleValue(a, joiner, b, map); });
}

bool SqlAstConditionNodeIsNull::equals(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return false;
  const auto& node = static_cast<const SqlAstConditionNodeIsNull&>(other);
  return node.hash_ == hash_ && node.column_ == column_ && node.negated_ == negated_;
}

// Orders by column first and puts IS NULL before IS NOT NULL on the same column, so the two forms
// end up next to each other.
bool SqlAstConditionNodeIsNull::less(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return kind_ < other.getKind();
  const auto& node = static_cast<const SqlAstConditionNodeIsNull&>(other);
  if (const int c = compareRefs(column_, node.column_); c != 0) return c < 0;
  return !negated_ && node.negated_;
}

// The hash does not include the negation, so "a.x IS NULL" and "a.x IS NOT NULL" share one and the
// quick hash test does not reject the pair.
bool SqlAstConditionNodeIsNull::isNegationOf(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return false;
  const auto& node = static_cast<const SqlAstConditionNodeIsNull&>(other);
  return node.hash_ == hash_ && node.column_ == column_ && node.negated_ != negated_;
}

// Renames in place, so everyone who shares this node sees the new alias. The counts are taken
// again from the renamed column, while hash_ keeps its value, which relies on the hash not
// depending on the alias.
void SqlAstConditionNodeIsNull::renameAliases(const AliasMap& map) {
  SqlAstFactory::renameColumnRefAliases(column_, map);
  referencedTables_ = countAliases(column_);
}

// ---- Constant -----------------------------------------------------------------------

SqlAstConditionNodeConstant::SqlAstConditionNodeConstant(bool value) : SqlAstConditionNode(nkConstant), value_(value) {}

// The node is created on the first call, so a static initializer in another source file can use it
// whatever the initialization order. All callers share this one object.
const ConditionPtr& SqlAstConditionNodeConstant::trueNode() {
  static const ConditionPtr node = std::make_shared<SqlAstConditionNodeConstant>(true);
  return node;
}

const ConditionPtr& SqlAstConditionNodeConstant::falseNode() {
  static const ConditionPtr node = std::make_shared<SqlAstConditionNodeConstant>(false);
  return node;
}

namespace {
// Both constants exist before any query is built.
[[maybe_unused]] const bool constantsMade =
    (SqlAstConditionNodeConstant::trueNode(), SqlAstConditionNodeConstant::falseNode(), true);
}  // namespace

void SqlAstConditionNodeConstant::appendSql(std::string& out) const { out += value_ ? kTrueText : kFalseText; }

bool SqlAstConditionNodeConstant::equalsMergeable(const JoinerPtr&, const SqlAstConditionNode& other, AliasMap&) const {
  return equals(other);
}
bool SqlAstConditionNodeConstant::equalsUnderMapping(const JoinerPtr&, const SqlAstConditionNode& other,
                                                     AliasMap&) const {
  return equals(other);
}
// Accepts any node, even one of another kind or the opposite constant, and leaves the alias map as
// it was. The two strict forms above do compare the value.
bool SqlAstConditionNodeConstant::equalsUnderSingleValueMapping(const JoinerPtr&, const SqlAstConditionNode&,
                                                                AliasMap&) const {
  return true;
}

bool SqlAstConditionNodeConstant::equals(const SqlAstConditionNode& other) const {
  return other.getKind() == kind_ && static_cast<const SqlAstConditionNodeConstant&>(other).value_ == value_;
}

// False sorts before true. Two equal constants are not less than each other, so an ordered set
// keeps just one of them.
bool SqlAstConditionNodeConstant::less(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return kind_ < other.getKind();
  return !value_ && static_cast<const SqlAstConditionNodeConstant&>(other).value_;
}

bool SqlAstConditionNodeConstant::isNegationOf(const SqlAstConditionNode& other) const {
  return other.getKind() == kind_ && static_cast<const SqlAstConditionNodeConstant&>(other).value_ != value_;
}

// The factor is 1 for false and 2 for true, which gives 1224356535 and 2448713070. Both fit in 32
// bits, so the two hashes stay different.
std::uint32_t SqlAstConditionNodeConstant::hash() const { return (value_ ? 2u : 1u) * 1224356535u; }

// Returns one of the two shared nodes, so negating a constant allocates nothing and negating twice
// leads back to the shared node of the first value.
ConditionPtr SqlAstConditionNodeConstant::getNegation() const { return value_ ? falseNode() : trueNode(); }

// ---- Leaf ---------------------------------------------------------------------------

SqlAstConditionLeafNode::SqlAstConditionLeafNode(ColumnRef text, std::vector<QueryParam> params)
    : SqlAstConditionNode(nkLeaf),
      params_(std::move(params)),
      text_(std::move(text)),
      hash_(refHash(text_) - 95734335u) {
  referencedTables_ = countAliases(text_);
}

// The 2 covers the brackets that appendSql puts around the text.
std::uint32_t SqlAstConditionLeafNode::getTextLength() const { return narrow(std::uint64_t{refLength(text_)} + 2); }

// The text is free-form and may hold an OR of its own. Without the brackets, "a OR b" next to "
// AND c" would be read as a OR (b AND c).
void SqlAstConditionLeafNode::appendSql(std::string& out) const {
  out += '(';
  SqlAstFactory::appendColumnRefSql(text_, out);
  out += ')';
}

// The parameters must be in the order of their markers in the text. Returns the next free index:
// three parameters starting at 4 take 4, 5 and 6, and the result is 7.
int SqlAstConditionLeafNode::bindParams(SqlClient::IStatement& statement, int index) const {
  for (const QueryParam& param : params_) param.setInStatement(statement, index++);
  return index;
}

namespace {
// Shared body of the leaf comparisons. The parameters are compared apart from the text, because
// two leaves with the same text and different values are different conditions.
template <class Compare>
bool leafUnderMapping(const SqlAstConditionLeafNode& self, const SqlAstConditionNode& other, bool withParams,
                      Compare compare) {
  if (other.getKind() != self.getKind()) return false;
  const auto& node = static_cast<const SqlAstConditionLeafNode&>(other);
  if (withParams && node.getParams() != self.getParams()) return false;
  return compare(self.getText(), node.getText());
}
}  // namespace

bool SqlAstConditionLeafNode::equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                              AliasMap& map) const {
  return leafUnderMapping(*this, other, true,
                          [&](const ColumnRef& a, const ColumnRef& b) { return kMergeable(a, joiner, b, map); });
}
bool SqlAstConditionLeafNode::equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                 AliasMap& map) const {
  return leafUnderMapping(*this, other, true,
                          [&](const ColumnRef& a, const ColumnRef& b) { return kUnderMapping(a, joiner, b, map); });
}
bool SqlAstConditionLeafNode::equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                            AliasMap& map) const {
  // The values are left out here, so two leaves that differ only in their parameters can match.
  return leafUnderMapping(*this, other, false,
                          [&](const ColumnRef& a, const ColumnRef& b) { return kSingleValue(a, joiner, b, map); });
}

bool SqlAstConditionLeafNode::equals(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return false;
  const auto& node = static_cast<const SqlAstConditionLeafNode&>(other);
  return node.text_ == text_ && node.params_ == params_;
}

// Text decides first, then the parameters from left to right. If one list is the beginning of the
// other, the shorter one comes first.
bool SqlAstConditionLeafNode::less(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return kind_ < other.getKind();
  const auto& node = static_cast<const SqlAstConditionLeafNode&>(other);
  if (const int c = compareRefs(text_, node.text_); c != 0) return c < 0;
  return std::lexicographical_compare(params_.begin(), params_.end(), node.params_.begin(), node.params_.end());
}

// Only aliases in the text change. The parameters and hash_ stay as they are, so binding after a
// rename works as before.
void SqlAstConditionLeafNode::renameAliases(const AliasMap& map) {
  SqlAstFactory::renameColumnRefAliases(text_, map);
  referencedTables_ = countAliases(text_);
}

// ---- Equals -------------------------------------------------------------------------

SqlAstConditionNodeEquals::SqlAstConditionNodeEquals(EqualsMode mode, ColumnRef left, ColumnRef right)
    : SqlAstConditionNode(nkEquals),
      negated_(mode == emNotEquals),
      left_(std::move(left)),
      right_(std::move(right)),
      hasParam_(false),
      hash_(refHash(left_) + refHash(right_) + 2069464251u),
      mode_(mode) {
  // The left counts are assigned and the right ones are then added to the same map. For a.x = b.y
  // the result is one use each of a and b, and for a.x = a.y it is two uses of a.
  referencedTables_ = countAliases(left_);
  SqlAstFactory::countColumnRefAliases(right_, referencedTables_);
}

SqlAstConditionNodeEquals::SqlAstConditionNodeEquals(EqualsMode mode, ColumnRef column, QueryParam value)
    : SqlAstConditionNode(nkEquals),
      negated_(mode == emNotEquals),
      left_(std::move(column)),
      right_(SqlAstFactory::createExpressionRef("?")),
      hasParam_(true),
      param_(std::move(value)),
      hash_(refHash(left_) + SqlAstFactory::hashColumnText("?") + 2069464251u),
      mode_(mode) {
  // Only the column side is counted, since the right side is a bare "?" marker that names no
  // table.
  referencedTables_ = countAliases(left_);
}

// The 4 is the length of " != ", the longer of the two plain operators.
std::uint32_t SqlAstConditionNodeEquals::getTextLength() const {
  return narrow(std::uint64_t{refLength(left_)} + refLength(right_) + 4);
}

void SqlAstConditionNodeEquals::appendSql(std::string& out) const {
  SqlAstFactory::appendColumnRefSql(left_, out);
  out += modeText(mode_);
  SqlAstFactory::appendColumnRefSql(right_, out);
}

// Uses up one index only when the right side is a value. A comparison of two columns writes no
// marker, so the index goes back unchanged.
int SqlAstConditionNodeEquals::bindParams(SqlClient::IStatement& statement, int index) const {
  if (!hasParam_) return index;
  param_.setInStatement(statement, index);
  return index + 1;
}

// The strict form (equalsMergeable, equalsUnderMapping) asks for the same hash, mode and
// value: an =, a like and a != are never the same condition. The single-value form
// only asks whether both read the same columns.
template <class Compare>
bool SqlAstConditionNodeEquals::compareUnderMapping(const SqlAstConditionNode& other, bool strict,
                                                    Compare compare) const {
  if (other.getKind() != kind_) return false;
  const auto& node = static_cast<const SqlAstConditionNodeEquals&>(other);
  // Checked in both forms, so a != never matches an = or a like. Since like is not a negated mode,
  // = and like can still match each other in the single-value form.
  if (node.negated_ != negated_) return false;
  if (strict) {
    if (node.hash_ != hash_ || node.mode_ != mode_ || node.hasParam_ != hasParam_) return false;
    if (hasParam_ && !(node.param_ == param_)) return false;
  }
  // Both sides share one alias map, and the left goes first, so anything the left comparison
  // enters there is already in place for the right. A false result does not undo such entries
  // here.
  return compare(left_, node.left_) && compare(right_, node.right_);
}

bool SqlAstConditionNodeEquals::equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                AliasMap& map) const {
  return compareUnderMapping(other, true,
                             [&](const ColumnRef& a, const ColumnRef& b) { return kMergeable(a, joiner, b, map); });
}
bool SqlAstConditionNodeEquals::equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                   AliasMap& map) const {
  return compareUnderMapping(other, true,
                             [&](const ColumnRef& a, const ColumnRef& b) { return kUnderMapping(a, joiner, b, map); });
}
bool SqlAstConditionNodeEquals::equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                              AliasMap& map) const {
  return compareUnderMapping(other, false,
                             [&](const ColumnRef& a, const ColumnRef& b) { return kSingleValue(a, joiner, b, map); });
}

// The hash adds up both sides, so a.x = b.y and b.y = a.x have the same one. They are still not
// equal here, because left is compared with left and right with right.
bool SqlAstConditionNodeEquals::equals(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return false;
  const auto& node = static_cast<const SqlAstConditionNodeEquals&>(other);
  return node.hash_ == hash_ && node.left_ == left_ && node.right_ == right_ && node.mode_ == mode_ &&
         node.hasParam_ == hasParam_ && (!hasParam_ || node.param_ == param_);
}

// Order of the keys: left column, right column, negation, mode, then value. The bound value comes
// last because two nodes with a parameter both have "?" on the right and may differ in nothing
// else.
bool SqlAstConditionNodeEquals::less(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return kind_ < other.getKind();
  const auto& node = static_cast<const SqlAstConditionNodeEquals&>(other);
  if (const int c = compareRefs(left_, node.left_); c != 0) return c < 0;
  if (const int c = compareRefs(right_, node.right_); c != 0) return c < 0;
  if (negated_ != node.negated_) return !negated_;
  if (mode_ != node.mode_) return mode_ < node.mode_;
  // A node with a parameter sorts before one without. If this node has none, it is either equal to
  // the other or comes after it, and both cases must answer false to keep the order strict.
  if (!hasParam_) return false;
  if (!node.hasParam_) return true;
  return param_ < node.param_;
}

// The mode is not part of the hash, so a.x = ? and a.x != ? have the same one. With the same
// operands and the same value, they are opposites.
bool SqlAstConditionNodeEquals::isNegationOf(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return false;
  const auto& node = static_cast<const SqlAstConditionNodeEquals&>(other);
  // A like is stored as not negated. Without this test, "a.x like ?" and "a.x != ?" with the same
  // value would pass as opposites, although a row can satisfy both.
  if (mode_ == emLike || node.mode_ == emLike) return false;
  return node.hash_ == hash_ && node.left_ == left_ && node.right_ == right_ && node.negated_ != negated_ &&
         node.hasParam_ == hasParam_ && (!hasParam_ || node.param_ == param_);
}

void SqlAstConditionNodeEquals::renameAliases(const AliasMap& map) {
  SqlAstFactory::renameColumnRefAliases(left_, map);
  SqlAstFactory::renameColumnRefAliases(right_, map);
  // Keep this order: the assignment throws away the old counts, so running it after the next call
  // would lose those of the right side.
  referencedTables_ = countAliases(left_);
  SqlAstFactory::countColumnRefAliases(right_, referencedTables_);
}

// Sets both fields together because negated_ is derived from the mode, and comparisons read both.
// The mode is also a key in less, so a change can move the node's place in an ordered set that
// already holds it.
void SqlAstConditionNodeEquals::setMode(EqualsMode mode) noexcept {
  mode_ = mode;
  negated_ = mode == emNotEquals;
}

// ---- In -----------------------------------------------------------------------------

SqlAstConditionNodeIn::SqlAstConditionNodeIn(bool negated, ColumnRef column, std::set<QueryParam> values)
    : SqlAstConditionNode(nkIn),
      negated_(negated),
      column_(std::move(column)),
      values_(std::move(values)),
      count_(narrow(values_.size())),
      hash_(refHash(column_)) {
  referencedTables_ = countAliases(column_);
}

std::uint32_t SqlAstConditionNodeIn::getTextLength() const {
  return narrow(std::uint64_t{refLength(column_)} + 10 + 2 * std::uint64_t{count_});
}

void SqlAstConditionNodeIn::appendSql(std::string& out) const {
  // An empty list is not valid in many SQL dialects, so the meaning is written out: being in an
  // empty set is false and not being in it is true. No marker is written, which agrees with
  // bindParams setting nothing.
  if (count_ == 0) {
    out += negated_ ? kTrueText : kFalseText;
    return;
  }
  SqlAstFactory::appendColumnRefSql(column_, out);
  // A single value becomes a plain comparison with one marker. The first "=" text has an extra
  // space, so both texts are five characters long.
  if (count_ == 1) {
    out += negated_ ? " != ?" : "  = ?";
    return;
  }
  out += negated_ ? " NOT IN (" : " IN (";
  // Writes one marker for each value, so three values give "?, ?, ?".
  for (std::uint32_t i = 0; i < count_; ++i) out += i == 0 ? "?" : ", ?";
  out += ')';
}

// Sets one parameter for each value in set order. The markers are interchangeable, so only their
// number must agree with appendSql, which takes it from count_; the set must therefore not change
// size after construction.
int SqlAstConditionNodeIn::bindParams(SqlClient::IStatement& statement, int index) const {
  for (const QueryParam& value : values_) value.setInStatement(statement, index++);
  return index;
}

template <class Compare>
bool SqlAstConditionNodeIn::compareUnderMapping(const SqlAstConditionNode& other, bool strict, Compare compare) const {
  if (other.getKind() != kind_) return false;
  const auto& node = static_cast<const SqlAstConditionNodeIn&>(other);
  if (node.negated_ != negated_) return false;
  // The hash covers the column alone, so a.x IN (1, 2) and a.x IN (3, 4) share one. The comparison
  // of the values is what tells them apart.
  if (strict && (node.hash_ != hash_ || node.count_ != count_ || node.values_ != values_)) return false;
  return compare(column_, node.column_);
}

bool SqlAstConditionNodeIn::equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                            AliasMap& map) const {
  return compareUnderMapping(other, true,
                             [&](const ColumnRef& a, const ColumnRef& b) { return kMergeable(a, joiner, b, map); });
}
bool SqlAstConditionNodeIn::equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                               AliasMap& map) const {
  return compareUnderMapping(other, true,
                             [&](const ColumnRef& a, const ColumnRef& b) { return kUnderMapping(a, joiner, b, map); });
}
bool SqlAstConditionNodeIn::equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                          AliasMap& map) const {
  return compareUnderMapping(other, false,
                             [&](const ColumnRef& a, const ColumnRef& b) { return kSingleValue(a, joiner, b, map); });
}

bool SqlAstConditionNodeIn::equals(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return false;
  const auto& node = static_cast<const SqlAstConditionNodeIn&>(other);
  return node.hash_ == hash_ && node.column_ == column_ && node.count_ == count_ && node.values_ == values_ &&
         node.negated_ == negated_;
}

bool SqlAstConditionNodeIn::less(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return kind_ < other.getKind();
  const auto& node = static_cast<const SqlAstConditionNodeIn&>(other);
  if (const int c = compareRefs(column_, node.column_); c != 0) return c < 0;
  // The sets are compared in both directions because a single < cannot tell equal from greater.
  // Only for equal sets does the negation decide, with IN before NOT IN.
  if (values_ < node.values_) return true;
  if (node.values_ < values_) return false;
  return !negated_ && node.negated_;
}

bool SqlAstConditionNodeIn::isNegationOf(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return false;
  const auto& node = static_cast<const SqlAstConditionNodeIn&>(other);
  return node.hash_ == hash_ && node.column_ == column_ && node.count_ == count_ && node.values_ == values_ &&
         node.negated_ != negated_;
}

void SqlAstConditionNodeIn::renameAliases(const AliasMap& map) {
  SqlAstFactory::renameColumnRefAliases(column_, map);
  referencedTables_ = countAliases(column_);
}

// ---- Subselect ----------------------------------------------------------------------

SqlAstConditionNodeSubselect::SqlAstConditionNodeSubselect(std::string outerAlias, JoinerPtr subJoiner,
                                                           ConditionPtr inner)
    : SqlAstConditionNode(nkSubselect),
      outerAlias_(std::move(outerAlias)),
      subAlias_(subJoiner->getAlias()),
      inner_(std::move(inner)),
      subJoiner_(std::move(subJoiner)) {}

// For outer alias o, column v and table t with alias s, this writes "o.v IN (SELECT s.v FROM t s",
// then the joins, the WHERE part and the closing bracket. The same version column is used on both
// sides.
void SqlAstConditionNodeSubselect::appendSql(std::string& out) const {
  const std::string& column = subJoiner_->getVersionColumn();
  out += outerAlias_;
  out += '.';
  out += column;
  out += " IN (SELECT ";
  out += subAlias_;
  out += '.';
  out += column;
  out += " FROM ";
  out += subJoiner_->getTableName();
  out += ' ';
  out += subAlias_;
  subJoiner_->appendJoinsSql(out);
  std::string where;
  inner_->appendSql(where);
  // The inner condition is written to a separate string first, because an AND or OR without
  // children writes nothing. A WHERE with no condition after it would be a syntax error.
  if (!where.empty()) {
    out += " WHERE ";
    out += where;
  }
  out += ')';
}

int SqlAstConditionNodeSubselect::bindParams(SqlClient::IStatement& statement, int index) const {
  // The argument is evaluated first, so the join parameters take the lower indexes and the inner
  // condition goes on from there. This follows the text, where the joins come before the WHERE.
  return inner_->bindParams(statement, subJoiner_->bindJoinParams(statement, index));
}

bool SqlAstConditionNodeSubselect::equals(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return false;
  const auto& node = static_cast<const SqlAstConditionNodeSubselect&>(other);
  // The inner conditions are compared as pointers. Two subselects match only if they share the
  // same inner object, not if they merely have inner conditions with the same content.
  return node.hash() == hash() && node.outerAlias_ == outerAlias_ && node.inner_ == inner_;
}

bool SqlAstConditionNodeSubselect::less(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return kind_ < other.getKind();
  const auto& node = static_cast<const SqlAstConditionNodeSubselect&>(other);
  if (subAlias_ != node.subAlias_) return subAlias_ < node.subAlias_;
  return identityLess(inner_, node.inner_);
}

// Worked out on each call from the current inner condition. It takes the table name in place of an
// alias, so neither outerAlias_ nor subAlias_ enters directly. The unsigned arithmetic wraps
// around by definition.
std::uint32_t SqlAstConditionNodeSubselect::hash() const {
  return inner_->hash() +
         refHash(SqlAstFactory::createColumnRef(subJoiner_->getTableName(), subJoiner_->getVersionColumn())) -
         2023676759u;
}

// The outer alias and the inner condition are renamed, but subAlias_ and the sub-joiner are not.
// The map must therefore not rename subAlias_, or the inner condition would use an alias that the
// FROM part does not define.
void SqlAstConditionNodeSubselect::renameAliases(const AliasMap& map) {
  if (const auto found = map.find(outerAlias_); found != map.end()) {
    outerAlias_ = found->second;
    // To the enclosing query the subselect uses just its outer alias, once. Aliases inside the
    // brackets are not counted.
    referencedTables_ = {{outerAlias_, 1}};
  }
  inner_->renameAliases(map);
}

// ---- AND and OR ---------------------------------------------------------------------

SqlAstConditionNodeBooleanConnective::SqlAstConditionNodeBooleanConnective(SqlAstNodeKind kind, std::string separator,
                                                                           ConditionPtr emptyValue,
                                                                           ConditionPtr identity,
                                                                           ConditionPtr absorbing)
    : SqlAstConditionNode(kind),
      separator_(std::move(separator)),
      emptyValue_(std::move(emptyValue)),
      identity_(std::move(identity)),
      absorbing_(std::move(absorbing)) {}

// Counts each child once and adds the child's own weight, so two children that weigh 1 and 3 give
// 2 + 1 + 3 = 6. An empty connective weighs 0.
std::uint32_t SqlAstConditionNodeBooleanConnective::getWeight() const {
  std::uint64_t weight = children_.size();
  for (const ConditionPtr& child : children_) weight += child->getWeight();
  return narrow(weight);
}

std::uint32_t SqlAstConditionNodeBooleanConnective::getTextLength() const {
  if (children_.empty()) return 0;
  // One separator fewer than there are children, plus two brackets. Three children of length 10
  // joined by " AND " give 2 * 5 + 2 + 30 = 42. The empty case must return earlier, since the
  // unsigned size minus 1 would wrap.
  std::uint64_t length = (children_.size() - 1) * separator_.size() + 2;
  for (const ConditionPtr& child : children_) length += child->getTextLength();
  return narrow(length);
}

// One child is written without brackets, and no children leave the output untouched, which the
// subselect uses to drop its WHERE. With more children, the brackets keep an OR together inside an
// AND.
void SqlAstConditionNodeBooleanConnective::appendSql(std::string& out) const {
  if (children_.size() == 1) {
    (*children_.begin())->appendSql(out);
    return;
  }
  if (children_.empty()) return;
  out += '(';
  bool first = true;
  for (const ConditionPtr& child : children_) {
    if (!first) out += separator_;
    first = false;
    child->appendSql(out);
  }
  out += ')';
}

// Walks the children in the same set order as appendSql and passes the running index along. A
// rename or an added child between writing and binding can change that order and put values on the
// wrong markers.
int SqlAstConditionNodeBooleanConnective::bindParams(SqlClient::IStatement& statement, int index) const {
  for (const ConditionPtr& child : children_) index = child->bindParams(statement, index);
  return index;
}

template <class Compare>
bool SqlAstConditionNodeBooleanConnective::childrenUnderMapping(const SqlAstConditionNode& other, bool withHash,
                                                                Compare compare) const {
  if (other.getKind() != kind_) return false;
  const auto& node = static_cast<const SqlAstConditionNodeBooleanConnective&>(other);
  // Must come before std::equal, which takes its length from the first range only and would run
  // past the end of a shorter second one.
  if (node.children_.size() != children_.size()) return false;
  if (withHash && node.hash() != hash()) return false;
  // Children are paired by their position in the set, and no other pairing is tried. All pairs
  // share one alias map, so earlier pairs can restrict later ones, and the comparison stops at the
  // first pair that fails.
  return std::equal(children_.begin(), children_.end(), node.children_.begin(),
                    [&](const ConditionPtr& a, const ConditionPtr& b) { return compare(*a, *b); });
}

bool SqlAstConditionNodeBooleanConnective::equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                           AliasMap& map) const {
  return childrenUnderMapping(other, true, [&](const SqlAstConditionNode& a, const SqlAstConditionNode& b) {
    return a.equalsMergeable(joiner, b, map);
  });
}
bool SqlAstConditionNodeBooleanConnective::equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                              AliasMap& map) const {
  return childrenUnderMapping(other, true, [&](const SqlAstConditionNode& a, const SqlAstConditionNode& b) {
    return a.equalsUnderMapping(joiner, b, map);
  });
}
bool SqlAstConditionNodeBooleanConnective::equalsUnderSingleValueMapping(const JoinerPtr& joiner,
                                                                         const SqlAstConditionNode& other,
                                                                         AliasMap& map) const {
  return childrenUnderMapping(other, false, [&](const SqlAstConditionNode& a, const SqlAstConditionNode& b) {
    return a.equalsUnderSingleValueMapping(joiner, b, map);
  });
}

bool SqlAstConditionNodeBooleanConnective::equals(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return false;
  const auto& node = static_cast<const SqlAstConditionNodeBooleanConnective&>(other);
  return node.hash() == hash() && node.children_.size() == children_.size() &&
         std::equal(children_.begin(), children_.end(), node.children_.begin(),
                    [](const ConditionPtr& a, const ConditionPtr& b) { return a->equals(*b); });
}

// Fewer children sort first, whatever they contain. With equal sizes, the first pair that is not
// equal decides, and testing only one iterator for the end is enough.
bool SqlAstConditionNodeBooleanConnective::less(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return kind_ < other.getKind();
  const auto& node = static_cast<const SqlAstConditionNodeBooleanConnective&>(other);
  if (children_.size() != node.children_.size()) return children_.size() < node.children_.size();
  for (auto a = children_.begin(), b = node.children_.begin(); a != children_.end(); ++a, ++b)
    if (!(*a)->equals(**b)) return (*a)->less(**b);
  return false;
}

void SqlAstConditionNodeBooleanConnective::renameAliases(const AliasMap& map) {
  for (const ConditionPtr& child : children_) child->renameAliases(map);
  // Renaming changes what the children are sorted by, so the set is built anew. Children can also
  // become equal: a.x IS NULL and b.x IS NULL under b -> a leave a single child, and so the counts
  // are recalculated instead of renamed.
  ConditionSet renamed;
  for (const ConditionPtr& child : children_) renamed.insert(child);
  children_ = std::move(renamed);
  recountReferencedTables();
}

void SqlAstConditionNodeBooleanConnective::addCondition(const ConditionPtr& condition) {
  // A duplicate is not inserted and must not be counted, or the alias counts would no longer be
  // the sum over the children.
  if (children_.insert(condition).second) addCounts(referencedTables_, condition->getReferencedTables());
}

void SqlAstConditionNodeBooleanConnective::recountReferencedTables() {
  referencedTables_.clear();
  for (const ConditionPtr& child : children_) addCounts(referencedTables_, child->getReferencedTables());
}

SqlAstConditionNodeAnd::SqlAstConditionNodeAnd()
    : SqlAstConditionNodeBooleanConnective(nkAnd, " AND ", SqlAstConditionNodeConstant::trueNode(),
                                           SqlAstConditionNodeConstant::trueNode(),
                                           SqlAstConditionNodeConstant::falseNode()) {}

std::uint32_t SqlAstConditionNodeAnd::hash() const {
  std::uint32_t start = 0xF8B6E64Au;
  for (const ConditionPtr& child : children_) {
    const std::uint32_t x = start + child->hash();
    start = (x >> 3) | (x >> 29);
  }
  return start;
}

SqlAstConditionNodeOr::SqlAstConditionNodeOr()
    : SqlAstConditionNodeBooleanConnective(nkOr, " OR ", SqlAstConditionNodeConstant::trueNode(),
                                           SqlAstConditionNodeConstant::falseNode(),
                                           SqlAstConditionNodeConstant::trueNode()) {}

std::uint32_t SqlAstConditionNodeOr::hash() const {
  std::uint32_t start = 146204234u;
  // The rotation makes the position of a child matter, unlike a plain sum, and loses no bits:
  // 0x80000001 rotated by 3 gives 0x0000000C. The set order makes the result independent of the
  // order in which children were added.
  for (const ConditionPtr& child : children_) start = std::rotl(start + child->hash(), 3);
  return start;
}

// ---- Not ----------------------------------------------------------------------------

SqlAstConditionNodeNot::SqlAstConditionNodeNot(ConditionPtr child)
    : SqlAstConditionNode(nkNot), child_(std::move(child)) {}

const AliasCounts& SqlAstConditionNodeNot::getReferencedTables() const { return child_->getReferencedTables(); }

// The 4 is the length of "NOT ", including its space.
std::uint32_t SqlAstConditionNodeNot::getTextLength() const {
  return narrow(std::uint64_t{child_->getTextLength()} + 4);
}

// Adds no brackets itself. An AND or OR with several children brings its own, so the result is
// "NOT (a AND b)" and the NOT covers the whole group.
void SqlAstConditionNodeNot::appendSql(std::string& out) const {
  out += "NOT ";
  child_->appendSql(out);
}

int SqlAstConditionNodeNot::bindParams(SqlClient::IStatement& statement, int index) const {
  return child_->bindParams(statement, index);
}

// Both sides must be NOT nodes. Their children are then compared by content, unlike in equals,
// where they must be the same object.
bool SqlAstConditionNodeNot::equalsMergeable(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                             AliasMap& map) const {
  return other.getKind() == kind_ &&
         child_->equalsMergeable(joiner, *static_cast<const SqlAstConditionNodeNot&>(other).child_, map);
}
bool SqlAstConditionNodeNot::equalsUnderMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                AliasMap& map) const {
  return other.getKind() == kind_ &&
         child_->equalsUnderMapping(joiner, *static_cast<const SqlAstConditionNodeNot&>(other).child_, map);
}
bool SqlAstConditionNodeNot::equalsUnderSingleValueMapping(const JoinerPtr& joiner, const SqlAstConditionNode& other,
                                                           AliasMap& map) const {
  return other.getKind() == kind_ &&
         child_->equalsUnderSingleValueMapping(joiner, *static_cast<const SqlAstConditionNodeNot&>(other).child_, map);
}

bool SqlAstConditionNodeNot::equals(const SqlAstConditionNode& other) const {
  return other.getKind() == kind_ && static_cast<const SqlAstConditionNodeNot&>(other).child_ == child_;
}

// Falls back on the identity of the child, in line with equals. Two NOT nodes around the same
// child object are not less than each other, so an ordered set keeps one of them.
bool SqlAstConditionNodeNot::less(const SqlAstConditionNode& other) const {
  if (other.getKind() != kind_) return kind_ < other.getKind();
  return identityLess(child_, static_cast<const SqlAstConditionNodeNot&>(other).child_);
}

// Works in one direction: NOT x is the negation of x, but an IS NULL node asked about the NOT
// around it answers false, because the kinds differ. To find such a pair, ask both nodes.
bool SqlAstConditionNodeNot::isNegationOf(const SqlAstConditionNode& other) const { return child_->equals(other); }

std::uint32_t SqlAstConditionNodeNot::hash() const { return child_->hash() + 465789176u; }

// The child is shared, so the rename also reaches other holders of the same child object.
void SqlAstConditionNodeNot::renameAliases(const AliasMap& map) { child_->renameAliases(map); }
