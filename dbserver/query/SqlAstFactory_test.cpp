/*
 * Tests the factory through what it renders, throws and records. The column-reference tests
 * compare piece lists, text, fixed hash values and alias maps, with a real joiner deciding which
 * aliases may stand for each other. The node tests run tables of operators through both comparison
 * overloads and check kind, SQL and referenced aliases. Refusals are caught by a helper that turns
 * the exception into a result code and a message, so that one loop can check them and the
 * untouched nodes can be examined afterwards.
 */
#include "dbserver/query/SqlAstFactory.h"

#include <gtest/gtest.h>

#include <string>

#include "common/HResultException.h"
#include "dbserver/query/SqlAstNodes.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using F = SqlAstFactory;

// Wraps an integer as a bound parameter. Its value does not show in the rendered SQL, where it
// appears as "?".
QueryParam number(std::int64_t value) {
  QueryParam param;
  param.setNumber(value);
  return param;
}

std::string sql(const ConditionPtr& node) {
  std::string text;
  node->appendSql(text);
  return text;
}

// Runs the call and gives the HRESULT and text it raised.
template <class Call>
std::pair<HRESULT, std::wstring> raised(Call call) {
  // Only HResultException is turned into a result; another exception escapes and fails the test.
  // S_OK with an empty text means that nothing was thrown.
  try {
    call();
  } catch (const HResultException& error) {
    return {error.getHResult(), error.message()};
  }
  return {S_OK, L""};
}

// Looks for a part because the message also carries the place of the error. An empty part is found
// in every text, so a case can leave a check out with L"".
bool mentions(const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; }

TEST(ColumnRefs, BuildingAndRendering) {
  ColumnRef list = F::createColumnRef("o", "id");
  EXPECT_EQ(list, (ColumnRef{"o", "id"}));
  EXPECT_EQ(F::createExpressionRef("'at'"), (ColumnRef{"", "'at'"}));
  EXPECT_EQ(F::createColumnRef("a", "b", "c", "d", "e", "f"), (ColumnRef{"a", "b", "c", "d", "e", "f"}));
  EXPECT_TRUE(F::createEmptyColumnRef().empty());

  F::appendColumnRef(list, "", " + 1");
  F::prependColumnRef(list, "", "-");
  F::appendColumnRefs(list, F::createColumnRef("p001", "x"));
  // The pairs are joined without a separator, which is why "1" and "p001" touch. Spaces have to
  // come from the pieces themselves.
  EXPECT_EQ(F::columnRefToString(list), "-o.id + 1p001.x");
  // One term per piece, each its length plus one, empty aliases included. The sum is 21 while the
  // rendered text has 15 characters, so the length is a bound and not the exact size.
  EXPECT_EQ(F::getColumnRefTextLength(list), 1 + 2 + 2 + 3 + 1 + 5 + 5 + 2);

  ColumnRef wrapped = F::createColumnRef("o", "x");
  F::wrapColumnRefInFunction(wrapped, "");
  EXPECT_EQ(wrapped, F::createColumnRef("o", "x"));
  F::wrapColumnRefInFunction(wrapped, "upper");
  EXPECT_EQ(F::columnRefToString(wrapped), "upper(o.x)");

  // A text "null" in any case stands alone, without its alias.
  EXPECT_EQ(F::columnRefToString(F::createColumnRef("p001", "null")), "null");
  // The match ignores case, but the text is written out as it was given.
  EXPECT_EQ(F::columnRefToString(F::createColumnRef("p001", "NuLl")), "NuLl");
  // Four matching letters are not enough; the whole text has to be "null".
  EXPECT_EQ(F::columnRefToString(F::createColumnRef("p001", "nulls")), "p001.nulls");
  EXPECT_EQ(F::columnRefToString(F::createColumnRef("", "x")), "x");
}

