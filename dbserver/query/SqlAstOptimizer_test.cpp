// The condition tree optimizer: a table of trees with the WHERE text and the joins they
// end with, the same trees run raw and optimised by the engine, and its log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "common/ILogger.h"
#include "dbserver/db/testing/StoreDatabase.h"
#include "dbserver/query/ConditionRoot.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlAstNodes.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;
using F = SqlAstFactory;

// The ids 0x6710 and 0x6711 are 26384 and 26385 in decimal, the form in which activeJoins lists
// the ids of a merged join.
constexpr ULONG kA = PROP_TAG(PT_LONG, 0x6710);
constexpr ULONG kB = PROP_TAG(PT_LONG, 0x6711);
constexpr ULONG kM = PROP_TAG(PT_MV_LONG, 0x6712);
constexpr ULONG kN = PROP_TAG(PT_MV_LONG, 0x6713);

QueryParam number(std::int64_t value) {
  QueryParam param;
  param.setNumber(value);
  return param;
}

ColumnRef col(const std::string& alias, const std::string& column = "number") {
  return F::createColumnRef(alias, column);
}

// The FROM clause of a contents table with its own alias counter.
struct Query {
  // The joiner keeps the address of this counter and numbers its property and object aliases from
  // it, so a Query must stay in place while its joiner is in use. After n aliases it stands at n,
  // where activeJoins ends its search.
  std::uint32_t counter = 0;
  JoinerPtr joiner =
      SqlTableJoiner::create(2, "object_visible_view", "o", "object_version", "object_visible_view o", &counter);

  // Each call takes a new alias, even for a tag joined before: two calls for kA give p000 and
  // p001, two joins of one property. The index -1 asks for the whole property rather than one of
  // its values.
  std::string join(ULONG tag) { return joiner->addJoinByProperty(tag, -1); }

  // A property condition as the restriction translation writes it: the property is
  // present and compares, on a join of its own.
  ConditionPtr prop(ULONG tag, ULONG relop, std::int64_t value) {
    // Both halves of the condition must name the same join, so the alias is fetched once and
    // shared.
    const ColumnRef value_ = col(join(tag));
    return F::createAndNode(F::createIsNotNullNode(value_), F::createComparisonNode(value_, relop, number(value)));
  }

  // The property joins still rendered, with the property ids of merged ones.
  std::vector<std::string> activeJoins() const {
    // Tries the name p000, p001 and so on for each number handed out. Numbers that went to object
    // aliases, and joins that were moved to a nested select's joiner, are not found here and drop
    // out of the list.
    std::vector<std::string> result;
    for (std::uint32_t i = 0; i < counter; ++i) {
      char alias[16];
      std::snprintf(alias, sizeof alias, "p%03x", i);
      const SqlTableJoiner::JoinedTable* join = joiner->findPropertyJoin(alias);
      if (!join || join->suppressed) continue;
      std::string text = alias;
      // Ids are added only for a join that reads several properties, so an unmerged join is listed
      // by its bare alias.
      if (join->propIds.size() > 1)
        for (const std::uint16_t id : join->propIds) text += " " + std::to_string(id);
      result.push_back(text);
    }
    return result;
  }
};

// Answers isEnabled as set and counts the calls; optionally fails the n-th log call.
class CountingLogger : public ILogger {
 public:
  // With failAt left at 0 no call fails, since the number of the current call starts at 1.
  explicit CountingLogger(bool enabled, int failAt = 0) : enabled_(enabled), failAt_(failAt) {}

