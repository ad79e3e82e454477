// Restrictions translated, then run raw and optimised on the engine: both select what the
// in-memory evaluator selects, for chosen restrictions and for seeded random ones.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbserver/query/ConditionRoot.h"
#include "dbserver/query/RestrictionProcessor.h"
#include "dbserver/query/RestrictionProcessorOwner.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlTableJoiner.h"
#include "dbserver/query/testing/RestrictionBuilder.h"
#include "dbserver/query/testing/RestrictionEvaluator.h"
#include "dbserver/query/testing/RestrictionStore.h"
#include "dbserver/query/testing/SilentLogger.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;
using F = SqlAstFactory;
using Ids = std::set<std::int64_t>;

// The high 16 bits of a tag are the property id and the low 16 its type: 0x0E060040 is the id
// 0x0E06 with type 0x0040, a time.
constexpr ULONG kAttachments = 0x0E13000D;
constexpr ULONG kDeliveryTime = 0x0E060040;
constexpr ULONG kParentDisplay = 0x0E05001F;

// Offers the translation no full-text index, no server search conditions and no list of absent
// properties, so a restriction has to be answered by plain joins and comparisons.
class NoOwner : public RestrictionProcessorOwner {
 public:
  const IServerSearchConditions* getServerSearchConditions() const override { return nullptr; }
  const std::set<std::uint16_t>* getAbsentPropIds() const override { return nullptr; }
  std::string getMvInstanceAlias() const override { return {}; }
  const FullTextQuery* getFullTextQuery() const override { return nullptr; }
};

// What one query selected, with the number of joins its text holds.
struct Outcome {
  // A set, so a message that comes back through several joined rows counts once, as it does in the
  // evaluator's result.
  Ids ids;
  std::size_t joins = 0;
  std::string sql;
};

// " LEFT JOIN " contains " JOIN " too, so outer joins are counted, as are those inside nested
// selects.
std::size_t countJoins(const std::string& sql) {
  std::size_t count = 0;
  for (std::size_t at = sql.find(" JOIN "); at != std::string::npos; at = sql.find(" JOIN ", at + 1)) ++count;
  return count;
}

// Each restriction is checked in two steps: raw SQL against the in-memory evaluator, which tests
// the translation, then optimised SQL against raw SQL, which tests the optimizer. The failing
// comparison thus tells which half is wrong.
class OptimizedRestrictionsTest : public ::testing::Test {
 protected:
  // The database is filled from store_, so store_ must stay declared before it.
  OptimizedRestrictionsTest()
      : store_(makeTestStore()), database_(std::make_unique<RestrictionStoreDatabase>(store_, "optimized.fdb")) {}

  // The messages the restriction selects, translated afresh and optimised or not.
  Outcome run(const SRestriction& restriction, bool optimize) {
    // Starts at 0 in each run, which makes the aliases repeatable; the text checks for p000 and
    // p001 further down depend on that.
    std::uint32_t counter = 0;
    const JoinerPtr joiner =
        SqlTableJoiner::create(2, "object_visible_view", "o", "object_version", "object_visible_view o", &counter);
    const RestrictionProcessorPtr processor = createRestrictionProcessor(&owner_, nullptr, joiner, 2, false);
    QueryParam message;
    message.setString("me", 0);
    ConditionRoot root;
    root.setCondition(joiner,
                      F::createAndNode(processor->processRestriction(restriction, false),
                                       F::createEqualsNode(F::createColumnRef("o", "object_type"), message, false)));
    // Has to come before the joins are rendered, because the optimizer changes the joiner as well
    // as the tree. The returned alias map can be ignored: outside the tree and the joiner, the
    // statement names nothing but o.
    if (optimize) root.optimize(logger_);
    Outcome outcome;
    outcome.sql = "SELECT o.id FROM ";
    joiner->appendJoinsSql(outcome.sql);
    root.appendWhereClause(outcome.sql);
    outcome.joins = countJoins(outcome.sql);
    auto statement = database_->prepare(outcome.sql);
    // The joins' placeholders precede those of the WHERE clause, so their binding supplies the
    // starting index.
    root.bindWhereParams(*statement, joiner->bindJoinParams(*statement, 1));
    statement->Execute();
    while (statement->Fetch()) {
      std::string id;
      statement->Get(1, id);
      // The ids of the test messages are told apart by their last byte; the cast keeps values from
      // 0x80 up from turning negative.
      outcome.ids.insert(static_cast<unsigned char>(id.back()));
    }
    return outcome;
  }

