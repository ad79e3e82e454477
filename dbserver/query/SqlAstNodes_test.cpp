/*
 * Checks the condition tree from three sides: the exact SQL and estimates of single nodes, the
 * comparisons that decide which conditions count as the same, and the order in which parameters
 * reach the engine. Most nodes come from the factory; the small helpers build values and column
 * references and turn a node back into text, which also names the failing case. Most tests walk a
 * table of cases in one loop, so a new case is usually one more row. The plain tests need no
 * joins, the mapping fixture adds a joiner with five property joins, and the binding fixture opens
 * a store database and rolls its transaction back.
 */
#include "dbserver/query/SqlAstNodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserver/db/testing/StoreDatabase.h"
#include "dbserver/query/ConditionRoot.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;
using F = SqlAstFactory;

QueryParam number(std::int64_t value) {
  QueryParam param;
  param.setNumber(value);
  return param;
}

// Used where the order of bound values matters, as the binding tests read each value back as a
// string.
QueryParam text(const char* value) {
  QueryParam param;
  param.setString(value, 0);
  return param;
}

// The output starts empty because appendSql adds to what is already there. The result serves both
// as the compared value and as the label of a failing case.
std::string sql(const ConditionPtr& node) {
  std::string out;
  node->appendSql(out);
  return out;
}

ColumnRef col(const std::string& alias, const std::string& column) { return F::createColumnRef(alias, column); }

// Built before main runs and const, so the tests can share the two references without one test
// changing them for another.
const ColumnRef ox = col("o", "x");
const ColumnRef oy = col("o", "y");

// Fixes numbers that other code relies on. Lengths are estimates and may miss the text either way:
// "o.x = ?" has 7 characters and is estimated at 4 + 3 + 4 = 11, while the FALSE text has 24 and
// is estimated at 5.
TEST(SqlAstNodes, RenderingsLengthsWeightsAndHashes) {
  const ConditionPtr isNull = F::createIsNullNode(ox);
  const ConditionPtr equals = F::createEqualsNode(ox, number(5), false);
  // Length estimates of the references o.x and "?": each piece and one more.
  const std::uint32_t L = 4;
  const std::uint32_t Q = 3;
  // The sql member is also printed when a length, weight or hash differs. A hash of 0 means that
  // the row does not check the hash.
  struct Case {
    ConditionPtr node;
    const char* sql;
    std::uint32_t length;
    std::uint32_t weight;
    std::uint32_t hash;
  };
  // An IN list is estimated at L + 10 plus 2 per value, so three values give 4 + 16 = 20. A
  // connective weighs the sum of its children plus one for each: an Equals (1) and a leaf (5) give
  // 6 + 2 = 8. Its length adds 2 for the parentheses and one separator between neighbours, and the
  // 2 stays in even when a single child is rendered without them. Hashes leave out the negation,
  // the mode and the bound values, so equal hashes never prove equal conditions. The texts are
  // compared exactly, down to the two blanks in the one-value IN.
  const Case cases[] = {
      {F::createTrueNode(), "1 = 1", 5, 1, 2448713070u},
      {F::createFalseNode(), "o.object_version IS NULL", 5, 1, 1224356535u},
      {isNull, "o.x IS NULL", L + 8, 1, 1981696034u},
      {F::createIsNotNullNode(ox), "o.x IS NOT NULL", L + 12, 1, 1981696034u},
      {equals, "o.x = ?", L + Q + 4, 1, 734671128u},
      {F::createEqualsNode(ox, number(5), true), "o.x collate unicode_ci like ?", L + Q + 4, 1, 734671128u},
      {F::createNotEqualsNode(ox, number(5)), "o.x != ?", L + Q + 4, 1, 734671128u},
      {F::createColumnEqualsNode(ox, oy, false), "o.x = o.y", L + L + 4, 1, 1730247366u},
      {F::createColumnNotEqualsNode(ox, oy), "o.x != o.y", L + L + 4, 1, 1730247366u},
      {F::createLeafNode(F::createColumnRef("o", "x", "", " < ?"), number(1)), "(o.x < ?)", L + 6 + 2, 5, 610312251u},
      {F::createInNode(ox, {}), "o.object_version IS NULL", L + 10, 1, 1986264015u},
      {F::createNotInNode(ox, {}), "1 = 1", L + 10, 1, 1986264015u},
      {F::createInNode(ox, {number(4)}), "o.x  = ?", L + 12, 1, 1986264015u},
      {F::createNotInNode(ox, {number(4)}), "o.x != ?", L + 12, 1, 1986264015u},
      {F::createInNode(ox, {number(3), number(1), number(2)}), "o.x IN (?, ?, ?)", L + 16, 1, 1986264015u},
      {F::createNotInNode(ox, {number(3), number(1)}), "o.x NOT IN (?, ?)", L + 14, 1, 1986264015u},
      {F::createNotNode(F::createTrueNode()), "NOT 1 = 1", 9, 1, 2914502246u},
      {F::createNoOpNode(isNull), "o.x IS NULL", L + 8, 1, 1981696034u},
      {F::createAndNode(), "", 0, 0, 0xF8B6E64Au},
      {F::createOrNode(), "", 0, 0, 146204234u},
      {F::createAndNode(isNull), "o.x IS NULL", 2 + L + 8, 2, 0},
      {F::createAndNode(equals, isNull), "(o.x IS NULL AND o.x = ?)", 5 + 2 + (L + 8) + (L + Q + 4), 4, 120888029u},
      {F::createOrNode(equals, isNull), "(o.x IS NULL OR o.x = ?)", 4 + 2 + (L + 8) + (L + Q + 4), 4, 329065433u},
      {F::createNoOpNode(F::createAndNode(equals, F::createLeafNode(ox))), "((o.x) AND o.x = ?)",
       5 + 2 + (L + 2) + (L + Q + 4), 8, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sql(c.node), c.sql);
    EXPECT_EQ(c.node->getTextLength(), c.length) << c.sql;
    EXPECT_EQ(c.node->getWeight(), c.weight) << c.sql;
    // The rows with 0 are connectives whose rendering, length and weight are still checked above.
    if (c.hash != 0) {
      EXPECT_EQ(c.node->hash(), c.hash) << c.sql;
    }
  }
}