  bool isEnabled(int severity, unsigned facility) override {
    // Counted whatever the answer is, so that a test can tell how often the optimizer asks.
    ++enabledCalls;
    return enabled_ && severity == logSeverity::debug && facility == logFacility::sql;
  }
  HRESULT logException(int, unsigned, const char*, int, const char*, const std::wstring&,
                       const std::exception&) override {
    return S_OK;
  }
  HRESULT log(int severity, unsigned facility, const char*, int, const char* function, const std::wstring& text,
              HRESULT) override {
    // The number of the current call is the count of stored lines plus one. With failAt 3 two
    // lines are kept and the third call throws before it stores anything.
    if (static_cast<int>(lines.size()) + 1 == failAt_) throw std::bad_alloc();
    EXPECT_EQ(severity, logSeverity::debug);
    EXPECT_EQ(facility, logFacility::sql);
    EXPECT_STREQ(function, "SqlAstConditionNode::optimize");
    lines.push_back(text);
    return S_OK;
  }
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function, const wchar_t* text,
              HRESULT hr) override {
    return log(severity, facility, file, line, function, std::wstring(text), hr);
  }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }

  int enabledCalls = 0;
  std::vector<std::wstring> lines;

 private:
  bool enabled_;
  int failAt_;
};

// Renders the condition through a root of its own, so the caller's root keeps its state.
std::string whereText(const ConditionPtr& condition, const JoinerPtr& joiner) {
  ConditionRoot root;
  root.setCondition(joiner, condition);
  std::string text;
  root.appendWhereClause(text);
  return text;
}

// One tree with its expected outcome. The tree is given as a function because optimizing changes
// both nodes and joiner: each run has to build afresh on a new Query. The joins are in the form of
// activeJoins, and merged maps each dropped alias to the one that replaced it.
struct Case {
  const char* name;
  std::function<ConditionPtr(Query&)> build;
  const char* where;
  std::vector<std::string> joins;
  AliasMap merged{};
};

// The last argument turns the equality into a collated LIKE on the text column of the main row, so
// no property join is needed.
ConditionPtr like(const char16_t* text) {
  QueryParam param;
  param.setString(std::u16string(text));
  return F::createEqualsNode(col("o", "X0037001F"), param, true);
}

