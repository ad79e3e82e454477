// Full-text match expressions: the texts of the match builder, when it finds the index
// unusable, and the rows the daemon stand-in finds with them against the rows the
// in-memory evaluator of the restriction translation finds.
#include "dbserver/search/FtsQuery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "dbserver/query/testing/RestrictionBuilder.h"
#include "dbserver/query/testing/RestrictionEvaluator.h"
#include "dbserver/query/testing/RestrictionStore.h"
#include "dbserver/search/FtsQueryHelper.h"
#include "dbserver/search/testing/FakeIndexedObject.h"
#include "dbserver/search/testing/IndexTableFixture.h"
#include "platform/hresults.h"

namespace {

using namespace vesk::testing;

constexpr ULONG kSubject = 0x0037001F;
constexpr ULONG kSubjectA = 0x0037001E;
constexpr ULONG kBody = 0x1000001F;
constexpr ULONG kDisplayTo = 0x0E04001F;
constexpr ULONG kMessageClass = 0x001A001F;
constexpr ULONG kSubjectPrefix = 0x003D001F;
constexpr ULONG kCompany = 0x3A16001F;
constexpr ULONG kOther = 0x6700001F;  // neither indexed nor index-blocking

const std::string kSubjectHello = "(@(X0037001f,long_X0037001f) hello)";
const std::string kBodyAB = "(@(p4096_string,p4096_long_string) a b)";

struct Match {
  std::string text;
  bool unusable;
};

Match match(const SRestriction& restriction) {
  FtsMatchState state;
  std::string text;
  ftsQuery::restrictionToMatchQuery(state, restriction, text);
  return {text, state.isIndexUnusable()};
}

class FtsQueryTest : public ::testing::Test {
 protected:
  SRestriction* subject(const char* text = "hello") { return b.content(FL_SUBSTRING, kSubject, b.str(kSubject, text)); }
  SRestriction* other() { return b.content(FL_SUBSTRING, kOther, b.str(kOther, "x")); }

  // An AND or OR whose count says children but whose array is missing.
  SRestriction* arrayless(ULONG rt) {
    SRestriction* r = b.andOf({});
    r->rt = rt;
    r->res.resAnd.cRes = 2;
    return r;
  }

  RestrictionBuilder b;
};

TEST_F(FtsQueryTest, TheExamples) {
  SRestriction* body = b.content(FL_SUBSTRING, kBody, b.str(kBody, "a b"));
  const struct {
    SRestriction* restriction;
    std::string text;
    bool unusable;
  } cases[] = {
      {subject(), kSubjectHello, false},
      {body, kBodyAB, false},
      {b.andOf({subject(), body}), "(" + kSubjectHello + " " + kBodyAB + ")", false},
      {b.orOf({subject(), body}), "(" + kSubjectHello + " | " + kBodyAB + ")", false},
      {b.notOf(subject()), "(!(" + kSubjectHello + "))", false},
      {b.sub(0x0E13000D, subject()), "( (" + kSubjectHello + ") )", false},
      {b.comment(subject()), kSubjectHello, false},
      {b.annotation(subject()), kSubjectHello, false},
      {b.prop(RELOP_EQ, kSubject, b.str(kSubject, "hello")), kSubjectHello, false},
      {b.content(FL_FULLSTRING, kSubjectA, b.str(kSubjectA, "hello")), kSubjectHello, false},
      {b.content(FL_SUBSTRING, kSubjectPrefix, b.str(kSubjectPrefix, "hello")), "", false},
      {b.content(FL_SUBSTRING, kCompany, b.str(kCompany, "hello")), "", true},
      {b.andOf({subject(), other()}), "(" + kSubjectHello + ")", false},
      {b.notOf(b.andOf({subject(), other()})), "(!((" + kSubjectHello + ")))", true},
      {b.content(FL_SUBSTRING, kSubject, b.str(kSubject, "a@b")), "(@(X0037001f,long_X0037001f) a\\\\@b)", false},
      {b.andOf({}), "", false},
      {b.orOf({other(), b.exist(kOther)}), "", false},
      {b.andOf({other(), b.exist(kOther)}), "", false},
  };
  for (const auto& c : cases) {
    const Match result = match(*c.restriction);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.unusable, c.unusable) << c.text;
  }
  // The query construction's view: the same list of ids, and the state.
  FtsQueryHelper helper;
  FtsMatchState state;
  EXPECT_EQ(helper.restrictionToMatchQuery(state, *subject()), kSubjectHello);
  EXPECT_TRUE(helper.isIndexedProperty(*b.str(kBody, "x")));
  EXPECT_FALSE(helper.isIndexedProperty(*b.str(kCompany, "x")));
  helper.restrictionToMatchQuery(state, *b.content(FL_SUBSTRING, kCompany, b.str(kCompany, "x")));
  EXPECT_TRUE(state.isIndexUnusable());
  helper.restrictionToMatchQuery(state, *subject());
  EXPECT_TRUE(state.isIndexUnusable()) << "the state is never cleared";
}