  // Raw, optimised and (unless told otherwise) evaluated alike; the optimised outcome.
  Outcome expectAgreement(const SRestriction& restriction, const std::string& name, bool evaluate = true) {
    // An error from the translation, the optimizer or the engine becomes a failure with the
    // restriction's name, so the remaining restrictions still run.
    try {
      const Outcome raw = run(restriction, false);
      const Outcome optimized = run(restriction, true);
      if (evaluate) {
        EXPECT_EQ(raw.ids, RestrictionEvaluator(store_, 2).matchingIds(restriction)) << name << "\n" << raw.sql;
      }
      EXPECT_EQ(optimized.ids, raw.ids) << name << "\n" << raw.sql << "\n" << optimized.sql;
      // Optimizing may leave the number of joins as it is but must not raise it.
      EXPECT_LE(optimized.joins, raw.joins) << name;
      return optimized;
    } catch (const std::exception& error) {
      ADD_FAILURE() << name << ": " << error.what();
      return {};
    }
  }

  TestStore store_;
  std::unique_ptr<RestrictionStoreDatabase> database_;
  RestrictionBuilder b;
  NoOwner owner_;
  SilentLogger logger_;
};

// The leaves of the random restrictions: a handful of properties, repeated on purpose,
// of every kind the translation writes.
SRestriction* randomLeaf(RestrictionBuilder& b, std::mt19937& random) {
  // The remainders 0 to 15 have their own cases and 16 falls to the default, so each leaf has
  // about one chance in 17. Seven of them use kTagLong, which makes repeated properties frequent.
  switch (random() % 17) {
    case 0: return b.prop(RELOP_EQ, kTagLong, b.num(kTagLong, 7));
    case 1: return b.prop(RELOP_NE, kTagLong, b.num(kTagLong, 8));
    case 2: return b.prop(RELOP_GT, kTagLong, b.num(kTagLong, 7));
    case 3: return b.prop(RELOP_LT, kTagLong, b.num(kTagLong, 100));
    case 4: return b.prop(RELOP_EQ, kTagOtherLong, b.num(kTagOtherLong, 9));
    case 5: return b.prop(RELOP_EQ, kTagOtherLong, b.num(kTagOtherLong, 7));
    case 15: return b.prop(RELOP_EQ, kTagLong, b.num(kTagLong, 9));
    case 6: return b.prop(RELOP_EQ, kTagMvLong, b.mvLong(kTagMvLong, {8}));
    case 7: return b.exist(kTagLong);
    case 8: return b.prop(RELOP_EQ, kTagMvLong, b.mvLong(kTagMvLong, {7, 9}));
    case 9: return b.prop(RELOP_EQ, kTagText, b.str(kTagText, "short text"));
    case 10: return b.content(FL_SUBSTRING | FL_IGNORECASE, kTagBody, b.str(kTagBody, "RED"));
    case 11: return b.compare(RELOP_EQ, kTagLong, kTagOtherLong);
    case 12: return b.bitmask(BMR_NEZ, kTagMessageFlags, 2);
    case 13: return b.prop(RELOP_GT, kDeliveryTime, b.num(kDeliveryTime, 6000));
    case 14: return b.prop(RELOP_EQ, kParentDisplay, b.str(kParentDisplay, "Inbox"));
    default:
      return b.sub(kAttachments,
                   b.content(FL_SUBSTRING | FL_IGNORECASE, kTagAttachName, b.str(kTagAttachName, ".TXT")));
  }
}