// The pointers themselves are compared, not the contents: a second TRUE object would fail here
// even if it rendered alike.
TEST(SqlAstNodes, TheConstantsAreTwoSharedObjects) {
  EXPECT_EQ(F::createTrueNode().get(), F::createTrueNode().get());
  EXPECT_EQ(F::createFalseNode().get(), SqlAstConditionNodeConstant::falseNode().get());
  // getNegation is declared on the constant's own class, so the base pointer has to be cast; this
  // holds only because the factory returns a constant node here.
  const auto& truth = static_cast<const SqlAstConditionNodeConstant&>(*F::createTrueNode());
  EXPECT_EQ(truth.getNegation(), F::createFalseNode());
  EXPECT_EQ(static_cast<const SqlAstConditionNodeConstant&>(*F::createFalseNode()).getNegation(), F::createTrueNode());
  // FALSE sorts before TRUE. Both directions are tested, since a strict ordering must not answer
  // true twice.
  EXPECT_TRUE(F::createFalseNode()->less(*F::createTrueNode()));
  EXPECT_FALSE(F::createTrueNode()->less(*F::createFalseNode()));
  EXPECT_TRUE(F::createTrueNode()->isNegationOf(*F::createFalseNode()));
  EXPECT_FALSE(F::createTrueNode()->isNegationOf(*F::createTrueNode()));
}

