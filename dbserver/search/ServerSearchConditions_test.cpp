// The server text conditions of a restriction: criteria, numbers, keys, requests and
// whether a restriction depends on the server's answers.
#include "dbserver/search/ServerSearchConditions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbserver/query/testing/RestrictionBuilder.h"
#include "dbserver/search/ServerSearchQueryBuilder.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;
using Requests = std::vector<ServerSearchConditions::Request>;

// The high 16 bits of a tag are the property id and the low 16 the type: 0x1000001F is id 0x1000
// with type 0x001F, PT_UNICODE.
constexpr ULONG kBody = 0x1000001F;
constexpr ULONG kSubject = 0x0037001F;
constexpr ULONG kAttachments = 0x0E13000D;
constexpr ULONG kRecipients = 0x0E12000D;

const Guid kFolder("0a1b2c3d-0000-4000-8000-0000000000e1");

// The builder b hands out the nodes as raw pointers that no test frees, so they are used only
// while the fixture lives.
class ServerSearchConditionsTest : public ::testing::Test {
 protected:
  // The default is a substring match that ignores case, which gives level 0 with ignoreCase set.
  // Condition and value carry the same tag, as fromContent rejects differing types.
  SRestriction* body(const char* text, ULONG fuzzy = FL_SUBSTRING | FL_IGNORECASE) {
    return b.content(fuzzy, kBody, b.str(kBody, text));
  }
  SRestriction* subject(const char* text) { return b.content(FL_SUBSTRING, kSubject, b.str(kSubject, text)); }
  // FL_PREFIX without FL_IGNORECASE gives level 1 with ignoreCase clear. The default tag has the
  // id 0x3707; a test passes 0x3704001F for the other name property.
  SRestriction* attachment(const char* text, ULONG nameTag = 0x3707001F) {
    return b.sub(kAttachments, b.content(FL_PREFIX, nameTag, b.str(nameTag, text)));
  }
  // Returns a copy, because getCriteria gives a reference into a temporary that ends with this
  // statement.
  std::vector<ServerTextCriterion> criteria(const SRestriction* r) {
    return ServerSearchConditions(kFolder, r).getCriteria();
  }
  // One restriction is both the source of the numbers and the tree to walk, so the number in an
  // expected request is the condition's place among the distinct criteria of that tree.
  Requests requests(const SRestriction* r) { return ServerSearchConditions(kFolder, r).collectRequests(r, nullptr); }

  RestrictionBuilder b;
};

TEST_F(ServerSearchConditionsTest, CriterionOfABodyConditionAndItsKey) {
  SRestriction* hello = body("Hello");
  // The two equal body conditions share one criterion, and the subject makes none.
  const ServerSearchConditions conditions(kFolder, b.andOf({hello, subject("x"), body("Hello")}));
  ASSERT_EQ(conditions.getCriteria().size(), 1u);
  const ServerTextCriterion& criterion = conditions.getCriteria()[0];
  // The members in order are field, level, ignoreCase, phrase and text.
  EXPECT_EQ(criterion, (ServerTextCriterion{0, 0, true, false, "Hello"}));
  // The literals are split after some of the \x1F because a hex escape takes in all hex digits
  // that follow it: the 1 and the b of "body" would otherwise become part of the escape.
  EXPECT_EQ(ServerSearchConditions::criterionKey(criterion),
            "body\x1Fsubstring\x1F"
            "1\x1F"
            "body:Hello\x1FHello");
  EXPECT_EQ(conditions.findBodyCriterion(hello->res.resContent), 0);
  // A new node with equal content is found too, since the lookup compares values and not
  // addresses.
  EXPECT_EQ(conditions.findBodyCriterion(body("Hello")->res.resContent), 0);
  EXPECT_EQ(conditions.findBodyCriterion(body("other")->res.resContent), -1);
  EXPECT_EQ(conditions.findBodyCriterion(subject("Hello")->res.resContent), -1);
  EXPECT_EQ(conditions.getSearchFolderId(), kFolder);
  EXPECT_TRUE(conditions.serverAnswered());
  EXPECT_FALSE(conditions.listsExact() || conditions.listsForAllFolders() || conditions.ownAnswersMarked() ||
               conditions.listsPerMailFolder());

  // A phrase: its quoted term, words level; a unit separator in the text stays in the
  // text part and becomes a space in the term part.
  ServerTextCriterion phrase{0, 3, false, true, "exact, words"};
  // The comma becomes a space and the two spaces shrink to one in the term; the last part keeps
  // the comma.
  EXPECT_EQ(ServerSearchConditions::criterionKey(phrase),
            "body\x1Fwords\x1F"
            "0\x1F"
            "body:\"exact words\"\x1F"
            "exact, words");
  // Field 1 and level 2 are a file name matched in full. The separator is not a plain character,
  // so makeTerm wraps the text in dollar signs before criterionKey replaces it.
  ServerTextCriterion separated{1, 2, false, false,
                                "a\x1F"
                                "b"};
  EXPECT_EQ(ServerSearchConditions::criterionKey(separated),
            "filename\x1F"
            "full\x1F"
            "0\x1F"
            "filename:$a b$\x1F"
            "a\x1F"
            "b");

  EXPECT_EQ(ServerSearchConditions::numberedKey(12, "x"), "12\x1Fx");
  // A negative number keeps its sign, so its key cannot equal that of a condition, whose numbers
  // start at 0.
  EXPECT_EQ(ServerSearchConditions::numberedKey(-3, "x"), "-3\x1Fx");
  // The ids in decimal: 4096 is 0x1000 and 4115 is 0x1013.
  EXPECT_EQ(bodyPropIdList(), "4096, 4115");
  EXPECT_EQ(changedBodyCondition("o."),
            "(coalesce(o.props_changed, 0) <> 0 and exists (select 1 from property pc where pc.object_version = "
            "o.object_version and pc.prop_id in (4096, 4115) and bin_and(pc.flags, 1) = 1))");
}