TEST(ColumnRefs, HashesLeaveAliasesOut) {
  // Without bytes the loop does not run and the starting value comes back.
  EXPECT_EQ(F::hashColumnText(""), 0x811C9DC5u);
  EXPECT_EQ(F::hashColumnText("a"), 0xE40C292Cu);
  EXPECT_EQ(F::hashColumnText("foobar"), 0xBF9CF968u);
  // The byte enters the hash as 0xFFFFFF80. Widening it as 0x80 would give another value, so this
  // pins the signed cast.
  EXPECT_EQ(F::hashColumnText("\x80"), 83079839u) << "bytes widen as signed values";
  EXPECT_EQ(F::hashColumnRef(F::createColumnRef("o", "id")), 2962232872u);
  // Equal hashes for lists that are not equal: whoever looks nodes up by hash still has to compare
  // them.
  EXPECT_EQ(F::hashColumnRef(F::createColumnRef("p002", "id")), F::hashColumnRef(F::createColumnRef("o", "id")));
  EXPECT_NE(F::createColumnRef("p002", "id"), F::createColumnRef("o", "id"));
  // A lone piece counts as an alias, so no text hash is added, but the constant for the pair is
  // still subtracted.
  EXPECT_EQ(F::hashColumnRef(ColumnRef{"o"}), 0xA162CF49u - 671818753u) << "a piece without a partner";
}