// Joins are requested in statement order, so that the aliases below are those of the texts.
const std::vector<Case>& cases() {
  using Q = Query;
  // Built once and shared by the test that compares texts and the one that runs the queries.
  static const std::vector<Case> table = {
      {"a = 5 repeated over two joins of one property",
       [](Q& q) {
         // The first property gets a statement of its own because C++ leaves the evaluation order
         // of function arguments open. With both calls inside createAndNode, either could become
         // p000. Once p001 is renamed to p000 the two halves are equal and one is left.
         const ConditionPtr first = q.prop(kA, RELOP_EQ, 5);
         return F::createAndNode(first, q.prop(kA, RELOP_EQ, 5));
       },
       " WHERE (p000.number IS NOT NULL AND p000.number = ?)",
       {"p000"},
       {{"p001", "p000"}}},
      {"a < 5 and a > 1 stay, on one join",
       [](Q& q) {
         // After the renaming both halves share the IS NOT NULL test, so the flattened AND has
         // three children instead of four.
         const ConditionPtr first = q.prop(kA, RELOP_LT, 5);
         return F::createAndNode(first, q.prop(kA, RELOP_GT, 1));
       },
       " WHERE (p000.number IS NOT NULL AND (p000.number < ?) AND (p000.number > ?))",
       {"p000"},
       {{"p001", "p000"}}},
      {"a = 5 and a = 1 on two joins of one property",
       [](Q& q) {
         // No value equals both 5 and 1, yet the optimizer does not compare the parameters: it
         // shares the join and leaves both tests in the text.
         const ConditionPtr first = F::createEqualsNode(col(q.join(kA)), number(5), false);
         return F::createAndNode(first, F::createEqualsNode(col(q.join(kA)), number(1), false));
       },
       " WHERE (p000.number = ? AND p000.number = ?)",
       {"p000"},
       {{"p001", "p000"}}},
      {"x and NOT x",
       [](Q& q) {
         // A contradiction becomes FALSE, which is rendered as a NULL test on the version column
         // of the main table. The join stays in the FROM clause although the WHERE text no longer
         // names it.
         const ColumnRef a = col(q.join(kA));
         return F::createAndNode(F::createIsNullNode(a), F::createIsNotNullNode(a));
       },
       " WHERE o.object_version IS NULL",
       {"p000"}},
      {"x or NOT x",
       [](Q& q) {
         // A condition that is TRUE is rendered as no WHERE clause at all, hence the empty text.
         const ColumnRef a = col(q.join(kA));
         return F::createOrNode(F::createIsNullNode(a), F::createNotNode(F::createIsNullNode(a)));
       },
       "",
       {"p000"}},
      {"NOT NOT g",
       [](Q& q) {
         return F::createNotNode(F::createNotNode(F::createComparisonNode(col(q.join(kA)), RELOP_GE, number(3))));
       },
       " WHERE (p000.number >= ?)",
       {"p000"}},
      {"NOT x IS NULL",
       [](Q& q) { return F::createNotNode(F::createIsNullNode(col(q.join(kA)))); },
       " WHERE p000.number IS NOT NULL",
       {"p000"}},
      {"NOT TRUE", [](Q&) { return F::createNotNode(F::createTrueNode()); }, " WHERE o.object_version IS NULL", {}},
      {"NOT of = and of !=, three NOTs around a like",
       [](Q& q) {
         // NOT of = turns into != and the reverse, and a pair of NOTs cancels out. LIKE has no
         // negated mode in EqualsMode, so of its three NOTs one has to remain.
         const ColumnRef a = col(q.join(kA));
         const ColumnRef b = col(q.join(kB));
         return F::createOrNode(F::createNotNode(F::createEqualsNode(a, number(5), false)),
                                F::createNotNode(F::createNotEqualsNode(b, number(1))),
                                F::createNotNode(F::createNotNode(F::createNotNode(like(u"ALP%")))));
       },
       " WHERE (p000.number != ? OR p001.number = ? OR NOT o.X0037001F collate unicode_ci like ?)",
       {"p000", "p001"}},
      {"AND in AND flattens",
       [](Q& q) {
         // The IS NULL test is given last but rendered first: children live in a ConditionSet,
         // which orders different classes by kind code, and nkIsNull (7) comes before nkEquals
         // (10).
         const ConditionPtr g = F::createComparisonNode(col(q.join(kA)), RELOP_GE, number(3));
         const ConditionPtr h = F::createEqualsNode(col(q.join(kB)), number(5), false);
         return F::createAndNode(g, F::createAndNode(h, F::createIsNullNode(col("o", "X0037001F"))));
       },
       " WHERE (o.X0037001F IS NULL AND (p000.number >= ?) AND p001.number = ?)",
       {"p000", "p001"}},
      {"AND(g, TRUE)",
       [](Q& q) {
         // TRUE is neutral in an AND, and an AND left with one child is replaced by that child, so
         // the parentheses go too.
         return F::createAndNode(F::createEqualsNode(col(q.join(kA)), number(5), false), F::createTrueNode());
       },
       " WHERE p000.number = ?",
       {"p000"}},
      {"AND(g, FALSE)",
       [](Q& q) {
         // FALSE decides an AND by itself, so the comparison disappears from the text while its
         // join stays.
         return F::createAndNode(F::createEqualsNode(col(q.join(kA)), number(5), false), F::createFalseNode());
       },
       " WHERE o.object_version IS NULL",
       {"p000"}},
      {"OR(g, FALSE)",
       [](Q& q) {
         return F::createOrNode(F::createEqualsNode(col(q.join(kA)), number(5), false), F::createFalseNode());
       },
       " WHERE p000.number = ?",
       {"p000"}},
      {"an AND of what simplifies away",
       [](Q&) {
         // The double NOT leaves TRUE, and IS NULL of the literal NULL is TRUE as well, so nothing
         // is left to test.
         return F::createAndNode(F::createNotNode(F::createNotNode(F::createTrueNode())),
                                 F::createIsNullNode(F::createExpressionRef("NULL")));
       },
       "",
       {}},
      {"IS NOT NULL of a null column",
       [](Q& q) {
         // A column named null cannot be present, so this test is FALSE and drops out of the OR.
         // Its join p000 is kept.
         const ConditionPtr never = F::createIsNotNullNode(col(q.join(kA), "null"));
         return F::createOrNode(never, F::createEqualsNode(col(q.join(kB)), number(5), false));
       },
       " WHERE p001.number = ?",
       {"p000", "p001"}},
      {"a heavy child alone on a multi-valued join, beside another one, moves into a nested select",
       [](Q& q) {
         // The range over m moves into a select of its own, together with its join p000. The new
         // object alias is o002 because p000 and p001 have used up the numbers 0 and 1, and the ON
         // text names o002 in place of o. The outer query keeps p001.
         const ColumnRef m = col(q.join(kM));
         return F::createAndNode(F::createAndNode(F::createComparisonNode(m, RELOP_GT, number(1)),
                                                  F::createComparisonNode(m, RELOP_LT, number(6))),
                                 F::createEqualsNode(col(q.join(kN)), number(1), false));
       },
       " WHERE (p001.number = ? AND o.object_version IN (SELECT o002.object_version FROM object_visible_view o002 "
       "LEFT JOIN property p000 ON (bin_and(p000.flags, 2) = ? AND o002.object_version = p000.object_version AND "
       "p000.prop_id = ? AND p000.prop_type = ?) WHERE ((p000.number < ?) AND (p000.number > ?))))",
       {"p001"}},
      {"below a NOT no nested select",
       [](Q& q) {
         // The same tree as above under a NOT: the inner AND is still flattened, but no child
         // moves out.
         const ColumnRef m = col(q.join(kM));
         return F::createNotNode(F::createAndNode(F::createAndNode(F::createComparisonNode(m, RELOP_GT, number(1)),
                                                                   F::createComparisonNode(m, RELOP_LT, number(6))),
                                                  F::createEqualsNode(col(q.join(kN)), number(1), false)));
       },
       " WHERE NOT ((p000.number < ?) AND (p000.number > ?) AND p001.number = ?)",
       {"p000", "p001"}},
      {"one multi-valued join: no nested select",
       [](Q& q) {
         // The second property is the single-valued kA here, so there is no other multi-valued
         // join beside the range.
         const ColumnRef m = col(q.join(kM));
         return F::createAndNode(F::createAndNode(F::createComparisonNode(m, RELOP_GT, number(1)),
                                                  F::createComparisonNode(m, RELOP_LT, number(6))),
                                 F::createEqualsNode(col(q.join(kA)), number(5), false));
       },
       " WHERE ((p000.number < ?) AND (p000.number > ?) AND p001.number = ?)",
       {"p000", "p001"}},
      {"a light child: no nested select",
       [](Q& q) {
         // An equality replaces the upper bound of the range, and that is enough to keep the child
         // in place.
         const ColumnRef m = col(q.join(kM));
         return F::createAndNode(F::createAndNode(F::createComparisonNode(m, RELOP_GT, number(1)),
                                                  F::createEqualsNode(m, number(5), false)),
                                 F::createEqualsNode(col(q.join(kN)), number(1), false));
       },
       " WHERE ((p000.number > ?) AND p000.number = ? AND p001.number = ?)",
       {"p000", "p001"}},
      {"an OR over two properties shares one join",
       [](Q& q) {
         // With p001 folded into p000 both branches read the same and collapse into one. The join
         // then accepts rows of either property, so a message with a = 1 and b = 5 is still found
         // through its second row. This kind of merge is not reported in the returned alias map.
         const ConditionPtr first = q.prop(kA, RELOP_EQ, 5);
         return F::createOrNode(first, q.prop(kB, RELOP_EQ, 5));
       },
       " WHERE (p000.number IS NOT NULL AND p000.number = ?)",
       {"p000 26384 26385"}},
      {"an OR over joins that another OR reads too keeps them apart",
       [](Q& q) {
         // Only the repeated joins merge here: p002 into p000 and p003 into p001. Sharing one join
         // per OR would lose messages, because both ORs would then test the same row: the message
         // with a = 5 and b = 7 matches, but neither of its rows holds both 5 and 7.
         const ConditionPtr a5 = q.prop(kA, RELOP_EQ, 5);
         const ConditionPtr b5 = q.prop(kB, RELOP_EQ, 5);
         const ConditionPtr a7 = q.prop(kA, RELOP_EQ, 7);
         return F::createAndNode(F::createOrNode(a5, b5), F::createOrNode(a7, q.prop(kB, RELOP_EQ, 7)));
       },
       " WHERE (((p000.number IS NOT NULL AND p000.number = ?) OR (p001.number IS NOT NULL AND p001.number = ?)) AND "
       "((p000.number IS NOT NULL AND p000.number = ?) OR (p001.number IS NOT NULL AND p001.number = ?)))",
       {"p000", "p001"},
       {{"p002", "p000"}, {"p003", "p001"}}},
      {"below a NOT an OR keeps its joins apart",
       [](Q& q) {
         // A shared join would select too much under a NOT. The message with a = 5 and b = 1 must
         // be left out, yet its row for b holds 1, which is not 5, and would let it through.
         const ConditionPtr first = q.prop(kA, RELOP_EQ, 5);
         return F::createNotNode(F::createOrNode(first, q.prop(kB, RELOP_EQ, 5)));
       },
       " WHERE NOT ((p000.number IS NOT NULL AND p000.number = ?) OR (p001.number IS NOT NULL AND p001.number = ?))",
       {"p000", "p001"}},
      {"two values of one multi-valued property keep their joins",
       [](Q& q) {
         // Each joined row holds one value. The message whose m is 5 and 7 matches through two
         // joins, while a single join would have to find both numbers in one row.
         const ConditionPtr first = F::createEqualsNode(col(q.join(kM)), number(5), false);
         return F::createAndNode(first, F::createEqualsNode(col(q.join(kM)), number(7), false));
       },
       " WHERE (p000.number = ? AND p001.number = ?)",
       {"p000", "p001"}},
      {"a repeated single-valued property below a NOT",
       [](Q& q) {
         // Two joins of one single-valued property yield the same row, so unlike the OR above they
         // can merge below a NOT as well.
         const ConditionPtr first = q.prop(kA, RELOP_EQ, 5);
         return F::createNotNode(F::createAndNode(first, q.prop(kA, RELOP_EQ, 5)));
       },
       " WHERE NOT (p000.number IS NOT NULL AND p000.number = ?)",
       {"p000"},
       {{"p001", "p000"}}},
      {"a NoOp leaves",
       [](Q& q) {
         // The NoOp wrapper is replaced by the condition inside it, which then stands directly in
         // the AND.
         const ConditionPtr first = F::createNoOpNode(F::createEqualsNode(col(q.join(kA)), number(5), false));
         return F::createAndNode(first, F::createEqualsNode(col(q.join(kB)), number(1), false));
       },
       " WHERE (p000.number = ? AND p001.number = ?)",
       {"p000", "p001"}},
  };
  return table;
}