// Equality, ordering and what an AND keeps: equivalent children once, every other
// condition, Equals of different modes among them.
TEST(SqlAstNodes, EqualityOrderingAndEquivalentChildren) {
  // One object on purpose. Two NOT nodes are equal when they hold this very child, but not when
  // the second holds a separate IS NULL on the same column. An AND compares its children by
  // content, so there a separate IS NULL does match.
  const ConditionPtr shared = F::createIsNullNode(ox);
  struct Case {
    ConditionPtr a, b;
    bool equal;
  };
  // The p001 and p002 row differs in nothing but the alias and still counts as unequal: only the
  // comparisons under a mapping forgive another alias. The IN rows show that the order in which
  // values are listed does not matter, while their number does.
  const Case cases[] = {
      {F::createEqualsNode(ox, number(5), false), F::createEqualsNode(ox, number(5), false), true},
      {F::createEqualsNode(ox, number(5), false), F::createEqualsNode(ox, number(5), true), false},
      {F::createEqualsNode(ox, number(5), true), F::createNotEqualsNode(ox, number(5)), false},
      {F::createEqualsNode(ox, number(5), false), F::createEqualsNode(ox, number(6), false), false},
      {F::createEqualsNode(ox, number(5), false), F::createEqualsNode(oy, number(5), false), false},
      {F::createEqualsNode(col("p001", "a"), number(5), false), F::createEqualsNode(col("p002", "a"), number(5), false),
       false},
      {F::createEqualsNode(ox, number(5), false), F::createColumnEqualsNode(ox, oy, false), false},
      {F::createIsNullNode(ox), F::createIsNullNode(ox), true},
      {F::createIsNullNode(ox), F::createIsNotNullNode(ox), false},
      {F::createInNode(ox, {number(1), number(2)}), F::createInNode(ox, {number(2), number(1)}), true},
      {F::createInNode(ox, {number(1), number(2)}), F::createInNode(ox, {number(1)}), false},
      {F::createInNode(ox, {number(1)}), F::createNotInNode(ox, {number(1)}), false},
      {F::createLeafNode(ox, number(1), text("a")), F::createLeafNode(ox, {number(1), text("a")}), true},
      {F::createLeafNode(ox, number(1)), F::createLeafNode(ox, number(2)), false},
      {F::createLeafNode(ox), F::createLeafNode(oy), false},
      {F::createNotNode(shared), F::createNotNode(shared), true},
      {F::createNotNode(shared), F::createNotNode(F::createIsNullNode(ox)), false},
      {F::createAndNode(shared, F::createLeafNode(oy)),
       F::createAndNode(F::createLeafNode(oy), F::createIsNullNode(ox)), true},
      {F::createAndNode(shared), F::createOrNode(shared), false},
      {F::createAndNode(shared), F::createAndNode(shared, F::createLeafNode(oy)), false},
      {F::createTrueNode(), F::createFalseNode(), false},
  };
  for (const Case& c : cases) {
    const std::string name = sql(c.a) + " : " + sql(c.b);
    // Equality is asked from both sides, because either node may be the one already in a tree when
    // the other is compared with it.
    EXPECT_EQ(c.a->equals(*c.b), c.equal) << name;
    EXPECT_EQ(c.b->equals(*c.a), c.equal) << name;
    EXPECT_EQ(c.a->notEquals(*c.b), !c.equal) << name;
    if (c.equal) {
      // Equal nodes must be equivalent in the ordering and share a hash. If the hashes differed,
      // the quick filter would reject a pair that the full test accepts.
      EXPECT_FALSE(c.a->less(*c.b) || c.b->less(*c.a)) << name;
      EXPECT_EQ(c.a->hash(), c.b->hash()) << name;
    } else {
      // Exactly one direction may be true. If both were false, the ordered child set would take
      // two different conditions for one and drop the second, which changes the query's result.
      EXPECT_NE(c.a->less(*c.b), c.b->less(*c.a)) << name << " must be ordered";
    }
    // Shows that the child set follows the same notion of sameness as equals: an equal pair leaves
    // one child, an unequal pair two.
    const ConditionPtr node = F::createAndNode(c.a, c.b);
    EXPECT_EQ(static_cast<const SqlAstConditionNodeBooleanConnective&>(*node).getChildren().size(), c.equal ? 1u : 2u)
        << name;
  }

  // The kind orders first, then the fields in turn.
  EXPECT_TRUE(F::createIsNullNode(oy)->less(*F::createEqualsNode(ox, number(1), false)));
  // The left column decides before the value: o.x with 9 comes before o.y with 1.
  EXPECT_TRUE(F::createEqualsNode(ox, number(9), false)->less(*F::createEqualsNode(oy, number(1), false)));
  EXPECT_TRUE(F::createEqualsNode(ox, number(9), true)->less(*F::createNotEqualsNode(ox, number(1))))
      << "not negated before negated";
  // The mode decides before the value too: = with 9 comes before like with 1. Only when column and
  // mode agree do the values count, as in the next check.
  EXPECT_TRUE(F::createEqualsNode(ox, number(9), false)->less(*F::createEqualsNode(ox, number(1), true)));
  EXPECT_TRUE(F::createEqualsNode(ox, number(1), false)->less(*F::createEqualsNode(ox, number(9), false)));
  EXPECT_TRUE(F::createIsNullNode(ox)->less(*F::createIsNotNullNode(ox)));
  // The single leaf on o.y comes before the pair although its column sorts after o.x, so the
  // number of children is looked at before their content.
  EXPECT_TRUE(F::createAndNode(F::createLeafNode(oy))->less(*F::createAndNode(shared, F::createLeafNode(ox))))
      << "fewer children first";

  // The alias counts of a duplicate are not counted again.
  const ConditionPtr node = F::createAndNode(F::createEqualsNode(ox, number(5), false));
  // The node is changed in place. It starts with one use of "o"; the repeated = adds neither a
  // child nor a count, and the like adds one of each, which gives 2. Counting the duplicate would
  // give 3 and make the optimizer believe in a use that is not in the tree.
  F::addConditionToAndNode(node, F::createEqualsNode(ox, number(5), false));
  F::addConditionToAndNode(node, F::createEqualsNode(ox, number(5), true));
  EXPECT_EQ(sql(node), "(o.x = ? AND o.x collate unicode_ci like ?)");
  EXPECT_EQ(node->getReferencedTables(), (AliasCounts{{"o", 2}}));
}