SRestriction* randomRestriction(RestrictionBuilder& b, std::mt19937& random, int depth) {
  // At depth 0 the pick is fixed at 9, a leaf, which ends the recursion. Otherwise 0 gives an OR
  // and 1 or 2 an AND of two or three parts, 3 or 4 an OR of two, 5 or 6 a NOT, and 7 to 9 a leaf.
  const unsigned pick = depth == 0 ? 9 : random() % 10;
  if (pick < 3) {
    SRestriction* first = randomRestriction(b, random, depth - 1);
    SRestriction* second = randomRestriction(b, random, depth - 1);
    if (random() % 3 == 0) {
      SRestriction* third = randomRestriction(b, random, depth - 1);
      return pick == 0 ? b.orOf({first, second, third}) : b.andOf({first, second, third});
    }
    return pick == 0 ? b.orOf({first, second}) : b.andOf({first, second});
  }
  // Elements of a braced list are evaluated from left to right, so the draws happen in a fixed
  // order and a seed gives the same tree with every compiler.
  if (pick < 5) return b.orOf({randomRestriction(b, random, depth - 1), randomRestriction(b, random, depth - 1)});
  if (pick < 7) return b.notOf(randomRestriction(b, random, depth - 1));
  return randomLeaf(b, random);
}

TEST_F(OptimizedRestrictionsTest, ChosenRestrictionsAgree) {
  const auto long9 = [&] { return b.prop(RELOP_EQ, kTagLong, b.num(kTagLong, 9)); };
  const auto other9 = [&] { return b.prop(RELOP_EQ, kTagOtherLong, b.num(kTagOtherLong, 9)); };
  const auto compare = [&] { return b.compare(RELOP_EQ, kTagLong, kTagOtherLong); };
  const auto bitmask = [&] { return b.bitmask(BMR_NEZ, kTagMessageFlags, 2); };
  const auto delivered = [&] { return b.prop(RELOP_GT, kDeliveryTime, b.num(kDeliveryTime, 6000)); };
  // The value has the single-valued type with the multi-valued property's id, so it is compared
  // with each value row. Under an AND, 7 and 9 need two rows; a single shared join would ask one
  // row to be both.
  const auto mv = [&](LONG value) {
    return b.prop(RELOP_EQ, kTagMvLong, b.num(PROP_TAG(PT_LONG, PROP_ID(kTagMvLong)), value));
  };
  // Missing values make these cases hard. Without one of its two values a comparison is NULL in
  // SQL, and so is its plain NOT, so "compared properties or their NOT" would lose a message that
  // the evaluator selects.
  const std::vector<std::pair<std::string, SRestriction*>> table = {
      {"NOT of an OR over two properties", b.notOf(b.orOf({long9(), other9()}))},
      {"an OR over two properties", b.orOf({long9(), other9()})},
      {"compared properties or their NOT", b.orOf({compare(), b.notOf(compare())})},
      {"compared properties and their NOT, negated", b.notOf(b.andOf({compare(), b.notOf(compare())}))},
      {"a bitmask or its NOT", b.orOf({bitmask(), b.notOf(bitmask())})},
      {"a computed value or its NOT", b.orOf({delivered(), b.notOf(delivered())})},
      {"ORs over the same two properties",
       b.andOf({b.orOf({long9(), other9()}), b.orOf({b.prop(RELOP_EQ, kTagLong, b.num(kTagLong, 8)),
                                                     b.prop(RELOP_EQ, kTagOtherLong, b.num(kTagOtherLong, 7))})})},
  };
  for (const auto& [name, restriction] : table) expectAgreement(*restriction, name);
  // Below a NOT the comparisons that are NULL for a missing value are made false.
  EXPECT_NE(run(*b.notOf(compare()), false).sql.find("NOT (iif(p000.number = p001.number, 1, 0) = 1)"),
            std::string::npos);
  EXPECT_NE(run(*b.notOf(bitmask()), false).sql.find("NOT (iif(bin_and(p000.number, ?) != 0, 1, 0) = 1)"),
            std::string::npos);
  EXPECT_NE(run(*b.notOf(delivered()), false).sql.find("NOT (iif(o.delivery_time > ?, 1, 0) = 1)"), std::string::npos);
  // With no NOT above them, NULL and false both drop the row, so the comparisons are written
  // without the iif wrapper.
  EXPECT_EQ(run(*b.orOf({compare(), bitmask(), delivered()}), false).sql.find("iif("), std::string::npos);

  // A single value against a multi-valued property compares each value row, which the
  // evaluator does not model: raw and optimised alone are compared.
  expectAgreement(*b.andOf({mv(7), mv(9)}), "two values of a multi-valued property", false);
  expectAgreement(*b.notOf(b.andOf({mv(7), mv(9)})), "two values of a multi-valued property, negated", false);
}