TEST(SqlAstOptimizerTest, TreesEndWithTheirWhereTextsAndJoins) {
  for (const Case& c : cases()) {
    // A new Query for each case restarts the aliases at p000, which the expected texts rely on.
    Query q;
    ConditionRoot root;
    root.setCondition(q.joiner, c.build(q));
    CountingLogger logger(false);
    const AliasMap merged = root.optimize(logger);
    // The condition is fetched again after optimize, which may have put another node at the top.
    EXPECT_EQ(whereText(root.getCondition(), q.joiner), c.where) << c.name;
    EXPECT_EQ(q.activeJoins(), c.joins) << c.name;
    EXPECT_EQ(merged, c.merged) << c.name;
  }
}

TEST(SqlAstOptimizerTest, RenamedChildrenAreFiledAnew) {
  const ConditionPtr node = F::createAndNode(F::createEqualsNode(col("p001"), number(1), false),
                                             F::createEqualsNode(col("p002"), number(1), false),
                                             F::createEqualsNode(col("p003"), number(2), false));
  // Renaming makes the second child equal to the first and gives the third an alias that sorts
  // before both. The set is ordered by content, so children have to be taken out and inserted
  // again: one duplicate goes, and p000 moves to the front.
  node->renameAliases({{"p002", "p001"}, {"p003", "p000"}});
  std::string text;
  node->appendSql(text);
  EXPECT_EQ(text, "(p000.number = ? AND p001.number = ?)");
  EXPECT_EQ(node->getReferencedTables(), (AliasCounts{{"p000", 1}, {"p001", 1}}));
  // An equal condition can be recognised as a duplicate only if the renamed child sits where the
  // order of the set expects it. If it were still filed under p003, this would add a third child.
  F::addConditionToAndNode(node, F::createEqualsNode(col("p000"), number(2), false));
  EXPECT_EQ(static_cast<const SqlAstConditionNodeAnd&>(*node).getChildren().size(), 2u) << "found in its new place";
}