TEST(ColumnRefs, ThreeWayComparison) {
  struct Case {
    ColumnRef a, b;
    int sign;
  };
  // Covers a difference in the text, in the alias and in the length. In the last row even empty
  // pieces count, so an empty list sorts before a list with one empty pair.
  const Case cases[] = {
      {{"o", "id"}, {"o", "id"}, 0},
      {{"o", "id"}, {"o", "ie"}, -1},
      {{"o", "id"}, {"o", "id", "", "x"}, -1},
      {{"p", "id"}, {"o", "id"}, 1},
      {{"o", "i"}, {"o", "id"}, -1},
      {{"o", "\xC3"}, {"o", "a"}, 1},  // bytes are unsigned
      {{}, {"", ""}, -1},
  };
  for (const Case& c : cases) {
    const int result = F::compareColumnRefs(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << F::columnRefToString(c.a) << " : " << F::columnRefToString(c.b);
    // Swapping the arguments must turn the sign around.
    EXPECT_EQ(-F::compareColumnRefs(c.b, c.a) > 0, c.sign > 0);
    // The vector's own operator< has to agree, so that sorted containers of lists and
    // compareColumnRefs use the same order.
    EXPECT_EQ(c.a < c.b, c.sign < 0);
  }
}

TEST(ColumnRefs, RenamingAndCountingAliases) {
  ColumnRef list = F::createColumnRef("p001", "x", "", " + ", "p002", "y");
  F::appendColumnRef(list, "p001", "z");
  // p001 occurs twice and both places change. p002 is not in the map and stays, and the entry for
  // q finds nothing to rename.
  F::renameColumnRefAliases(list, {{"p001", "o"}, {"q", "r"}});
  EXPECT_EQ(F::columnRefToString(list), "o.x + p002.yo.z");
  // Starts from an existing count: 1 plus the two renamed places makes 3 for "o". The empty alias
  // of " + " is not counted.
  AliasCounts counts{{"o", 1}};
  F::countColumnRefAliases(list, counts);
  EXPECT_EQ(counts, (AliasCounts{{"o", 3}, {"p002", 1}}));
}

// The joins are added first because their order gives the aliases p000 to p004. The map is cleared
// between checks, since entries left by one comparison would bind the next.
TEST(ColumnRefs, ComparisonsUnderAnAliasMap) {
  std::uint32_t counter = 0;
  JoinerPtr joiner =
      SqlTableJoiner::create(2, "object_visible_view", "o", "object_version", "object_visible_view o", &counter);
  const std::string a = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6701), -1);      // p000
  const std::string b = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6701), -1);      // p001, equal to p000
  const std::string c = joiner->addJoinByProperty(PROP_TAG(PT_LONG, 0x6702), -1);      // p002, mergeable with p000
  const std::string mv = joiner->addJoinByProperty(PROP_TAG(PT_MV_LONG, 0x6703), -1);  // p003, multi-valued
  const std::string mv2 = joiner->addJoinByProperty(PROP_TAG(PT_MV_LONG, 0x6703), -1);

  AliasMap map;
  EXPECT_TRUE(F::equalsUnderMapping(F::createColumnRef(a, "number"), joiner, F::createColumnRef(b, "number"), map));
  // The key is the alias of the second list and the value that of the first.
  EXPECT_EQ(map, (AliasMap{{b, a}}));
  // The map holds: b stands for a from now on, not for c.
  EXPECT_FALSE(F::equalsUnderMapping(F::createColumnRef(c, "number"), joiner, F::createColumnRef(b, "number"), map));
  map.clear();
  // Joins on different properties are not equal, though the next check shows that they are
  // mergeable. The two rules differ on the same pair.
  EXPECT_FALSE(F::equalsUnderMapping(F::createColumnRef(a, "number"), joiner, F::createColumnRef(c, "number"), map));
  map.clear();
  EXPECT_TRUE(F::equalsMergeable(F::createColumnRef(a, "number"), joiner, F::createColumnRef(c, "number"), map));
  EXPECT_EQ(map, (AliasMap{{c, a}}));
  map.clear();
  // Here the alias matches itself and is mapped before the texts are compared, so this failure
  // leaves an entry behind.
  EXPECT_FALSE(F::equalsMergeable(F::createColumnRef(a, "number"), joiner, F::createColumnRef(a, "string"), map))
      << "the texts differ";

  // Lists of different lengths fail without touching the map.
  map = {{"x", "y"}};
  // The lengths are compared before the first pair, so the entry set above must survive.
  EXPECT_FALSE(
      F::equalsMergeable(F::createColumnRef(a, "number"), joiner, F::createColumnRef(a, "number", "", "+1"), map));
  EXPECT_EQ(map, (AliasMap{{"x", "y"}}));

  // Plain pieces: skipped by the mergeable comparison, mapped by the others.
  map.clear();
  EXPECT_TRUE(F::equalsMergeable(F::createExpressionRef("1"), joiner, F::createExpressionRef("1"), map));
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(F::equalsUnderMapping(F::createExpressionRef("1"), joiner, F::createExpressionRef("1"), map));
  EXPECT_EQ(map, (AliasMap{{"", ""}}));

  // Single-valued: equal joins of a multi-valued property do not count.
  map.clear();
  // The joiner accepts these two joins as equal, so the refusal in the next check can only come
  // from the single-value rule.
  EXPECT_TRUE(F::equalsUnderMapping(F::createColumnRef(mv, "number"), joiner, F::createColumnRef(mv2, "number"), map));
  map.clear();
  EXPECT_FALSE(F::equalsUnderSingleValueMapping(F::createColumnRef(mv, "number"), joiner,
                                                F::createColumnRef(mv2, "number"), map));
  map.clear();
  // Two pairs in one comparison: b is mapped to a, and "o" to itself. Each mapped alias, "o"
  // included, has to be single-valued for this to hold.
  EXPECT_TRUE(F::equalsUnderSingleValueMapping(F::createColumnRef(a, "number", "o", "id"), joiner,
                                               F::createColumnRef(b, "number", "o", "id"), map));
  EXPECT_EQ(map, (AliasMap{{b, a}, {"o", "o"}}));
}