// The relation depends on the direction for NOT: NOT(x) recognises x, and does so by content, as
// the row with a separate IS NULL shows, but x does not recognise NOT(x). An AND and an OR of
// opposite children are not recognised as complements either.
TEST(SqlAstNodes, NegationTests) {
  const ConditionPtr isNull = F::createIsNullNode(ox);
  struct Case {
    ConditionPtr a, b;
    bool negation;  // a->isNegationOf(b)
  };
  // Both sides must agree in everything but the negation: x = 5 and x != 6 are no pair, and
  // neither are IN (1, 2) and NOT IN (1). The order in which IN values were listed plays no part.
  const Case cases[] = {
      {F::createEqualsNode(ox, number(5), false), F::createNotEqualsNode(ox, number(5)), true},
      {F::createNotEqualsNode(ox, number(5)), F::createEqualsNode(ox, number(5), false), true},
      // x like v and x != v can both hold; x like v and x = v too.
      {F::createEqualsNode(ox, number(5), true), F::createNotEqualsNode(ox, number(5)), false},
      {F::createNotEqualsNode(ox, number(5)), F::createEqualsNode(ox, number(5), true), false},
      {F::createEqualsNode(ox, number(5), true), F::createEqualsNode(ox, number(5), false), false},
      {F::createEqualsNode(ox, number(5), false), F::createNotEqualsNode(ox, number(6)), false},
      {F::createColumnEqualsNode(ox, oy, false), F::createColumnNotEqualsNode(ox, oy), true},
      {F::createColumnEqualsNode(ox, oy, false), F::createNotEqualsNode(ox, number(5)), false},
      {isNull, F::createIsNotNullNode(ox), true},
      {F::createIsNotNullNode(ox), isNull, true},
      {isNull, F::createIsNotNullNode(oy), false},
      {F::createInNode(ox, {number(1), number(2)}), F::createNotInNode(ox, {number(2), number(1)}), true},
      {F::createInNode(ox, {number(1), number(2)}), F::createNotInNode(ox, {number(1)}), false},
      {F::createNotNode(isNull), F::createIsNullNode(ox), true},
      {isNull, F::createNotNode(isNull), false},
      {F::createLeafNode(ox), F::createNotNode(F::createLeafNode(ox)), false},
      {F::createAndNode(isNull), F::createOrNode(F::createIsNotNullNode(ox)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a->isNegationOf(*c.b), c.negation) << sql(c.a) << " : " << sql(c.b);
}

// Offers one pair of joins for each level of comparison. a1 and a2 read the same single-valued
// property and pass as equal and single-valued; a1 and b read different properties of one type and
// are only mergeable; mv1 and mv2 read the same multi-valued property, so they are equal but not
// single-valued.
class NodeMappingTest : public ::testing::Test {
 protected:
  NodeMappingTest()
      : joiner(SqlTableJoiner::create(2, "object_visible_view", "o", "object_version", "object_visible_view o",
                                      &counter)) {
    // Asking twice for the same property gives two joins with aliases of their own, not the first
    // one again. The tests need that pair, and the texts they expect contain "p001", so the order
    // of these calls matters.
    a1 = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6701), -1);
    a2 = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6701), -1);
    b = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6702), -1);
    mv1 = joiner->addJoinByProperty(PROP_TAG(PT_MV_LONG, 0x6703), -1);
    mv2 = joiner->addJoinByProperty(PROP_TAG(PT_MV_LONG, 0x6703), -1);
  }

  // Must stay declared before the joiner: members are initialised in this order, and the joiner's
  // initialiser already passes this counter's address. It also outlives the joiner for the same
  // reason.
  std::uint32_t counter = 1;
  JoinerPtr joiner;
  std::string a1, a2, b, mv1, mv2;
};