TEST(SqlAstOptimizerTest, TheLogGetsQueryTextsOnlyWhenEnabled) {
  // Uses a tree whose two joins merge in the first stage, so the log lines before and after it
  // differ.
  const auto optimize = [](CountingLogger& logger) {
    Query q;
    const ConditionPtr first = q.prop(kA, RELOP_EQ, 5);
    ConditionRoot root;
    root.setCondition(q.joiner, F::createAndNode(first, q.prop(kA, RELOP_EQ, 5)));
    root.optimize(logger);
  };
  CountingLogger off(false);
  optimize(off);
  // The optimizer asks once and keeps the answer, rather than asking before each stage.
  EXPECT_EQ(off.enabledCalls, 1);
  EXPECT_TRUE(off.lines.empty());

  CountingLogger on(true);
  optimize(on);
  // One line for the raw query and one for each of the six stages that follow.
  ASSERT_EQ(on.lines.size(), 7u);
  // The order of this list is the order of the stages. The table join stage runs twice, the second
  // time after the remaining mergeable tables have been folded.
  const wchar_t* const stages[] = {L"Non-optimized query: ",
                                   L"After optimization (opReduceTables): ",
                                   L"After optimization (opTableJoins): ",
                                   L"After optimization (opCreateNestedSelect): ",
                                   L"After optimization (opRemainingMergeableTables): ",
                                   L"After optimization (opTableJoins): ",
                                   L"After optimization (opBooleanEquivalence): "};
  // Searching backwards from position 0 can match only at the start, so each line must begin with
  // the stage name and the FROM text.
  for (std::size_t i = 0; i < 7; ++i)
    EXPECT_EQ(on.lines[i].rfind(
                  std::wstring(stages[i]) + L"SELECT ... FROM object_visible_view o LEFT JOIN property p000 ON ", 0),
              0u)
        << i;
  EXPECT_NE(on.lines[0].find(L"LEFT JOIN property p001"), std::wstring::npos);
  EXPECT_EQ(on.lines[1].find(L"LEFT JOIN property p001"), std::wstring::npos) << "suppressed by the first stage";
  EXPECT_NE(on.lines[0].find(L" WHERE ((p000.number IS NOT NULL AND p000.number = ?) AND (p001.number IS NOT NULL AND "
                             L"p001.number = ?))"),
            std::wstring::npos);
  EXPECT_NE(on.lines[6].find(L" WHERE (p000.number IS NOT NULL AND p000.number = ?)"), std::wstring::npos);
}

