#include "dbserver/udf/MatchPattern.h"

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
      {"ab\xC3", encode("ab", false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " ~ " + c.encoded);
    EXPECT_EQ(cacheudf::textMatches(c.text, c.encoded), c.matches);
  }
}

TEST(CacheUdfMatch, HostilePatternsGiveUpAndStayFailed) {
  const std::string text = std::string(900, 'a') + "b";
  const std::string hostile[] = {encode("(a+)+(a+)+c", false), encode(R"((a*)*\1\1\1c)", false),
                                 encode("(a|aa)*(a|aa)*c", false)};
  for (const std::string& pattern : hostile) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(cacheudf::textMatches(text, pattern));
    // Remembered as failed: later rows are refused without a new search, even
    // one that the expression would match.
    EXPECT_FALSE(cacheudf::textMatches("aac", pattern));
  }
  // Another pattern afterwards is compiled and searched afresh, and so is the
  // failed one once another came between.
  EXPECT_TRUE(cacheudf::textMatches("xyz", encode("y", false)));
  EXPECT_TRUE(cacheudf::textMatches("aac", hostile[0]));
}

TEST(CacheUdfMatch, LongTextSearchedToItsEnd) {
  std::string text;
  while (text.size() < 4 * 1024 * 1024) text += "lorem ipsum dolor sit amet ";
  text += "red car.";
  EXPECT_TRUE(cacheudf::textMatches(text, encode(kRedCarPhrase, true)));
}

}  // namespace