TEST_F(NodeMappingTest, ComparisonsUnderAMappingFillTheMap) {
  ASSERT_EQ(a1, "p001");
  ASSERT_EQ(a2, "p002");
  const ConditionPtr first = F::createEqualsNode(col(a1, "number"), number(5), false);
  const ConditionPtr second = F::createEqualsNode(col(a2, "number"), number(5), false);
  // The hash leaves the alias out, so the filter lets the pair through to the mapping test, while
  // plain equality still tells p001 from p002.
  EXPECT_EQ(first->hash(), second->hash());
  EXPECT_FALSE(first->equals(*second));
  AliasMap map;
  EXPECT_TRUE(first->equalsUnderMapping(joiner, *second, map));
  // The map leads from the other node's alias to this node's, p002 to p001, which is the direction
  // renameAliases takes. Swapped entries would rename the join that is to be kept.
  EXPECT_EQ(map, (AliasMap{{"", ""}, {a2, a1}})) << "the plain \"?\" is mapped too";

  // The enumerators pick the comparison for a row and appear in failure messages as 0, 1 and 2.
  enum Op { Mergeable, UnderMapping, SingleValue };
  auto compare = [&](Op op, const ConditionPtr& x, const ConditionPtr& y, AliasMap& m) {
    switch (op) {
      case Mergeable: return x->equalsMergeable(joiner, *y, m);
      case UnderMapping: return x->equalsUnderMapping(joiner, *y, m);
      default: return x->equalsUnderSingleValueMapping(joiner, *y, m);
    }
  };
  // Compared with itself in the table below and still rejected: a subselect never matches under a
  // mapping, not even the same object.
  const ConditionPtr subselect = std::make_shared<SqlAstConditionNodeSubselect>(
      "o", joiner->createSubJoiner(), F::createEqualsNode(col(a1, "number"), number(5), false));
  struct Case {
    Op op;
    ConditionPtr x, y;
    bool holds;
    // Checked only in rows that hold, so the entries in a failing row have no effect.
    AliasMap map;
  };
  // Values separate the levels. Against p002.number = 6, the condition p001.number = 5 fails under
  // the plain mapping but passes the single-value one, and IN (1, 2) passes against IN (3) there
  // too; even TRUE and FALSE match, as their difference is only a value. The mode is never
  // ignored: = against != or like fails at each level tried. An alias that stays the same still
  // enters the map, as {b, b} shows, while the mergeable comparison of an Equals records no entry
  // for the "?".
  const Case cases[] = {
      {UnderMapping, first, F::createEqualsNode(col(a2, "number"), number(6), false), false, {}},
      {SingleValue, first, F::createEqualsNode(col(a2, "number"), number(6), false), true, {{"", ""}, {a2, a1}}},
      {UnderMapping, first, F::createEqualsNode(col(a2, "number"), number(5), true), false, {}},
      {SingleValue, first, F::createNotEqualsNode(col(a2, "number"), number(5)), false, {}},
      {UnderMapping, first, F::createEqualsNode(col(b, "number"), number(5), false), false, {}},
      {Mergeable, first, F::createEqualsNode(col(b, "number"), number(5), false), true, {{b, a1}}},
      {Mergeable, first, F::createEqualsNode(col(b, "number"), number(5), true), false, {}},
      {UnderMapping,
       F::createIsNullNode(col(mv1, "number")),
       F::createIsNullNode(col(mv2, "number")),
       true,
       {{mv2, mv1}}},
      {SingleValue,
       F::createIsNullNode(col(mv1, "number")),
       F::createIsNullNode(col(mv2, "number")),
       false,
       {{mv2, mv1}}},
      {UnderMapping,
       F::createInNode(col(a1, "number"), {number(1), number(2)}),
       F::createInNode(col(a2, "number"), {number(1), number(2)}),
       true,
       {{a2, a1}}},
      {UnderMapping,
       F::createInNode(col(a1, "number"), {number(1), number(2)}),
       F::createInNode(col(a2, "number"), {number(1)}),
       false,
       {}},
      {SingleValue,
       F::createInNode(col(a1, "number"), {number(1), number(2)}),
       F::createInNode(col(a2, "number"), {number(3)}),
       true,
       {{a2, a1}}},
      {UnderMapping,
       F::createLeafNode(F::createColumnRef(a1, "number", "", " > ?"), number(1)),
       F::createLeafNode(F::createColumnRef(a2, "number", "", " > ?"), number(1)),
       true,
       {{"", ""}, {a2, a1}}},
      {UnderMapping,
       F::createLeafNode(F::createColumnRef(a1, "number", "", " > ?"), number(1)),
       F::createLeafNode(F::createColumnRef(a2, "number", "", " > ?"), number(2)),
       false,
       {}},
      {SingleValue,
       F::createLeafNode(F::createColumnRef(a1, "number", "", " > ?"), number(1)),
       F::createLeafNode(F::createColumnRef(a2, "number", "", " > ?"), number(2)),
       true,
       {{"", ""}, {a2, a1}}},
      {UnderMapping, F::createNotNode(first), F::createNotNode(second), true, {{"", ""}, {a2, a1}}},
      {UnderMapping, F::createNoOpNode(first), second, true, {{"", ""}, {a2, a1}}},
      {UnderMapping,
       F::createAndNode(first, F::createIsNullNode(col(b, "number"))),
       F::createAndNode(second, F::createIsNullNode(col(b, "number"))),
       true,
       {{"", ""}, {a2, a1}, {b, b}}},
      {UnderMapping,
       F::createAndNode(first, F::createIsNullNode(col(b, "number"))),
       F::createAndNode(second),
       false,
       {}},
      {UnderMapping, F::createAndNode(first), F::createOrNode(second), false, {}},
      {UnderMapping, F::createTrueNode(), F::createTrueNode(), true, {}},
      {UnderMapping, F::createTrueNode(), F::createFalseNode(), false, {}},
      {SingleValue, F::createTrueNode(), F::createFalseNode(), true, {}},
      {UnderMapping, subselect, subselect, false, {}},
      {Mergeable, subselect, subselect, false, {}},
  };
  for (const Case& c : cases) {
    // A new map for each row, so that aliases paired by one case cannot influence or show up in
    // the next.
    AliasMap filled;
    EXPECT_EQ(compare(c.op, c.x, c.y, filled), c.holds) << c.op << ": " << sql(c.x) << " : " << sql(c.y);
    if (c.holds) {
      EXPECT_EQ(filled, c.map) << c.op << ": " << sql(c.x) << " : " << sql(c.y);
    }
  }
}