TEST(SqlAstOptimizerTest, AFailureDropsTreeAndJoiner) {
  Query q;
  ConditionRoot root;
  root.setCondition(q.joiner, F::createOrNode(q.prop(kA, RELOP_EQ, 5), q.prop(kB, RELOP_EQ, 5)));
  // The raw text and the text after the first stage are logged, then the third call throws in the
  // middle of the run.
  CountingLogger failing(true, 3);
  EXPECT_THROW(root.optimize(failing), std::bad_alloc);
  // The stages change the tree and the joins step by step, so after a failure the two may no
  // longer fit together. The root gives up both instead of keeping a half-changed pair.
  EXPECT_FALSE(root.getCondition());
  EXPECT_FALSE(root.getJoiner());
  std::string text;
  try {
    // Rendering must fail here: an empty WHERE clause means TRUE, and a query built from it would
    // select every row.
    root.appendWhereClause(text);
    ADD_FAILURE() << "a dropped condition renders";
  } catch (const HResultException& e) {
    EXPECT_EQ(e.getHResult(), E_UNEXPECTED);
  }
  // The exception has to come before anything is appended to the caller's text.
  EXPECT_TRUE(text.empty());
}

TEST(SqlAstOptimizerDeathTest, ANodeWithTwoParentsIsRefusedInDebugBuilds) {
  Query q;
  const ConditionPtr shared = F::createIsNullNode(col(q.join(kA)));
  // The same node hangs below the OR directly and below the NOT. Renaming it through one parent
  // would also change it under the other. Builds with NDEBUG run the statement without expecting
  // it to die.
  const ConditionPtr tree = F::createOrNode(shared, F::createNotNode(shared));
  AliasMap merged;
  CountingLogger logger(false);
  EXPECT_DEBUG_DEATH(SqlAstConditionNode::optimize(tree, q.joiner, merged, logger), "two parents");
}