TEST_F(FtsQueryTest, NumericValuesOfIndexedIdsAreTooComplex) {
  for (SRestriction* r : {b.prop(RELOP_EQ, 0x00100040, b.num(0x00100040, 1000)),
                          b.content(FL_SUBSTRING, 0x00370003, b.num(0x00370003, 7))}) {
    try {
      match(*r);
      ADD_FAILURE() << "a numeric value was written into a match";
    } catch (const HResultException& error) {
      EXPECT_EQ(error.getHResult(), MAPI_E_TOO_COMPLEX);
    }
  }
}

// The conditions that the expression cannot state soundly make the index unusable, so
// that the search runs in SQL: an operator other than equality, an OR branch the index
// does not wholly answer, an indexed condition without text.
TEST_F(FtsQueryTest, ConditionsTheIndexCannotAnswerMakeItUnusable) {
  for (ULONG relop : {RELOP_NE, RELOP_LT, RELOP_LE, RELOP_GT, RELOP_GE, RELOP_RE}) {
    const Match result = match(*b.prop(relop, kSubject, b.str(kSubject, "hello")));
    EXPECT_TRUE(result.unusable) << relop;
    EXPECT_EQ(result.text, "") << relop;
    EXPECT_TRUE(match(*b.andOf({subject("x"), b.prop(relop, kBody, b.str(kBody, "y"))})).unusable) << relop;
  }
  const struct {
    SRestriction* restriction;
    bool unusable;
  } cases[] = {
      {b.orOf({subject(), other()}), true},
      {b.orOf({subject(), b.exist(kOther)}), true},
      {b.orOf({subject(), b.andOf({subject("x"), other()})}), true},
      {b.andOf({subject("x"), b.orOf({subject(), b.comment(other())})}), true},
      {b.andOf({subject("x"), b.sub(0x0E12000D, b.orOf({subject(), other()}))}), true},
      {b.orOf({subject(), b.andOf({})}), true},
      {b.orOf({subject(), b.notOf(b.exist(kOther))}), true},
      {b.orOf({subject(), b.content(FL_SUBSTRING, 0x00370102, b.bin(0x00370102, "hello"))}), true},
      {b.notOf(b.andOf({subject(), b.bitmask(BMR_NEZ, 0x0E070003, 1)})), true},
      {b.orOf({subject(), b.notOf(subject("x")), b.sub(0x0E13000D, subject("y"))}), false},
      {b.andOf({subject(), b.orOf({subject("x"), subject("y")}), other()}), false},
      {b.andOf({subject(), b.notOf(b.exist(kOther))}), false},
      {b.andOf({subject(), b.orOf({other(), b.notOf(b.exist(kOther))})}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(match(*c.restriction).unusable, c.unusable) << match(*c.restriction).text;
}

// A text of punctuation, symbols or blanks gives the index no word: the condition is
// left out of the expression, unanswered, and the query construction keeps it in SQL.
TEST_F(FtsQueryTest, TextsWithoutAWordAreLeftToTheStatement) {
  FtsQueryHelper helper;
  for (const char* text : {"-", "...", "'", "\\", "%", "", "  ", "@!?", "--- ***"}) {
    for (ULONG tag : {kSubject, kBody, kSubjectA, kDisplayTo}) {
      SRestriction* condition = b.content(FL_SUBSTRING, tag, b.str(tag, text));
      EXPECT_FALSE(helper.isIndexedProperty(*condition->res.resContent.lpProp)) << text;
      const Match alone = match(*condition);
      EXPECT_EQ(alone.text, "") << text;
      EXPECT_FALSE(alone.unusable) << text;
      // Beside an answered condition only that one is in the expression; an OR would
      // miss the rows of the unanswered branch, and so would a NOT of an AND.
      const Match both = match(*b.andOf({subject(), condition}));
      EXPECT_EQ(both.text, "(" + kSubjectHello + ")") << text;
      EXPECT_FALSE(both.unusable) << text;
      EXPECT_TRUE(match(*b.orOf({subject(), condition})).unusable) << text;
      EXPECT_TRUE(match(*b.notOf(b.andOf({subject(), condition}))).unusable) << text;
      EXPECT_FALSE(match(*b.prop(RELOP_NE, tag, b.str(tag, text))).unusable) << text;
    }
  }
  // One letter or digit of any script is a word.
  for (const char* text : {"a", "-1-", "...\xC3\xA9", "\xE4\xB8\xAD", "x'y"}) {
    SRestriction* condition = b.content(FL_SUBSTRING, kSubject, b.str(kSubject, text));
    EXPECT_TRUE(helper.isIndexedProperty(*condition->res.resContent.lpProp)) << text;
    EXPECT_NE(match(*condition).text, "") << text;
  }
}

// Null values and missing child arrays add nothing and count as not answered.
TEST_F(FtsQueryTest, MissingValuesAndChildArrays) {
  SRestriction* nullContent = b.content(FL_SUBSTRING, kSubject, nullptr);
  SRestriction* nullProperty = b.prop(RELOP_EQ, kSubject, nullptr);
  SRestriction* nullNot = b.notOf(nullptr);
  for (SRestriction* missing : {nullContent, nullProperty, arrayless(RES_AND), arrayless(RES_OR), nullNot,
                                b.comment(nullptr), b.sub(0x0E13000D, nullptr)}) {
    EXPECT_EQ(match(*missing).text, "");
    EXPECT_FALSE(match(*missing).unusable);
    const Match inAnd = match(*b.andOf({subject(), missing}));
    EXPECT_EQ(inAnd.text, "(" + kSubjectHello + ")");
    EXPECT_FALSE(inAnd.unusable);
    EXPECT_TRUE(match(*b.orOf({subject(), missing})).unusable);
    EXPECT_TRUE(match(*b.notOf(b.andOf({subject(), missing}))).unusable);
  }
}

// A small mailbox, in the daemon as rows made by the row builder and in memory for the
// evaluator. Object ids are the rows' document ids.
class FtsMatchRowsTest : public FtsQueryTest {
 protected:
  FtsMatchRowsTest() {
    using V = TestValue;
    const struct {
      unsigned char id;
      const char* subject;
      const char* body;
      const char* to;
      const char* messageClass;
      const char* other;
    } messages[] = {
        {1, "Hello world", "quarterly report attached", "Alice", "IPM.Note", "alpha"},
        {2, "Budget plan", "see the report", "Bob", "IPM.Note", nullptr},
        {3, "hello again", "budget numbers", "Alice", "IPM.Appointment", "alpha"},
        {4, "Invoice", "payment due soon", "Carol", "IPM.Note", nullptr},
        {5, nullptr, "hello there", nullptr, "IPM.Note", "beta"},
    };
    store_.objects.push_back({0xA1, 0, "fo", "Inbox", {}, {}, {}});
    for (const auto& m : messages) {
      TestObject object{m.id, 0xA1, "me", {}, {}, {}, {}};
      FakeIndexedObject row;
      row.guid = Guid(testGuid(m.id));
      row.version = m.id;
      row.parent = Guid(testGuid(0xA1));
      const std::pair<ULONG, const char*> values[] = {{kSubject, m.subject},
                                                      {kBody, m.body},
                                                      {kDisplayTo, m.to},
                                                      {kMessageClass, m.messageClass},
                                                      {kOther, m.other}};
      for (const auto& [tag, text] : values) {
        if (text == nullptr) continue;
        object.props[tag] = {V::str(text)};
        row.strings[tag] = text;
      }
      store_.objects.push_back(object);
      std::string statement;
      IndexedFieldsHelper::getIndexObjectQuery(kIndexTable, row, statement);
      daemon_.execute(statement);
    }
  }

  std::set<std::int64_t> evaluated(const SRestriction& restriction) const {
    return RestrictionEvaluator(store_, 2).matchingIds(restriction);
  }

  SRestriction* content(ULONG tag, const char* text) {
    return b.content(FL_SUBSTRING | FL_IGNORECASE, tag, b.str(tag, text));
  }

  TestStore store_;
  IndexTableFixture daemon_;
};

TEST_F(FtsMatchRowsTest, UsableExpressionsFindTheEvaluatorsRows) {
  using Ids = std::set<std::int64_t>;
  SRestriction* hello = content(kSubject, "hello");
  SRestriction* report = content(kBody, "report");
  // Wholly answered by the index: the daemon's rows are the evaluator's.
  const std::vector<SRestriction*> exact = {
      hello,
      report,
      content(kDisplayTo, "alice"),
      b.andOf({hello, content(kBody, "budget")}),
      b.orOf({hello, report}),
      b.orOf({b.andOf({hello, content(kBody, "budget")}), content(kBody, "payment")}),
      b.andOf({report, b.notOf(hello)}),
      b.notOf(hello),
      b.notOf(b.orOf({hello, report})),
      b.comment(b.orOf({content(kSubject, "invoice"), content(kBody, "there")})),
      b.prop(RELOP_EQ, kMessageClass, b.str(kMessageClass, "IPM.Note")),
      b.content(FL_SUBSTRING | FL_IGNORECASE, kSubjectA, b.str(kSubjectA, "budget")),
  };
  for (SRestriction* r : exact) {
    const Match result = match(*r);
    ASSERT_FALSE(result.unusable) << result.text;
    EXPECT_EQ(daemon_.find(result.text), evaluated(*r)) << result.text;
  }
  EXPECT_EQ(evaluated(*hello), (Ids{1, 3}));

  // Several words: the rows that hold all of them.
  EXPECT_EQ(daemon_.find(match(*content(kBody, "report see")).text), (Ids{2}));
  EXPECT_EQ(daemon_.find(match(*content(kSubject, "world hello")).text), (Ids{1}));

  // Answered in part: the daemon's rows are candidates that hold the evaluator's.
  for (SRestriction* r : {b.andOf({hello, content(kOther, "alpha")}), b.andOf({report, b.notOf(b.exist(kOther))}),
                          b.andOf({b.orOf({hello, report}), content(kOther, "beta")})}) {
    const Match result = match(*r);
    ASSERT_FALSE(result.unusable) << result.text;
    const Ids candidates = daemon_.find(result.text);
    const Ids rows = evaluated(*r);
    EXPECT_TRUE(std::includes(candidates.begin(), candidates.end(), rows.begin(), rows.end())) << result.text;
  }

  // Where the expression would give wrong candidates, the state says so.
  for (SRestriction* r :
       {b.prop(RELOP_NE, kSubject, b.str(kSubject, "Invoice")), b.orOf({hello, content(kOther, "beta")}),
        b.andOf({report, b.orOf({content(kSubject, "budget"), b.exist(kOther)})}),
        b.notOf(b.andOf({hello, content(kOther, "alpha")})), b.andOf({hello, content(kCompany, "x")})})
    EXPECT_TRUE(match(*r).unusable) << match(*r).text;
}

}  // namespace