TEST_F(NodeMappingTest, RenamingCountsTheAliasesAgain) {
  const ConditionPtr node = F::createAndNode(F::createEqualsNode(col(a1, "number"), number(5), false),
                                             F::createNotNode(F::createIsNullNode(col(a2, "number"))),
                                             F::createLeafNode(F::createColumnRef(a2, "number", "", " > ", "o", "x")),
                                             F::createColumnEqualsNode(col("o", "y"), col(b, "number"), false));
  // An alias counts once per column reference: "o" has the second column of the leaf and the left
  // side of the column comparison, p002 has the IS NULL below the NOT and the first column of the
  // leaf.
  EXPECT_EQ(node->getReferencedTables(), (AliasCounts{{"o", 2}, {a1, 1}, {a2, 2}, {b, 1}}));
  node->renameAliases({{a2, a1}, {b, "o"}});
  // The counts of joined aliases add up: "o" takes over b's one use, 2 + 1 = 3, and a1 takes over
  // a2's two, 1 + 2 = 3. The old names must be gone from the map, or the optimizer would still see
  // those tables as read.
  EXPECT_EQ(node->getReferencedTables(), (AliasCounts{{"o", 3}, {a1, 3}}));
  // The children keep their places; the optimizer sorts them again where it needs to.
  EXPECT_EQ(sql(node), "((p001.number > o.x) AND o.y = o.number AND p001.number = ? AND NOT p001.number IS NULL)");

  const JoinerPtr sub = joiner->createSubJoiner();
  const ConditionPtr inner = F::createIsNullNode(col(sub->getAlias(), "x"));
  const auto subselect = std::make_shared<SqlAstConditionNodeSubselect>("o", sub, inner);
  // A new subselect reports no alias, although it has an outer one; the outer alias appears in the
  // counts after the rename below.
  EXPECT_TRUE(subselect->getReferencedTables().empty());
  // One map serves both sides: "o" is replaced as the outer alias and the sub-joiner's alias
  // inside the inner condition. The subselect shares the inner node, so the local pointer sees the
  // change as well.
  subselect->renameAliases({{"o", "o00a"}, {sub->getAlias(), "q"}});
  EXPECT_EQ(subselect->getOuterAlias(), "o00a");
  EXPECT_EQ(subselect->getReferencedTables(), (AliasCounts{{"o00a", 1}}));
  EXPECT_EQ(inner->getReferencedTables(), (AliasCounts{{"q", 1}}));
}

