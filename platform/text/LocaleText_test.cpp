/*
 * Checks upper-casing and comparison on short literals. The expected orders are those of
 * collation, where accents and case weigh less than letters, so the process must run in a locale
 * that sorts U+00E9 between e and f. The last test also relies on the ANSI code page being 1252.
 */
#include "platform/text/LocaleText.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/lasterror.h"
#include "platform/text/CodePages.h"
#include "platform/winerror.h"

namespace {

TEST(LocaleText, UpperCasesInPlaceKeepingTheUnitCount) {
  std::u16string text = u"stra\u00DFe \u00E9t\u00E9 \u0434\u043E\u043C \U00010428!";
  EXPECT_EQ(CharUpperBuffW(text.data(), static_cast<DWORD>(text.size())), text.size());
  // ß has no single-character upper case and stays; the Deseret letter is a surrogate pair.
  EXPECT_EQ(text, u"STRA\u00DFE \u00C9T\u00C9 \u0414\u041E\u041C \U00010400!");
  std::u16string partial = u"abc";
  // The length decides, not the end of the string: c lies beyond the 2 units and stays lower case.
  EXPECT_EQ(CharUpperBuffW(partial.data(), 2), 2u);
  EXPECT_EQ(partial, u"ABc");
  EXPECT_EQ(CharUpperBuffW(nullptr, 3), 0u);
}

TEST(LocaleText, ComparesIgnoringCaseButNotAccents) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int sign;
  } cases[] = {
      {u"Content-Type", u"content-TYPE", 0},
      {u"\u00C9t\u00E9", u"\u00E9T\u00C9", 0},
      {u"abc", u"abd", -1},
      {u"e", u"\u00E9", -1},
      {u"\u00E9", u"f", -1},  // the locale's order, not the code points'
      {u"b", u"A", 1},
      {u"", u"a", -1},
      {nullptr, u"", -1},
      {u"", nullptr, 1},
      {nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    const int result = lstrcmpiW(c.a, c.b);
    // lstrcmpiW promises just a sign, so the result is reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << (c.a ? "a" : "null") << " vs " << (c.b ? "b" : "null");
  }
}

}  // namespace

namespace {

TEST(LocaleText, CompareStringAnswersTheThreeWayResultOrFailsWithTheLastError) {
  struct Case {
    DWORD flags;
    const char16_t* a;
    int countA;
    const char16_t* b;
    int countB;
    int result;
  } cases[] = {
      {NORM_IGNORECASE, u"abc", -1, u"ABC", -1, CSTR_EQUAL},
      {NORM_IGNORECASE, u"r\u00E9sum\u00E9", -1, u"resume", -1, CSTR_GREATER_THAN},
      {NORM_IGNORECASE, u"abcX", 3, u"ABC", -1, CSTR_EQUAL},
      {NORM_IGNORECASE, u"ab", -1, u"abc", -1, CSTR_LESS_THAN},
      {NORM_IGNORECASE, u"\u00E9", -1, u"f", -1, CSTR_LESS_THAN},
      {0, u"abc", -1, u"ABC", -1, CSTR_LESS_THAN},
      {0, u"abc", -1, u"abc", -1, CSTR_EQUAL},
  };
  // Ignoring case leaves accents in force: the accented word follows resume although the letters
  // agree. With flags 0 case breaks the tie and abc comes before ABC. The count of 3 hides the X
  // of abcX.
  for (const auto& c : cases) {
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, c.flags, c.a, c.countA, c.b, c.countB), c.result)
        << std::u16string(c.a).size() << " flags " << c.flags;
  }
  SetLastError(0);
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, nullptr, -1, u"a", -1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Both texts are valid here, so the unknown flag bit is what makes the call fail.
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0x10, u"a", -1, u"a", -1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST(LocaleText, CompareStringADecodesTheAnsiCodePageFirst) {
  // Another code page would give the bytes below other letters, so the test stops here instead of
  // failing in the comparisons.
  ASSERT_EQ(GetACP(), 1252u);
  // 0xC4 and 0xE4 are A and a with diaeresis in code page 1252.
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, "\xC4rger", -1, "\xE4RGER", -1), CSTR_EQUAL);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, "Arger", -1, "\xE4rger", -1), CSTR_LESS_THAN);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, "abcd", 2, "AB", -1), CSTR_EQUAL);
  SetLastError(0);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, "a", -1, nullptr, -1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
