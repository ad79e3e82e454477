#include "dbserver/udf/MatchPattern.h"

#include "dbserver/udf/SearchBudget.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <string>

namespace {

std::string encode(const std::string& expression, bool ignoreCase) {
  return (boost::format("%x,%x:") % expression.size() % (ignoreCase ? 1 : 0)).str() + expression;
}

const char* const kRedCarWords = R"((\A|[^[:alnum:]])\Qred\E[^[:alnum:]]+\Qcar\E)";
const char* const kRedCarPhrase = R"((\A|[^[:alnum:]])\Qred\E[^[:alnum:]]+\Qcar\E([^[:alnum:]]|\z))";

TEST(CacheUdfMatch, DecodesHeader) {
  const auto pattern = cacheudf::decodeMatchPattern("1a,1:abcdefghijklmnopqrstuvwxyz");
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->expression, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_TRUE(pattern->ignoreCase);
  ASSERT_TRUE(cacheudf::decodeMatchPattern("1A,0:abcdefghijklmnopqrstuvwxyz"));
  ASSERT_TRUE(cacheudf::decodeMatchPattern("0,0:"));

  const char* malformed[] = {
      "",        "abc",      ":abc",     "3,1abc",    "3:1,abc",  ",1:abc",  "3,:abc",       "3,2:abc", "2,1:abc",
      "4,1:abc", "-3,1:abc", "+3,1:abc", "0x3,1:abc", "3 ,1:abc", "g,1:abc", "123456789,1:", "3,1:ab",
  };
  for (const char* text : malformed) EXPECT_FALSE(cacheudf::decodeMatchPattern(text)) << text;
}

TEST(CacheUdfMatch, MatchesTable) {
  struct Case {
    std::string text;
    std::string encoded;
    bool matches;
  };
  const Case cases[] = {
      {"my red car", encode(kRedCarWords, true), true},
      {"my RED   Car!", encode(kRedCarWords, true), true},
      {"my RED car", encode(kRedCarWords, false), false},
      {"my red carpet", encode(kRedCarWords, true), true},
      {"my red carpet", encode(kRedCarPhrase, true), false},
      {"red car", encode(kRedCarPhrase, true), true},
      {"bored car", encode(kRedCarWords, true), false},
      {"red-car", encode(kRedCarWords, true), true},
      // The classes and case folding are those of Unicode.
      {"\xC3\xA9t\xC3\xA9 red car", encode(kRedCarWords, true), true},
      {"\xC3\xA9red car", encode(kRedCarWords, true), false},
      {"Gr\xC3\x96\xC3\x9F"
       "e",
       encode(R"(\Qgröße\E)", true), true},
      {"Gr\xC3\x96\xC3\x9F"
       "e",
       encode(R"(\Qgröße\E)", false), false},
      // Quoting keeps regular-expression characters literal.
      {"a+b (c)", encode(R"(\Qa+b (c)\E)", false), true},
      {"aab c", encode(R"(\Qa+b\E)", false), false},
      {"anything", encode("", false), true},
      {"", encode("", false), true},
      {"", encode(R"(\Qx\E)", false), false},
      // Ill-formed patterns and text never match.
      {"abc", encode("(", false), false},
      {"abc", encode("[[:nosuchclass:]]", false), false},
      {"abc", encode("a{2,1}", false), false},
      {"abc", "3,1:ab", false},
      {"abc", "abc", false},
      {"abc", encode("\xC3", false), false},
      // A set cut short after a backslash (the parser once read past its end).
      {"a\\", encode("[\\", false), false},
      {"a\\", encode("[a\\", true), false},
      {"ab\xC3", encode("ab", false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " ~ " + c.encoded);
    EXPECT_EQ(cacheudf::textMatches(c.text, c.encoded), c.matches);
  }
}

// Expressions whose backtracking grows with a power of the text's length, or
// exponentially, on texts that almost match; each with a short text it matches.
struct Hostile {
  const char* expression;
  const char* matching;
  bool onLongText;  // also tried on the 8 MB text
};
const Hostile kHostile[] = {
    {"(a+)+(a+)+c", "aac", false},
    {R"((a*)*\1\1\1c)", "aac", false},
    {"(a|aa)*(a|aa)*c", "aac", true},
    {"(?:a|a)(?:a|a)(?:a|a)(?:a|a)(?:a|a)(?:a|a)(?:a|a)(?:a|a)(?:a|a)(?:a|a)(?:a|a)(?:a|a)(?:a|a)*c", "aaaaaaaaaaaaac",
     true},
    {"(.*){12}c", "abc", true},
    {R"(\A(?:.*a){12}c)", "aaaaaaaaaaaac", false},
};

TEST(CacheUdfMatch, HostilePatternsGiveUpWithinTheirBudget) {
  const std::string shortText = std::string(900, 'a') + "b";
  const std::string blob(8 * 1024 * 1024, 'a');
  for (const Hostile& hostile : kHostile) {
    for (const std::string* text : {&shortText, &blob}) {
      if (text == &blob && !hostile.onLongText) continue;
      SCOPED_TRACE(std::string(hostile.expression) + " on " + std::to_string(text->size()) + " bytes");
      const std::uint64_t budget = cacheudf::searchStepBudget(text->size());
      const auto outcome = cacheudf::matchText(*text, encode(hostile.expression, false), budget);
      EXPECT_EQ(outcome.result, cacheudf::MatchResult::GaveUp);
      // Given up when the budget ran out, or earlier at the matcher's own bounds.
      EXPECT_LE(outcome.steps, budget + 1);
      // Giving up on one row leaves the pattern as good as before: a row that
      // matches it still answers true.
      EXPECT_TRUE(cacheudf::textMatches(hostile.matching, encode(hostile.expression, false)));
    }
  }
}

TEST(CacheUdfMatch, BudgetGrowsWithTheTextNotThePattern) {
  EXPECT_EQ(cacheudf::searchStepBudget(0), cacheudf::kBaseSearchSteps);
  EXPECT_EQ(cacheudf::searchStepBudget(1000), cacheudf::kBaseSearchSteps + 1000 * cacheudf::kSearchStepsPerByte);
  EXPECT_EQ(cacheudf::searchStepBudget(std::size_t{1} << 40), cacheudf::kMaxSearchSteps);
  // A long pattern gets no more steps than a short one on the same text.
  std::string longExpression;
  for (int i = 0; i < 150; ++i) longExpression += "(a|a)";
  longExpression += "c";
  const std::string text(64, 'a');
  const auto outcome = cacheudf::matchText(text, encode(longExpression, false), cacheudf::searchStepBudget(64));
  EXPECT_EQ(outcome.result, cacheudf::MatchResult::GaveUp);
  EXPECT_EQ(outcome.steps, cacheudf::searchStepBudget(64) + 1);
}

TEST(CacheUdfMatch, LongTextSearchedToItsEnd) {
  std::string text;
  while (text.size() < 4 * 1024 * 1024) text += "lorem ipsum dolor sit amet ";
  text += "red car.";
  const std::string pattern = encode(kRedCarPhrase, true);
  const auto outcome = cacheudf::matchText(text, pattern, cacheudf::searchStepBudget(text.size()));
  EXPECT_EQ(outcome.result, cacheudf::MatchResult::Match);
}

}  // namespace