// A folder with four messages: {subject, a, b, values of m, values of n}; 0 for a
// missing value.
struct Message {
  // Last byte of the object id, and the number by which ids() reports the message.
  unsigned char id;
  // Pasted into the insert statement as it is, so text carries its own SQL quotes and the bare
  // word null stores no subject.
  const char* subject;
  int a, b;
  std::vector<int> m, n;
};
// The subjects 'alpha' and 'ALPHA2' differ in case so that the collated LIKE with ALP% has to find
// both.
const Message kMessages[] = {
    {0xB1, "'alpha'", 5, 1, {5, 7}, {1}}, {0xB2, "'beta'", 1, 5, {5}, {2}}, {0xB3, "null", 0, 5, {}, {1, 3}},
    {0xB4, "'ALPHA2'", 3, 0, {7}, {}},    {0xB5, "'delta'", 5, 7, {}, {}},
};

// Writes the id as a hexadecimal literal with zeros before the last byte: objectId(0xA1) is the id
// given to the folder in the fixture below.
std::string objectId(unsigned char last) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", last);
  return "x'000000000000000000000000000000" + std::string(hex) + "'";
}

// Fills a store inside one transaction that is not committed; the destructor rolls it back, so
// each test starts from the same data.
class OptimizedQueriesTest : public ::testing::Test {
 protected:
  OptimizedQueriesTest()
      : database(connectStore(storeDatabase("store.fdb"), "CLIENT")), transaction(startTransaction(database)) {
    exec(
        "execute procedure CREATE_STORE(x'00000000000000000000000000000001', 7, x'00000000000000000000000000000002', "
        "x'00000000000000000000000000000003', x'00000000000000000000000000000004', "
        "x'00000000000000000000000000000005', 'owner@example.com', x'00000000000000000000000000000006', 1)");
    exec(
        "execute procedure CREATE_FOLDER(x'000000000000000000000000000000A1', x'00000000000000000000000000000002', "
        "'Inbox', 1, 'F')");
    for (const Message& m : kMessages) {
      // The insert selects from the folder's own row to get its version as the parent version. If
      // the folder were absent, the statement would insert nothing.
      exec(
          "insert into object (object_version, id, object_type, parent_version, is_visible, X0037001F) select "
          "gen_id(GEN_OBJECT_VERSION, 1), " +
          objectId(m.id) + ", 'me', object_version, 'T', " + m.subject + " from object where id = " + objectId(0xA1));
      // Writes one property row. The flags are 0 because the joins skip rows with bit 2 set, and
      // the type is taken from the tag because the joins compare it.
      const auto property = [&](ULONG tag, int mvIndex, int value) {
        exec(
            "insert into property (object_version, prop_id, mv_index, prop_type, flags, number) values ((select "
            "object_version from object where id = " +
            objectId(m.id) + "), " + std::to_string(PROP_ID(tag)) + ", " + std::to_string(mvIndex) + ", " +
            std::to_string(PROP_TYPE(tag)) + ", 0, " + std::to_string(value) + ")");
      };
      // A value of 0 writes no row, so the left join yields NULL for that property.
      if (m.a) property(kA, 0, m.a);
      if (m.b) property(kB, 0, m.b);
      // A multi-valued property is stored as one row per value, numbered by its index.
      for (std::size_t i = 0; i < m.m.size(); ++i) property(kM, static_cast<int>(i), m.m[i]);
      for (std::size_t i = 0; i < m.n.size(); ++i) property(kN, static_cast<int>(i), m.n[i]);
    }
  }

