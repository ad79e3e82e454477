#include "dbserver/db/TextRepairs.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/text/CodePages.h"

namespace {

TEST(TextRepairs, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::u16string text;
    std::u16string repaired;
  };
  const Case cases[] = {
      {u"", u""},
      {u"plain", u"plain"},
      {{0xD83D, 0xDE00}, {0xD83D, 0xDE00}},
      {{0xD800, 0xD800, 0xDC00, 0x41}, {0xFFFD, 0xD800, 0xDC00, 0x41}},
      {{0xDC00, 0xD800}, {0xFFFD, 0xFFFD}},
      {{0x41, 0xD800}, {0x41, 0xFFFD}},
      {{0xD800, 0x41, 0xDC00}, {0xFFFD, 0x41, 0xFFFD}},
      {{0xDBFF, 0xDFFF, 0xDFFF}, {0xDBFF, 0xDFFF, 0xFFFD}},
  };
  for (const Case& c : cases) {
    std::u16string text = c.text;
    repairUnpairedSurrogates(text);
    EXPECT_EQ(text, c.repaired);
  }
}

TEST(TextRepairs, AnsiTextBecomesUtf8) {
  ASSERT_EQ(GetACP(), 1252u);
  EXPECT_EQ(ansiToUtf8(""), "");
  EXPECT_EQ(ansiToUtf8(nullptr), "");
  EXPECT_EQ(ansiToUtf8Len("abc", 0), "");
  EXPECT_EQ(ansiToUtf8("abc"), "abc");
  // Ä, é, the euro sign (0x80) and a byte that code page 1252 maps to a control character.
  EXPECT_EQ(ansiToUtf8("\xC4pfel \xE9 \x80 \x81"), "\xC3\x84pfel \xC3\xA9 \xE2\x82\xAC \xC2\x81");
  // Only the given bytes are read, a zero among them included.
  EXPECT_EQ(ansiToUtf8Len("ab\0cd", 4), std::string("ab\0c", 4));
  EXPECT_THROW(ansiToUtf8Len("x", std::int64_t{1} << 31), std::overflow_error);
}

}  // namespace