TEST_F(ServerSearchConditionsTest, LevelsAndValuesOfCriteria) {
  // Rows with several bits pin the order of the tests in fromContent: 0x10 or 0x20 wins over
  // FL_PREFIX, which wins over FL_SUBSTRING. 0x4 or 0x8 alone gives no criterion, yet 0x4 with
  // FL_SUBSTRING is a substring. FL_IGNORENONSPACE alone leaves the low 16 bits clear and so
  // counts as a full match.
  const struct {
    ULONG fuzzy;
    int level;  // -1: no criterion
    bool ignoreCase;
    bool phrase;
  } levels[] = {
      {FL_FULLSTRING, 2, false, false},
      {FL_SUBSTRING, 0, false, false},
      {FL_PREFIX, 1, false, false},
      {FL_PREFIX | FL_SUBSTRING, 1, false, false},
      {0x10, 3, false, false},
      {0x10 | FL_PREFIX, 3, false, false},
      {0x20, 3, false, true},
      {0x20 | FL_SUBSTRING | FL_IGNORECASE, 3, true, true},
      {0x4, -1, false, false},
      {0x8, -1, false, false},
      {0x4 | FL_SUBSTRING, 0, false, false},
      {FL_IGNORENONSPACE, 2, false, false},
      {FL_LOOSE | FL_PREFIX | FL_IGNORECASE, 1, true, false},
  };
  for (const auto& c : levels) {
    const auto found = criteria(body("text", c.fuzzy));
    if (c.level < 0) {
      EXPECT_TRUE(found.empty()) << std::hex << c.fuzzy;
      continue;
    }
    // A wrong size ends the whole test here, so found[0] is not read from an empty list.
    ASSERT_EQ(found.size(), 1u) << std::hex << c.fuzzy;
    EXPECT_EQ(found[0], (ServerTextCriterion{0, c.level, c.ignoreCase, c.phrase, "text"})) << std::hex << c.fuzzy;
  }

  EXPECT_TRUE(criteria(body("")).empty());
  EXPECT_TRUE(criteria(b.content(FL_SUBSTRING, kBody, nullptr)).empty());
  EXPECT_TRUE(criteria(b.content(FL_SUBSTRING, kBody, b.str(0x1000001E, "x"))).empty());  // types differ
  // The types agree, but a binary value sets no text, and the check for an empty text drops it.
  EXPECT_TRUE(criteria(b.content(FL_SUBSTRING, 0x10000102, b.bin(0x10000102, "x"))).empty());
  // Type 0x101F is 0x001F with the multi-value bit 0x1000, which is masked off before the
  // comparison.
  EXPECT_EQ(criteria(b.content(FL_SUBSTRING, 0x1000101F, b.str(kBody, "x"))).size(), 1u);
  const auto narrow = criteria(b.content(FL_SUBSTRING, 0x1000001E, b.str(0x1000001E, "caf\xc3\xa9")));
  ASSERT_EQ(narrow.size(), 1u);
  EXPECT_EQ(narrow[0].text, "caf\xe9");  // the 8-bit bytes unchanged
  // A Unicode value is converted from UTF-16, so the ü comes back as the two bytes C3 BC.
  const auto wide = criteria(body("M\xc3\xbcller"));
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].text, "M\xc3\xbcller");

  // Attachment names: both name properties, inside an attachment sub-restriction only.
  const auto names = criteria(b.orOf({attachment("report"), attachment("photo", 0x3704001F)}));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], (ServerTextCriterion{1, 1, false, false, "report"}));
  EXPECT_EQ(names[1].text, "photo");
  EXPECT_TRUE(criteria(b.sub(kRecipients, b.content(FL_PREFIX, 0x3707001F, b.str(0x3707001F, "x")))).empty());
  EXPECT_TRUE(criteria(b.sub(kAttachments, b.content(FL_PREFIX, 0x3001001F, b.str(0x3001001F, "x")))).empty());
  // The name condition must be the direct child; an AND around this single condition already hides
  // it.
  EXPECT_TRUE(
      criteria(b.sub(kAttachments, b.andOf({b.content(FL_PREFIX, 0x3707001F, b.str(0x3707001F, "x"))}))).empty());
  // The body id is not one of the two name ids, and collect does not go below the sub-restriction
  // to find it as body text.
  EXPECT_TRUE(criteria(b.sub(kAttachments, body("x"))).empty());
  EXPECT_TRUE(criteria(nullptr).empty());
}