TEST_F(NodeMappingTest, SubselectsAndTheWhereClause) {
  const JoinerPtr sub = joiner->createSubJoiner();
  const std::string alias = sub->getAlias();
  // Gives the sub-joiner a join of its own, so that the rendered subselect has join text between
  // its table and the WHERE.
  const std::string value = sub->addJoinByProperty(PROP_TAG(PT_LONG, 0x6704), -1);
  const ConditionPtr inner = F::createEqualsNode(col(value, "number"), number(5), false);
  const auto node = std::make_shared<SqlAstConditionNodeSubselect>("o", sub, inner);
  // The join text is taken from the sub-joiner itself, which keeps this test about the frame
  // around it and not about how joins are written.
  std::string joins;
  sub->appendJoinsSql(joins);
  EXPECT_EQ(sql(node), "o.object_version IN (SELECT " + alias + ".object_version FROM object_visible_view " + alias +
                           joins + " WHERE " + value + ".number = ?)");
  EXPECT_EQ(node->getWeight(), 0u);
  EXPECT_EQ(node->getTextLength(), 5u);
  // The key column enters the hash under the table's name, not under the generated alias, so the
  // number does not depend on which alias the sub-joiner received.
  EXPECT_EQ(node->hash(), inner->hash() + F::hashColumnRef(col("object_visible_view", "object_version")) - 2023676759u);
  const auto same = std::make_shared<SqlAstConditionNodeSubselect>("o", sub, inner);
  EXPECT_TRUE(node->equals(*same));
  EXPECT_FALSE(
      node->equals(SqlAstConditionNodeSubselect("o", sub, F::createEqualsNode(col(value, "number"), number(5), false))))
      << "the very same inner condition";
  // An empty AND renders as nothing, and a WHERE with nothing behind it would not be valid SQL, so
  // the keyword has to disappear too.
  const auto empty = std::make_shared<SqlAstConditionNodeSubselect>("o", sub, F::createAndNode());
  EXPECT_EQ(sql(empty).find(" WHERE "), std::string::npos);

  // A fresh root holds TRUE and no joiner and adds no WHERE. An empty AND below behaves the same
  // in the text, but the length estimate still reserves 7, the size of " WHERE ".
  ConditionRoot root;
  EXPECT_EQ(root.getCondition(), F::createTrueNode());
  EXPECT_FALSE(root.getJoiner());
  // Hides the text helper for the rest of this test; a string parameter built further down would
  // need another name here.
  std::string text = "SELECT";
  root.appendWhereClause(text);
  EXPECT_EQ(text, "SELECT");
  root.setCondition(joiner, F::createAndNode());
  root.appendWhereClause(text);
  EXPECT_EQ(text, "SELECT");
  EXPECT_EQ(root.getWhereClauseLength(), 7u);
  root.setCondition(joiner, F::createAndNode(F::createIsNullNode(ox), F::createEqualsNode(oy, number(1), false)));
  root.appendWhereClause(text);
  EXPECT_EQ(text, "SELECT WHERE (o.x IS NULL AND o.y = ?)");
  // The sum is 7 + 5 + 2 + 12 + 11 = 37, while the clause really takes 32 characters, so the
  // reserved room is enough in this case.
  EXPECT_EQ(root.getWhereClauseLength(), 7 + 5 + 2 + (4 + 8) + (4 + 3 + 4u));
  EXPECT_EQ(root.getJoiner(), joiner);
}