TEST(SqlAstFactory, OperatorsAndComparisons) {
  const ColumnRef column = F::createColumnRef("o", "x");
  EXPECT_EQ(F::relopToString(RELOP_LT), " < ");
  EXPECT_EQ(F::relopToString(RELOP_LE), " <= ");
  EXPECT_EQ(F::relopToString(RELOP_GT), " > ");
  EXPECT_EQ(F::relopToString(RELOP_GE), " >= ");
  EXPECT_EQ(F::relopToString(RELOP_EQ), " = ");
  EXPECT_EQ(F::relopToString(RELOP_NE), " != ");

  // One row per operator with the SQL expected from each overload. Leaf nodes render in brackets
  // and equals nodes without them.
  struct Case {
    ULONG relop;
    SqlAstNodeKind kind;
    const char* withValue;
    const char* withColumn;
  };
  const Case cases[] = {
      {RELOP_LT, nkLeaf, "(o.x < ?)", "(o.x < p001.y)"},
      {RELOP_LE, nkLeaf, "(o.x <= ?)", "(o.x <= p001.y)"},
      {RELOP_GT, nkLeaf, "(o.x > ?)", "(o.x > p001.y)"},
      {RELOP_GE, nkLeaf, "(o.x >= ?)", "(o.x >= p001.y)"},
      {RELOP_EQ, nkEquals, "o.x = ?", "o.x = p001.y"},
      {RELOP_NE, nkEquals, "o.x != ?", "o.x != p001.y"},
      {SqlAstFactory::kRelopCaseInsensitiveMatch, nkEquals, "o.x collate unicode_ci like ?",
       "o.x collate unicode_ci like p001.y"},
  };
  for (const Case& c : cases) {
    const ConditionPtr valued = F::createComparisonNode(column, c.relop, number(5));
    EXPECT_EQ(valued->getKind(), c.kind) << c.relop;
    EXPECT_EQ(sql(valued), c.withValue);
    const ConditionPtr columns = F::createComparisonNode(column, c.relop, F::createColumnRef("p001", "y"));
    EXPECT_EQ(columns->getKind(), c.kind);
    EXPECT_EQ(sql(columns), c.withColumn);
    // The count has to be the same for a leaf and an equals node, which shows that the right-hand
    // column keeps its alias in both.
    EXPECT_EQ(columns->getReferencedTables(), (AliasCounts{{"o", 1}, {"p001", 1}}));
  }
  const auto leaf =
      std::dynamic_pointer_cast<SqlAstConditionLeafNode>(F::createComparisonNode(column, RELOP_GE, number(5)));
  // The cast gives an empty pointer for another node class, and the assertion stops the test
  // before it is used.
  ASSERT_TRUE(leaf);
  // Operator and placeholder form one plain piece after the column, and the value itself is held
  // among the parameters.
  EXPECT_EQ(leaf->getText(), (ColumnRef{"o", "x", "", " >= ?"}));
  EXPECT_EQ(leaf->getParams(), std::vector<QueryParam>{number(5)});
  EXPECT_EQ(std::static_pointer_cast<SqlAstConditionNodeEquals>(F::createComparisonNode(column, RELOP_EQ, number(5)))
                ->getMode(),
            emEquals);

  struct Relation {
    std::int64_t left;
    ULONG relop;
    std::int64_t right;
    bool holds;
  };
  // Each operator has one row that holds and one that does not. Equal operands separate the strict
  // forms from the others: 0 < 0 is false, 0 <= 0 is true.
  const Relation relations[] = {
      {-1, RELOP_LT, 0, true}, {0, RELOP_LT, 0, false}, {0, RELOP_LE, 0, true},  {1, RELOP_LE, 0, false},
      {1, RELOP_GT, 0, true},  {0, RELOP_GT, 0, false}, {0, RELOP_GE, 0, true},  {-1, RELOP_GE, 0, false},
      {5, RELOP_EQ, 5, true},  {5, RELOP_EQ, 6, false}, {5, RELOP_NE, 5, false}, {5, RELOP_NE, 6, true},
  };
  // The comparison is between pointers, so it passes only if the shared TRUE and FALSE nodes
  // themselves come back.
  for (const Relation& r : relations)
    EXPECT_EQ(F::createRelationNode(r.left, r.relop, r.right), r.holds ? F::createTrueNode() : F::createFalseNode())
        << r.left << " " << r.relop << " " << r.right;
}

