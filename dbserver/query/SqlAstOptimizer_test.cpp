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
  std::uint32_t counter = 0;
  JoinerPtr joiner =
      SqlTableJoiner::create(2, "object_visible_view", "o", "object_version", "object_visible_view o", &counter);

  std::string join(ULONG tag) { return joiner->addJoinByProperty(tag, -1); }

  // A property condition as the restriction translation writes it: the property is
  // present and compares, on a join of its own.
  ConditionPtr prop(ULONG tag, ULONG relop, std::int64_t value) {
    const ColumnRef value_ = col(join(tag));
    return F::createAndNode(F::createIsNotNullNode(value_), F::createComparisonNode(value_, relop, number(value)));
  }

  // The property joins still rendered, with the property ids of merged ones.
  std::vector<std::string> activeJoins() const {
    std::vector<std::string> result;
    for (std::uint32_t i = 0; i < counter; ++i) {
      char alias[8];
      std::snprintf(alias, sizeof alias, "p%03x", i);
      const SqlTableJoiner::JoinedTable* join = joiner->findPropertyJoin(alias);
      if (!join || join->suppressed) continue;
      std::string text = alias;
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
  explicit CountingLogger(bool enabled, int failAt = 0) : enabled_(enabled), failAt_(failAt) {}

  bool isEnabled(int severity, unsigned facility) override {
    ++enabledCalls;
    return enabled_ && severity == logSeverity::debug && facility == logFacility::sql;
  }
  HRESULT logException(int, unsigned, const char*, int, const char*, const std::wstring&,
                       const std::exception&) override {
    return S_OK;
  }
  HRESULT log(int severity, unsigned facility, const char*, int, const char* function, const std::wstring& text,
              HRESULT) override {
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

std::string whereText(const ConditionPtr& condition, const JoinerPtr& joiner) {
  ConditionRoot root;
  root.setCondition(joiner, condition);
  std::string text;
  root.appendWhereClause(text);
  return text;
}

struct Case {
  const char* name;
  std::function<ConditionPtr(Query&)> build;
  const char* where;
  std::vector<std::string> joins;
  AliasMap merged;
};

ConditionPtr like(const char16_t* text) {
  QueryParam param;
  param.setString(std::u16string(text));
  return F::createEqualsNode(col("o", "X0037001F"), param, true);
}

// Joins are requested in statement order, so that the aliases below are those of the texts.
const std::vector<Case>& cases() {
  using Q = Query;
  static const std::vector<Case> table = {
      {"a = 5 repeated over two joins of one property",
       [](Q& q) {
         const ConditionPtr first = q.prop(kA, RELOP_EQ, 5);
         return F::createAndNode(first, q.prop(kA, RELOP_EQ, 5));
       },
       " WHERE (p000.number IS NOT NULL AND p000.number = ?)",
       {"p000"},
       {{"p001", "p000"}}},
      {"a < 5 and a > 1 stay, on one join",
       [](Q& q) {
         const ConditionPtr first = q.prop(kA, RELOP_LT, 5);
         return F::createAndNode(first, q.prop(kA, RELOP_GT, 1));
       },
       " WHERE (p000.number IS NOT NULL AND (p000.number < ?) AND (p000.number > ?))",
       {"p000"},
       {{"p001", "p000"}}},
      {"a = 5 and a = 1 on two joins of one property",
       [](Q& q) {
         const ConditionPtr first = F::createEqualsNode(col(q.join(kA)), number(5), false);
         return F::createAndNode(first, F::createEqualsNode(col(q.join(kA)), number(1), false));
       },
       " WHERE (p000.number = ? AND p000.number = ?)",
       {"p000"},
       {{"p001", "p000"}}},
      {"x and NOT x",
       [](Q& q) {
         const ColumnRef a = col(q.join(kA));
         return F::createAndNode(F::createIsNullNode(a), F::createIsNotNullNode(a));
       },
       " WHERE o.object_version IS NULL",
       {"p000"}},
      {"x or NOT x",
       [](Q& q) {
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
         const ConditionPtr g = F::createComparisonNode(col(q.join(kA)), RELOP_GE, number(3));
         const ConditionPtr h = F::createEqualsNode(col(q.join(kB)), number(5), false);
         return F::createAndNode(g, F::createAndNode(h, F::createIsNullNode(col("o", "X0037001F"))));
       },
       " WHERE (o.X0037001F IS NULL AND (p000.number >= ?) AND p001.number = ?)",
       {"p000", "p001"}},
      {"AND(g, TRUE)",
       [](Q& q) {
         return F::createAndNode(F::createEqualsNode(col(q.join(kA)), number(5), false), F::createTrueNode());
       },
       " WHERE p000.number = ?",
       {"p000"}},
      {"AND(g, FALSE)",
       [](Q& q) {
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
         return F::createAndNode(F::createNotNode(F::createNotNode(F::createTrueNode())),
                                 F::createIsNullNode(F::createExpressionRef("NULL")));
       },
       "",
       {}},
      {"IS NOT NULL of a null column",
       [](Q& q) {
         const ConditionPtr never = F::createIsNotNullNode(col(q.join(kA), "null"));
         return F::createOrNode(never, F::createEqualsNode(col(q.join(kB)), number(5), false));
       },
       " WHERE p001.number = ?",
       {"p000", "p001"}},
      {"a heavy child alone on a multi-valued join, beside another one, moves into a nested select",
       [](Q& q) {
         const ColumnRef m = col(q.join(kM));
         return F::createAndNode(F::createAndNode(F::createComparisonNode(m, RELOP_GT, number(1)),
                                                  F::createComparisonNode(m, RELOP_LT, number(6))),
                                 F::createEqualsNode(col(q.join(kN)), number(1), false));
       },
       " WHERE (p001.number = ? AND o.object_version IN (SELECT o002.object_version FROM object_visible_view o002 "
       "LEFT JOIN property p000 ON (bin_and(p000.flags, 2) = ? AND o002.object_version = p000.object_version AND "
       "p000.prop_id = ? AND p000.prop_type = ?) WHERE ((p000.number < ?) AND (p000.number > ?))))",
       {"p001"}},
      {"one multi-valued join: no nested select",
       [](Q& q) {
         const ColumnRef m = col(q.join(kM));
         return F::createAndNode(F::createAndNode(F::createComparisonNode(m, RELOP_GT, number(1)),
                                                  F::createComparisonNode(m, RELOP_LT, number(6))),
                                 F::createEqualsNode(col(q.join(kA)), number(5), false));
       },
       " WHERE ((p000.number < ?) AND (p000.number > ?) AND p001.number = ?)",
       {"p000", "p001"}},
      {"a light child: no nested select",
       [](Q& q) {
         const ColumnRef m = col(q.join(kM));
         return F::createAndNode(F::createAndNode(F::createComparisonNode(m, RELOP_GT, number(1)),
                                                  F::createEqualsNode(m, number(5), false)),
                                 F::createEqualsNode(col(q.join(kN)), number(1), false));
       },
       " WHERE ((p000.number > ?) AND p000.number = ? AND p001.number = ?)",
       {"p000", "p001"}},
      {"an OR over two properties shares one join",
       [](Q& q) {
         const ConditionPtr first = q.prop(kA, RELOP_EQ, 5);
         return F::createOrNode(first, q.prop(kB, RELOP_EQ, 5));
       },
       " WHERE (p000.number IS NOT NULL AND p000.number = ?)",
       {"p000 26384 26385"}},
      {"below a NOT an OR keeps its joins apart",
       [](Q& q) {
         const ConditionPtr first = q.prop(kA, RELOP_EQ, 5);
         return F::createNotNode(F::createOrNode(first, q.prop(kB, RELOP_EQ, 5)));
       },
       " WHERE NOT ((p000.number IS NOT NULL AND p000.number = ?) OR (p001.number IS NOT NULL AND p001.number = ?))",
       {"p000", "p001"}},
      {"two values of one multi-valued property keep their joins",
       [](Q& q) {
         const ConditionPtr first = F::createEqualsNode(col(q.join(kM)), number(5), false);
         return F::createAndNode(first, F::createEqualsNode(col(q.join(kM)), number(7), false));
       },
       " WHERE (p000.number = ? AND p001.number = ?)",
       {"p000", "p001"}},
      {"a repeated single-valued property below a NOT",
       [](Q& q) {
         const ConditionPtr first = q.prop(kA, RELOP_EQ, 5);
         return F::createNotNode(F::createAndNode(first, q.prop(kA, RELOP_EQ, 5)));
       },
       " WHERE NOT (p000.number IS NOT NULL AND p000.number = ?)",
       {"p000"},
       {{"p001", "p000"}}},
      {"a NoOp leaves",
       [](Q& q) {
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
    Query q;
    ConditionRoot root;
    root.setCondition(q.joiner, c.build(q));
    CountingLogger logger(false);
    const AliasMap merged = root.optimize(logger);
    EXPECT_EQ(whereText(root.getCondition(), q.joiner), c.where) << c.name;
    EXPECT_EQ(q.activeJoins(), c.joins) << c.name;
    EXPECT_EQ(merged, c.merged) << c.name;
  }
}

}  // namespace
