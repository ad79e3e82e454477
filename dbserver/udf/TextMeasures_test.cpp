/*
 * Runs the text measures over short byte strings, written with hex escapes where exact UTF-8 bytes
 * matter. Well-formed text of one to four bytes per character stands beside ill-formed and cut
 * sequences, so both the accepting and the refusing paths are taken.
 */
#include "dbserver/udf/TextMeasures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CacheUdfText, Utf16Units) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  const Case cases[] = {
      {"", 0},
      {"hello", 5},
      {"h\xC3\xA9llo", 5},  // é: two bytes, one unit
      {"\xE2\x82\xAC", 1},  // €: three bytes, one unit
      {"a\xF0\x9F\x98\x80"
       "b",
       4},  // an emoji: four bytes, a surrogate pair
  };
  for (const Case& c : cases) EXPECT_EQ(cacheudf::utf16Units(c.text), c.units) << c.text;
}

TEST(CacheUdfText, Utf8Validity) {
  EXPECT_TRUE(cacheudf::isValidUtf8(""));
  EXPECT_TRUE(
      cacheudf::isValidUtf8("Gr\xC3\xB6\xC3\x9F"
                            "e \xF0\x9F\x98\x80"));
  // In order: a lone continuation byte, a lead byte with nothing after it, an overlong form, a
  // surrogate, a value above U+10FFFF and a sequence cut off at the end.
  const char* invalid[] = {"\x80", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\xE2\x82"};
  for (const char* text : invalid) EXPECT_FALSE(cacheudf::isValidUtf8(text)) << testing::PrintToString(text);
}

TEST(CacheUdfText, DecodesAndTrimsCutText) {
  const auto decoded = cacheudf::decodeUtf8("a\xC3\xA9\xF0\x9F\x98\x80");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (std::vector<UChar32>{'a', 0xE9, 0x1F600}));
  EXPECT_FALSE(cacheudf::decodeUtf8("a\xC3"));

  struct Case {
    std::string text;
    std::size_t kept;
  };
  // A cut sequence is dropped from its lead byte on, while a complete one stays. Five continuation
  // bytes have no lead byte within the four searched, so all five are kept.
  const Case cases[] = {
      {"", 0},          {"abc", 3},           {"ab\xC3", 2},        {"ab\xC3\xA9", 4},
      {"a\xE2\x82", 1}, {"a\xE2\x82\xAC", 4}, {"a\xF0\x9F\x98", 1}, {"\x80\x80\x80\x80\x80", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(cacheudf::withoutPartialTail(c.text), c.kept) << testing::PrintToString(c.text);
}

TEST(CacheUdfText, SubjectPrefix) {
  struct Case {
    std::string subject;
    std::string prefix;
  };
  // The empty results have different causes: a fourth letter, a digit, a missing colon, an empty
  // subject and an ill-formed byte among the letters.
  const Case cases[] = {
      {"RE: hello", "RE: "},
      {"Fwd:   x", "Fwd:   "},
      {": x", ": "},
      {"RE:", "RE:"},
      {"RE:x", "RE:"},
      {"\xC3\x84\xC3\x96\xC3\x9C: x", "\xC3\x84\xC3\x96\xC3\x9C: "},  // three non-ASCII letters
      {"AW:\xC2\xA0x", "AW:\xC2\xA0"},                                // no-break space is white space
      {"ABCD: x", ""},
      {"1: x", ""},
      {"RE", ""},
      {"RE hello", ""},
      {"", ""},
      {"R\xC3: x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cacheudf::subjectPrefix(c.subject), c.prefix) << c.subject;
}

}  // namespace