TEST(SqlAstFactory, RefusalsRaiseAndChangeNothing) {
  const ColumnRef column = F::createColumnRef("o", "x");
  struct Case {
    std::function<void()> call;
    const wchar_t* text;
    const wchar_t* function;
  };
  // Five empty arguments and, on the next line, none at all: both must give a connective without
  // children.
  const ConditionPtr andNode = F::createAndNode({}, {}, {}, {}, {});
  const ConditionPtr orNode = F::createOrNode();
  // The calls are wrapped in lambdas so that they throw inside the helper and not while the table
  // is built. The numbers 13, 14 and 7 are the kinds of the nodes passed in, so renumbering
  // SqlAstNodeKind changes these texts.
  const Case cases[] = {
      {[&] { F::relopToString(RELOP_RE); }, L"RES_PROPERTY: operator RELOP_RE not supported",
       L"SqlAstFactory::relopToString"},
      {[&] { F::relopToString(100); }, L"RES_PROPERTY: unsupported operator id=100", L"SqlAstFactory::relopToString"},
      {[&] { F::relopToString(0xFFFFFFFF); }, L"RES_PROPERTY: unsupported operator id=-1", L""},
      {[&] { F::createComparisonNode(column, RELOP_RE, number(1)); }, L"RES_PROPERTY: operator RELOP_RE not supported",
       L""},
      {[&] { F::createComparisonNode(column, 7, column); }, L"RES_PROPERTY: unsupported operator id=7", L""},
      {[&] { F::createRelationNode(1, RELOP_RE, 1); }, L"RES_PROPERTY: operator RELOP_RE not supported",
       L"SqlAstFactory::createRelationNode"},
      {[&] { F::createRelationNode(1, 100, 1); }, L"RES_PROPERTY: unsupported operator id=100", L""},
      {[&] { F::addConditionToOrNode(andNode, F::createTrueNode()); }, L"Invalid node type: 13, expected OR node",
       L"SqlAstFactory::addConditionToOrNode"},
      {[&] { F::addConditionToAndNode(orNode, F::createTrueNode()); }, L"Invalid node type: 14, expected AND node",
       L"SqlAstFactory::addConditionToAndNode"},
      {[&] { F::addConditionToAndNode(F::createIsNullNode(column), F::createTrueNode()); },
       L"Invalid node type: 7, expected AND node", L""},
  };
  for (const Case& c : cases) {
    const auto [hr, text] = raised(c.call);
    EXPECT_EQ(hr, MAPI_E_TOO_COMPLEX) << std::string(text.begin(), text.end());
    EXPECT_TRUE(mentions(text, c.text)) << std::string(text.begin(), text.end());
    EXPECT_TRUE(mentions(text, c.function)) << std::string(text.begin(), text.end());
  }
  // Runs after all the refusals: a child added before the kind was checked would show up here.
  EXPECT_EQ(sql(andNode), "");
  EXPECT_TRUE(std::static_pointer_cast<SqlAstConditionNodeBooleanConnective>(andNode)->getChildren().empty());
  EXPECT_TRUE(std::static_pointer_cast<SqlAstConditionNodeBooleanConnective>(orNode)->getChildren().empty());
}

TEST(SqlAstFactory, ConnectivesTakeTheirArgumentsAndMore) {
  const ConditionPtr x = F::createIsNullNode(F::createColumnRef("o", "x"));
  const ConditionPtr y = F::createEqualsNode(F::createColumnRef("p001", "y"), number(1), false);
  // The empty arguments between x and y are dropped, so the node starts with two children and the
  // leaf added next is the third.
  const ConditionPtr node = F::createAndNode({}, x, {}, y);
  F::addConditionToAndNode(node, F::createLeafNode(F::createColumnRef("p002", "z", "", " > 0")));
  const auto& connective = static_cast<const SqlAstConditionNodeBooleanConnective&>(*node);
  EXPECT_EQ(connective.getChildren().size(), 3u);
  // The leaf went in last but renders before the equals node, so the order of insertion does not
  // decide the SQL.
  EXPECT_EQ(sql(node), "(o.x IS NULL AND (p002.z > 0) AND p001.y = ?)") << "children in kind order";
  EXPECT_EQ(node->getReferencedTables(), (AliasCounts{{"o", 1}, {"p001", 1}, {"p002", 1}}));
  // Has no expectation of its own; it passes if adding to an OR node with one child does not
  // throw.
  F::addConditionToOrNode(F::createOrNode(x), y);
  // The no-op node leaves no trace in the text, and NOT puts no brackets around a single test.
  EXPECT_EQ(sql(F::createNotNode(F::createNoOpNode(x))), "NOT o.x IS NULL");
}

}  // namespace