TEST_F(OptimizedRestrictionsTest, ARepeatedPropertyNeedsFewerJoins) {
  // Three conditions on the same single-valued property can all read one joined row, so one join
  // must remain.
  SRestriction* range =
      b.andOf({b.prop(RELOP_GT, kTagLong, b.num(kTagLong, 7)), b.prop(RELOP_LT, kTagLong, b.num(kTagLong, 100)),
               b.notOf(b.prop(RELOP_EQ, kTagLong, b.num(kTagLong, 8)))});
  const Outcome optimized = expectAgreement(*range, "a range of one property");
  EXPECT_EQ(optimized.joins, 1u) << optimized.sql;
  // The second branch adds no messages, because A OR (A AND E) selects the same as A. The
  // optimised text must therefore get by with fewer joins than the raw one.
  SRestriction* repeated =
      b.orOf({b.prop(RELOP_EQ, kTagText, b.str(kTagText, "short text")),
              b.andOf({b.prop(RELOP_EQ, kTagText, b.str(kTagText, "short text")), b.exist(kTagLong)})});
  EXPECT_LT(expectAgreement(*repeated, "a repeated condition").joins, run(*repeated, false).joins);
}

// How many joins of the single-valued kTagLong the translation asks for.
int longJoins(const SRestriction& r) {
  switch (r.rt) {
    case RES_AND:
    case RES_OR: {
      int count = 0;
      // The AND and OR structures have the same layout, a count and an array, so resAnd serves for
      // both.
      for (ULONG i = 0; i < r.res.resAnd.cRes; ++i) count += longJoins(r.res.resAnd.lpRes[i]);
      return count;
    }
    case RES_NOT: return longJoins(*r.res.resNot.lpRes);
    case RES_PROPERTY: return r.res.resProperty.ulPropTag == kTagLong ? 1 : 0;
    case RES_COMPAREPROPS: return r.res.resCompareProps.ulPropTag1 == kTagLong ? 1 : 0;
    // An exist test of kTagLong and the contents of a sub-restriction count as 0, so the result
    // can be lower than the number of conditions that mention the property.
    default: return 0;
  }
}

TEST_F(OptimizedRestrictionsTest, SeededRandomRestrictionsAgree) {
  int repeated = 0;
  for (unsigned seed = 1; seed <= 150; ++seed) {
    // The engine's sequence is fixed by the C++ standard, so the seed printed in a failure is
    // enough to rebuild the restriction.
    std::mt19937 random(seed);
    SRestriction* restriction = randomRestriction(b, random, 3);
    const std::string name = "seed " + std::to_string(seed);
    const Outcome optimized = expectAgreement(*restriction, name);
    // Joins of one single-valued property become one, unless a nested select took some.
    if (longJoins(*restriction) > 1 && optimized.sql.find("IN (SELECT") == std::string::npos) {
      ++repeated;
      // Stricter than the check in expectAgreement: with at least two joins of one property in the
      // raw query, the optimised one must really have fewer.
      EXPECT_LT(optimized.joins, run(*restriction, false).joins) << name << "\n" << optimized.sql;
    }
  }
  // Guards against an empty test: if the generator or the filter changed so that few seeds reached
  // the strict check, the loop would still pass without proving much.
  EXPECT_GT(repeated, 20);
}

}  // namespace