  ~OptimizedQueriesTest() override {
    transaction->Rollback();
    database->Disconnect();
  }

  void exec(const std::string& sql) { SqlClient::StatementFactory(database, transaction, sql)->Execute(); }

  // The ids (last byte) of the messages the condition selects, as a sorted set.
  std::vector<int> ids(const ConditionRoot& root) {
    std::string sql = "SELECT o.id FROM ";
    root.getJoiner()->appendJoinsSql(sql);
    root.appendWhereClause(sql);
    lastSql = sql;
    auto statement = SqlClient::StatementFactory(database, transaction, sql);
    // Parameters are numbered by their place in the text. The joins come before the WHERE clause,
    // so they are bound first, from 1, and the WHERE parameters continue at the index they return.
    const int next = root.bindWhereParams(*statement, root.getJoiner()->bindJoinParams(*statement, 1));
    if (next > 1) {
      EXPECT_EQ(next, statement->Parameters() + 1) << sql;
    }
    statement->Execute();
    std::vector<int> result;
    while (statement->Fetch()) {
      const std::string id = SqlSession::currentRow(statement).front();
      // The cast keeps a byte such as 0xB1 at 177 where char is signed.
      result.push_back(static_cast<unsigned char>(id.back()));
    }
    // A multi-valued or shared join returns a message once per matching row, and raw and optimised
    // queries differ in these repeats. Only the set of ids is compared.
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
  }

  // The messages among the objects, and the condition.
  static ConditionPtr messages(const ConditionPtr& condition) {
    // Without the type test, trees that end as TRUE or under a NOT would also select the store's
    // folders.
    return F::createAndNode(F::createEqualsNode(col("o", "object_type"), text("me"), false), condition);
  }

  static QueryParam text(const char* value) {
    QueryParam param;
    param.setString(value, 0);
    return param;
  }

  // Declared before the transaction because members are initialised in this order and the
  // transaction is started on the database.
  SqlClient::IDatabasePtr database;
  SqlClient::ITransactionPtr transaction;
  std::string lastSql;
};

TEST_F(OptimizedQueriesTest, OptimizedAndRawTreesSelectTheSameMessages) {
  CountingLogger logger(false);
  int nonEmpty = 0;
  for (const Case& c : cases()) {
    // Raw and optimised runs build the tree separately, since optimizing would change the nodes
    // and joins of a shared one.
    Query rawQuery;
    ConditionRoot raw;
    raw.setCondition(rawQuery.joiner, messages(c.build(rawQuery)));
    const std::vector<int> expected = ids(raw);
    // Saved now, because the next call of ids() overwrites lastSql.
    const std::string rawSql = lastSql;

    Query optimizedQuery;
    ConditionRoot optimized;
    optimized.setCondition(optimizedQuery.joiner, messages(c.build(optimizedQuery)));
    optimized.optimize(logger);
    EXPECT_EQ(ids(optimized), expected) << c.name << "\n" << rawSql << "\n" << lastSql;
    // Counts the cases that select some but not all of the messages. Two queries that both return
    // nothing, or everything, would agree without proving much.
    if (!expected.empty() && expected.size() < std::size(kMessages)) ++nonEmpty;
  }
  EXPECT_GT(nonEmpty, 10) << "most trees tell the messages apart";
}

}  // namespace
