#include "comsupport/StrUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "comsupport/CharsetCodePages.h"
#include "platform/text/CodePages.h"

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

TEST(StrUtils, CompareNoCaseAsciiFoldsOnlyAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } narrow[] = {
      {"Content-Type", "content-TYPE", 0},
      {"abc", "abd", -1},
      {"ab", "abc", -1},
      {"\xC9", "\xE9", -1},  // É and é are different bytes
      {"\xE9", "a", -1},     // bytes compare signed: 80-FF before ASCII
      {nullptr, "x", 0},
      {"x", nullptr, 0},
  };
  for (const auto& c : narrow) {
    EXPECT_EQ(sign(strUtils::compareNoCaseAscii(c.a, c.b)), c.sign)
        << (c.a ? c.a : "null") << "|" << (c.b ? c.b : "null");
  }
  struct WideCase {
    const wchar_t* a;
    const wchar_t* b;
    int sign;
  } wide[] = {
      {L"Content-Type", L"content-TYPE", 0},
      {L"abc", L"abd", -1},
      {L"\u00C9", L"\u00E9", -1},
      {L"\u00E9", L"a", 1},  // unsigned: beyond ASCII after it
      {L"\U0001F600", L"\uFFFF", 1},
      {nullptr, L"x", 0},
  };
  for (const auto& c : wide) EXPECT_EQ(sign(strUtils::compareNoCaseAscii(c.a, c.b)), c.sign);

  char text[] = "ABC-xyz-\xC9Q";
  EXPECT_EQ(strUtils::toLowerAscii(text, 9), 9u);
  EXPECT_STREQ(text, "abc-xyz-\xC9Q");  // the last byte is beyond the length
}

TEST(StrUtils, LocaleAwareCaseAndOrder) {
  std::wstring text = L"stra\u00DFe \u00E9t\u00E9 \U00010428";
  EXPECT_EQ(strUtils::toUpper(text.data(), static_cast<DWORD>(text.size())), text.size());
  EXPECT_EQ(text, L"STRA\u00DFE \u00C9T\u00C9 \U00010400");
  EXPECT_EQ(strUtils::compareNoCase(L"\u00C9T\u00C9", L"\u00E9t\u00E9"), 0);
  EXPECT_LT(strUtils::compareNoCase(L"e", L"\u00E9"), 0);
  EXPECT_LT(strUtils::compareNoCase(L"\u00E9", L"F"), 0);
  EXPECT_LT(strUtils::compareNoCase(nullptr, L""), 0);
}

TEST(StrUtils, Numbers) {
  struct Case {
    const char* text;
    std::int64_t signedValue;
    std::uint64_t unsignedValue;
  } cases[] = {
      {"  -42abc", -42, static_cast<std::uint64_t>(-42)},
      {"+7", 7, 7},
      {"abc", 0, 0},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551615", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strUtils::toInt64(c.text), c.signedValue) << c.text;
    EXPECT_EQ(strUtils::toUInt64(c.text), c.unsignedValue) << c.text;
  }
  EXPECT_EQ(strUtils::toString(std::int32_t{-5}), "-5");
  EXPECT_EQ(strUtils::toString(std::uint32_t{4294967295u}), "4294967295");
  EXPECT_EQ(strUtils::toString(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(strUtils::toString(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(strUtils::toWString(std::int64_t{-12}), L"-12");
}

TEST(StrUtils, RoundTripsAnsiUtf8Utf16AndWide) {
  const std::wstring wide = L"caf\u00E9 \u20AC \u00FF";
  const std::string ansi = strUtils::toNarrow(wide);
  EXPECT_EQ(ansi, "caf\xE9 \x80 \xFF");
  EXPECT_EQ(strUtils::toWide(ansi), wide);
  const std::wstring nonBmp = L"\u00E9 \u4E2D \U0001F600";
  const std::string utf8 = strUtils::toUtf8(nonBmp);
  EXPECT_EQ(utf8, "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80");
  EXPECT_EQ(utf8ToWide(utf8.c_str()), nonBmp);
  EXPECT_EQ(strUtils::utf8ToWide(utf8.data(), utf8.size()), nonBmp);
  // UTF-16 as it leaves the program, and back through a code page that holds every character.
  const std::optional<std::string> gb18030 = utf16ToCodePage(54936, u"\u00E9 \u4E2D \U0001F600");
  ASSERT_TRUE(gb18030);
  EXPECT_EQ(strUtils::toWide(gb18030->c_str(), 54936, strUtils::kToTerminator), nonBmp);
  // Characters the ANSI code page lacks become "?": one for each, a surrogate pair included.
  EXPECT_EQ(strUtils::toNarrow(nonBmp), "\xE9 ? ?");
}

// A charset name of a message leads to code page 949, whose converter steps over some
// undefined pairs itself: one replacement for the pair, nothing read past the text, and
// the byte after it kept.
TEST(StrUtils, KoreanUndefinedPairsGiveOneReplacement) {
  for (const char* charset : {"euc-kr", "ks_c_5601-1987"}) {
    const UINT codePage = getCodePageFromCharset(charset);
    ASSERT_EQ(codePage, 949u);
    EXPECT_EQ(strUtils::toWide("\xA2\xE8", codePage, 2), L"\uFFFD");
    EXPECT_EQ(strUtils::toWide("\xA2\xE8"
                               "A",
                               codePage, 3),
              L"\uFFFDA");
  }
}

TEST(StrUtils, SurrogatesStoredAsCharactersConvertAsTheirUnits) {
  const std::wstring pair = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
  EXPECT_EQ(strUtils::toUtf8(pair), "\xF0\x9F\x98\x80");
  const std::wstring lone = {static_cast<wchar_t>(0xD800), L'a'};
  EXPECT_EQ(strUtils::toUtf8(lone),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(strUtils::toNarrow(lone), "?a");
}

TEST(StrUtils, ZerosLengthsAndFailures) {
  const std::string embedded("a\0b", 3);
  EXPECT_EQ(strUtils::toWide(embedded), L"a");
  EXPECT_EQ(strUtils::toNarrow(std::wstring(L"a\0b", 3)), embedded);
  EXPECT_EQ(strUtils::toWide("abc", 1252, 2), L"ab");
  EXPECT_EQ(strUtils::toWide("abc", 1252, 0), L"");
  EXPECT_EQ(strUtils::utf8ToWide("", strUtils::kToTerminator), L"");
  EXPECT_EQ(strUtils::toUtf8(L"x", 0), "");
  EXPECT_EQ(strUtils::toUtf8(static_cast<const wchar_t*>(nullptr)), "");
  EXPECT_EQ(utf8ToWide(nullptr), L"");
  // A code page the system lacks: no decoding, or the bytes read as UTF-8.
  EXPECT_EQ(strUtils::toWide("caf\xC3\xA9", 10001, strUtils::kToTerminator), L"");
  EXPECT_EQ(strUtils::toWideOrUtf8("caf\xC3\xA9", 10001, strUtils::kToTerminator), L"caf\u00E9");
  EXPECT_EQ(strUtils::toWideOrUtf8("caf\xE9", 1252, strUtils::kToTerminator), L"caf\u00E9");
  // Lengths of 2^31 and more raise before anything is read.
  const std::size_t tooLong = std::size_t{1} << 31;
  EXPECT_THROW(strUtils::toWide("a", 1252, tooLong), std::overflow_error);
  EXPECT_THROW(strUtils::toUtf8(L"a", tooLong), std::overflow_error);
}

}  // namespace