// Parameters bind in the order of their placeholders, read back through the engine.
class NodeBindingTest : public ::testing::Test {
 protected:
  // The transaction starts on the database connected just before it, so the database member must
  // stay declared first.
  NodeBindingTest()
      : database(connectStore(storeDatabase("store.fdb"), "CLIENT")), transaction(startTransaction(database)) {}
  ~NodeBindingTest() override {
    // The transaction has to end before its connection closes; nothing these tests do needs to be
    // kept.
    transaction->Rollback();
    database->Disconnect();
  }

  // Takes a node's values on a round trip: renders it to count the placeholders, binds it to a
  // select that returns its own parameters, and reads the row back. With first = 3 and one
  // placeholder the select has three parameters, the first two hold "-", bindParams must return 4,
  // and the two fillers are cut off again. That shows that a node respects the index it is given.
  std::vector<std::string> bound(const SqlAstConditionNode& node, int first = 1) {
    std::string text;
    node.appendSql(text);
    // Counts every question mark, so a node passed here must not carry one inside a quoted
    // literal.
    const auto placeholders = std::count(text.begin(), text.end(), '?');
    std::string select = "select ";
    for (int i = 1; i < first + placeholders; ++i)
      select += i == 1 ? "cast(? as varchar(20))" : ", cast(? as varchar(20))";
    auto statement = SqlClient::StatementFactory(database, transaction, select + " from rdb$database");
    // The parameters before the node's own need a value as well, or the statement could not run.
    for (int i = 1; i < first; ++i) statement->Set(i, std::string("-"));
    EXPECT_EQ(node.bindParams(*statement, first), first + placeholders);
    statement->Execute();
    EXPECT_TRUE(statement->Fetch());
    std::vector<std::string> values = SqlSession::currentRow(statement);
    values.erase(values.begin(), values.begin() + (first - 1));
    return values;
  }

  SqlClient::IDatabasePtr database;
  SqlClient::ITransactionPtr transaction;
};

TEST_F(NodeBindingTest, ParametersBindInPlaceholderOrder) {
  using Values = std::vector<std::string>;
  // IN values come out sorted because they are kept in a set: 3, 1, 2 bind as 1, 2, 3. The leaf
  // two lines below keeps the order it was given, b before a, since its placeholders stand in free
  // text.
  EXPECT_EQ(bound(*F::createInNode(ox, {text("3"), text("1"), text("2")})), (Values{"1", "2", "3"}));
  EXPECT_EQ(bound(*F::createInNode(ox, {text("3")}), 3), (Values{"3"}));
  EXPECT_EQ(bound(*F::createLeafNode(F::createColumnRef("", "? < ? "), text("b"), text("a"))), (Values{"b", "a"}));
  // The children are passed in an order that differs from the rendered one, so binding in the
  // order of the arguments would fail here.
  const ConditionPtr tree = F::createOrNode(
      F::createNotNode(F::createEqualsNode(oy, text("y"), false)), F::createColumnEqualsNode(ox, oy, false),
      F::createNoOpNode(
          F::createLeafNode(F::createColumnRef("o", "z", "", " between ? and ?"), {text("1"), text("9")})),
      F::createAndNode(F::createNotInNode(ox, {text("k"), text("j")}), F::createIsNullNode(ox)));
  std::string rendered;
  tree->appendSql(rendered);
  EXPECT_EQ(rendered, "((o.z between ? and ?) OR o.x = o.y OR (o.x IS NULL AND o.x NOT IN (?, ?)) OR NOT o.y = ?)");
  // Follows the text from left to right: the leaf binds 1 and 9, the column comparison nothing,
  // the AND skips IS NULL and binds the sorted j and k, and the NOT binds y. A node whose
  // bindParams walked its children differently from appendSql would put values into the wrong
  // comparison without any error from the engine.
  EXPECT_EQ(bound(*tree), (Values{"1", "9", "j", "k", "y"}));
}

}  // namespace