TEST_F(ServerSearchConditionsTest, NumbersFollowTheFirstOccurrence) {
  SRestriction* f = attachment("report");
  // A lambda, because a check below builds the tree twice: the second tree has new body nodes but
  // must give the same numbers.
  auto make = [&] {
    // In reading order B is 0, A 1, report 2, C 3 and D 4. The second B and the commented f repeat
    // earlier ones, and E stays out because it lies in a sub-restriction.
    return b.orOf({b.notOf(body("B")), b.andOf({body("A"), f}), body("B"), b.count(2, body("C")), b.comment(f),
                   b.annotation(body("D")), b.sub(kRecipients, body("E"))});
  };
  SRestriction* r = make();
  const ServerSearchConditions conditions(kFolder, r);
  const std::vector<std::string> texts = {"B", "A", "report", "C", "D"};
  ASSERT_EQ(conditions.getCriteria().size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(conditions.getCriteria()[i].text, texts[i]);
  // The same restriction, made again, gives the same numbers.
  EXPECT_EQ(ServerSearchConditions(kFolder, make()).getCriteria(), conditions.getCriteria());
  EXPECT_EQ(conditions.findAttachmentCriterion(f->res.resSub), 2);
  EXPECT_EQ(conditions.findAttachmentCriterion(attachment("report")->res.resSub), 2);
  EXPECT_EQ(conditions.findAttachmentCriterion(attachment("other")->res.resSub), -1);
  EXPECT_EQ(conditions.findBodyCriterion(body("D")->res.resContent), 4);
}

TEST_F(ServerSearchConditionsTest, RequestsOfAndOrNotAndDeeperNesting) {
  SRestriction* a = body("Hello");
  SRestriction* w = body("World");
  SRestriction* s = subject("x");
  SRestriction* t = subject("t");
  // Requests are expected in the order of the walk, and each text starts with its own condition:
  // and(a, w) gives one that starts with Hello and one that starts with World. With exist as the
  // only sibling there is no request, as that node has no query text.
  const struct {
    SRestriction* restriction;
    Requests expected;
  } cases[] = {
      {b.andOf({a, s}), {{0, "body:Hello subject:x"}}},
      {b.orOf({a, s}), {}},
      {b.notOf(b.andOf({a, s})), {}},
      {b.andOf({b.notOf(a), s}), {}},
      {b.andOf({b.notOf(b.notOf(a)), s}), {{0, "body:Hello subject:x"}}},
      {a, {}},
      {b.andOf({a, s, t}), {{0, "body:Hello subject:x subject:t"}}},
      {b.andOf({a, b.orOf({s, t})}), {{0, "body:Hello [subject:x subject:t]"}}},
      {b.andOf({b.andOf({a, s}), t}), {{0, "body:Hello subject:t subject:x"}}},
      {b.andOf({b.orOf({a, s}), t}), {{0, "body:Hello subject:t"}}},
      {b.andOf({a, w}), {{0, "body:Hello body:World"}, {1, "body:World body:Hello"}}},
      {b.orOf({b.andOf({a, s}), b.andOf({a, t}), b.andOf({a, s})}),
       {{0, "body:Hello subject:x"}, {0, "body:Hello subject:t"}}},
      {b.andOf({a, a}), {}},
      {b.andOf({a, b.exist(kSubject)}), {}},
      {b.andOf({a, b.notOf(s)}), {{0, "body:Hello -subject:x"}}},
      {b.andOf({a, b.prop(RELOP_GT, 0x0E080003, b.num(0x0E080003, 10))}), {{0, "body:Hello size>10"}}},
      {b.comment(b.andOf({a, s})), {{0, "body:Hello subject:x"}}},
      {b.andOf({attachment("report"), s}), {{0, "filename:report subject:x"}}},
      {b.andOf({body("exact, words", 0x20), s}), {{0, "body:\"exact words\" subject:x"}}},
      {b.andOf({body("a\x1F"
                     "b"),
                s}),
       {{0, "body:$a b$ subject:x"}}},
      {b.andOf({body(":-)"), s}), {{0, "body:$:-)$ subject:x"}}},
      {b.andOf({body("!!", 0x20), s}), {}},  // the phrase has no term
  };
  // On a failure the message shows the query text of the whole restriction.
  for (const auto& c : cases)
    EXPECT_EQ(requests(c.restriction), c.expected) << ServerSearchQueryBuilder(nullptr).buildQuery(c.restriction);
  // The subject alone makes no criterion, so the call returns at once although the tree it is
  // given holds a body condition.
  EXPECT_TRUE(ServerSearchConditions(kFolder, s).collectRequests(b.andOf({a, s}), nullptr).empty());  // no criteria
  EXPECT_TRUE(ServerSearchConditions(kFolder, a).collectRequests(nullptr, nullptr).empty());
}

TEST_F(ServerSearchConditionsTest, HasCriteriaUnderEachFlag) {
  SRestriction* a = body("Hello");
  SRestriction* w = body("World");
  SRestriction* s = subject("x");
  // The rows below are other trees checked against the criteria of this one, where Hello is 0,
  // World 1 and report 2.
  ServerSearchConditions conditions(kFolder, b.andOf({a, w, attachment("report")}));
  // These are the results once both flags allow an answer. The attachment row is false although
  // report has a number, because hasCriteria has no case for sub-restrictions.
  const struct {
    const SRestriction* restriction;
    bool expected;
  } cases[] = {
      {a, true},
      {s, false},
      {b.andOf({s, a}), true},
      {b.andOf({}), false},
      {b.orOf({a, w}), true},
      {b.orOf({a, s}), false},
      {b.orOf({}), false},
      {b.comment(a), true},
      {b.comment(nullptr), false},
      {b.notOf(a), false},
      {attachment("report"), false},
      {b.andOf({b.orOf({a, w}), s}), true},
      {nullptr, false},
  };
  auto check = [&](bool allowed) {
    for (const auto& c : cases) EXPECT_EQ(conditions.hasCriteria(c.restriction), allowed && c.expected);
  };
  check(false);  // the lists do not hold for all folders
  conditions.setListsForAllFolders(true);
  check(true);
  // The setters are called one after the other on the same object, so the flags add up; none of
  // the three may change a result.
  for (auto set : {&ServerSearchConditions::setListsExact, &ServerSearchConditions::setOwnAnswersMarked,
                   &ServerSearchConditions::setListsPerMailFolder}) {
    (conditions.*set)(true);
    check(true);
  }
  // The flag for all folders is still set here, so this one alone turns the results off.
  conditions.setServerAnswered(false);
  check(false);
  conditions.setServerAnswered(true);
  // The reverse case: the server has answered, but the lists no longer hold for all folders.
  conditions.setListsForAllFolders(false);
  check(false);
}

}  // namespace
