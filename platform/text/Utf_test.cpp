#include "platform/text/Utf.h"

#include <gtest/gtest.h>

namespace {

using utf::Surrogates;

TEST(Utf, RoundTripsAcrossAllThreeForms) {
  const std::wstring wide = L"plain \u00e9\u20ac \u4e2d\u6587 \U0001F600 end";
  const std::u16string utf16 = utf::wideToUtf16(wide);
  EXPECT_EQ(utf16.size(), wide.size() + 1);  // one surrogate pair
  const std::string utf8 = utf::utf16ToUtf8(utf16);
  EXPECT_EQ(utf8, "plain \xC3\xA9\xE2\x82\xAC \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 end");
  EXPECT_EQ(utf::utf8ToUtf16(utf8), utf16);
  EXPECT_EQ(utf::utf16ToWide(utf16), wide);
  EXPECT_EQ(utf::utf8ToWide(utf8), wide);
  EXPECT_EQ(utf::wideToUtf8(wide), utf8);
  EXPECT_TRUE(utf::isValidUtf8(utf8));
}

TEST(Utf, IllFormedUtf8BecomesReplacementNeverDropped) {
  struct Case {
    std::string input;
    std::u16string expected;
  } cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"a\xC3", u"a\uFFFD"},          // truncated at the end
      {"\xC0\xAF", u"\uFFFD\uFFFD"},  // overlong lead byte, then a stray continuation
      // One replacement per maximal ill-formed subpart: a lead byte whose second byte is
      // out of its range stands alone, and so does each continuation byte after it.
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong four-byte form
      {"\xE2\x82x", u"\uFFFDx"},                          // a valid start cut by an ASCII byte
      {"\xF0\x9F\x98", u"\uFFFD"},                        // a valid start cut by the end
      {"\xF1\x80\x80\xE1\x80\xC2", u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf::utf8ToUtf16(c.input), c.expected) << c.input;
    EXPECT_FALSE(utf::isValidUtf8(c.input)) << c.input;
  }
  EXPECT_TRUE(utf::isValidUtf8("\xEF\xBF\xBD"));
}

TEST(Utf, UnpairedSurrogatesReplacedOrKept) {
  const std::u16string lone = u"x\xD800y\xDC00";
  EXPECT_EQ(utf::utf16ToUtf8(lone), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  const std::string kept = utf::utf16ToUtf8(lone, Surrogates::Keep);
  EXPECT_EQ(kept, "x\xED\xA0\x80y\xED\xB0\x80");
  EXPECT_EQ(utf::utf8ToUtf16(kept, Surrogates::Keep), lone);
  const std::wstring wide = utf::utf16ToWide(lone, Surrogates::Keep);
  EXPECT_EQ(wide[1], static_cast<wchar_t>(0xD800));
  EXPECT_EQ(utf::wideToUtf16(wide, Surrogates::Keep), lone);
  EXPECT_EQ(utf::wideToUtf16(wide), u"x\uFFFDy\uFFFD");
  // A kept high surrogate followed by a low one forms a pair again.
  EXPECT_EQ(utf::utf16ToWide(std::u16string(u"\xD83D\xDE00")), L"\U0001F600");
}

TEST(Utf, NullAndOutOfRange) {
  EXPECT_EQ(utf::utf16ToWide(static_cast<const char16_t*>(nullptr)), L"");
  EXPECT_EQ(utf::wideToUtf16(std::wstring(1, static_cast<wchar_t>(0x110000))), u"\uFFFD");
}

}  // namespace
