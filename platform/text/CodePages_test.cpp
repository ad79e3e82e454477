/*
 * Checks conversion between code page bytes and UTF-16 against fixed pairs, and the charset names
 * against what iconv opens. Two helpers run the usual two-step call, size first and then
 * conversion; error cases call the functions directly and read the last error straight afterwards.
 * The tests share one piece of process state, the ANSI code page, which is 1252 when a test starts
 * and is put back by the test that changes it.
 */
#include "platform/text/CodePages.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/lasterror.h"
#include "platform/text/CodePageNames.h"
#include "platform/text/Iconv.h"
#include "platform/winerror.h"

namespace {

// The first call, with no buffer, returns the number of units needed; the second must write
// exactly that many. A refused conversion gives 0 and so an empty string, which then shows up as a
// mismatch with the expected text.
std::u16string decodeWhole(UINT codePage, const std::string& bytes, DWORD flags = 0) {
  const int size = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string result(static_cast<std::size_t>(size), u'\0');
  if (size > 0) {
    EXPECT_EQ(MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), result.data(), size),
              size);
  }
  return result;
}

// Same two steps as decodeWhole. defaultChar and usedDefault go to both calls, so the measured
// size must already count the substitutes, and the flag the caller sees is the one left by the
// last call.
std::string encodeWhole(UINT codePage, const std::u16string& text, LPCSTR defaultChar = nullptr,
                        BOOL* usedDefault = nullptr) {
  const int size = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, defaultChar,
                                       usedDefault);
  std::string result(static_cast<std::size_t>(size), '\0');
  if (size > 0) {
    EXPECT_EQ(WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                                  defaultChar, usedDefault),
              size);
  }
  return result;
}

TEST(CodePages, RoundTripsNonAsciiAndNonBmpText) {
  struct Case {
    UINT codePage;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {1252, "caf\xE9 \x80 \x81\x8D\x8F\x90\x9D", u"caf\u00E9 \u20AC \u0081\u008D\u008F\u0090\u009D"},
      {CP_UTF8, "\xC3\xA9\xF0\x9F\x98\x80", u"\u00E9\U0001F600"},
      {932, "\x93\xFA\x96\x7B", u"\u65E5\u672C"},
      {936, "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587"},
      {54936, "\x94\x39\xFC\x36\xD6\xD0", u"\U0001F600\u4E2D"},
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", u"\u041F\u0440\u0438\u0432\u0435\u0442"},
      {28605, "\xA4", u"\u20AC"},
      {37, "\xC1\x6F", u"A?"},
      {50220, "\x1B$BF|K\\\x1B(B", u"\u65E5\u672C"},  // the encoder returns to ASCII at the end
      {CP_UTF7, "+AOnYPd4A-", u"\u00E9\U0001F600"},
      // Single bytes of Windows' 932 that glibc lacks.
      {932, "\x80\xA0\xFD\xFE\xFF", u"\u0080\uF8F0\uF8F1\uF8F2\uF8F3"},
  };
  // Both directions are checked, so a case belongs here when its bytes are exactly what the
  // encoder writes, such as the closing '-' of the UTF-7 text.
  for (const auto& c : cases) {
    EXPECT_EQ(decodeWhole(c.codePage, c.bytes), c.text) << c.codePage;
    EXPECT_EQ(encodeWhole(c.codePage, c.text), c.bytes) << c.codePage;
  }
}

// In 50220 the substitute is written in ASCII: U+65E5 gives ESC $ B and F|, then ESC ( B shifts
// back before the ? for U+00E9.
TEST(CodePages, MissingCharactersBecomeTheDefaultCharacter) {
  struct Case {
    UINT codePage;
    std::u16string text;
    LPCSTR defaultChar;
    std::string expected;
  } cases[] = {
      {1252, u"a\u4E2D\U0001F600b", nullptr, "a??b"},  // a pair is one character
      {1252, u"a\u4E2D\U0001F600b", "*", "a**b"},
      {1252, u"x\xD800y\xDC00", nullptr, "x?y?"},  // unpaired surrogates
      {37, u"\u4E2D", nullptr, "\x6F"},            // EBCDIC's own "?"
      {50220, u"\u65E5\u00E9", nullptr, "\x1B$BF|\x1B(B?"},
      // Look-alikes are no stand-ins: the yen sign is no backslash.
      {932, u"C:\u00A5a\u203E\u2014\u00A2\u00A3\u00AC\u2016\u2212\u301C", nullptr, "C:?a????????"},
      {932, u"\u00A5", "*", "*"},
      {51932, u"\u00A5\u203E", nullptr, "??"},
      {51949, u"\u20A9", nullptr, "?"},
  };
  for (const auto& c : cases) {
    // Starts as FALSE so that TRUE can come only from the call; the plain text below starts from
    // TRUE for the opposite reason.
    BOOL usedDefault = FALSE;
    EXPECT_EQ(encodeWhole(c.codePage, c.text, c.defaultChar, &usedDefault), c.expected) << c.codePage;
    EXPECT_TRUE(usedDefault);
  }
  BOOL usedDefault = TRUE;
  EXPECT_EQ(encodeWhole(1252, u"plain", nullptr, &usedDefault), "plain");
  EXPECT_FALSE(usedDefault);
}

// Each input is decoded twice, first leniently and then with MB_ERR_INVALID_CHARS, where the same
// bytes must fail as a whole. E0 in UTF-8 must be followed by A0 to BF, so in E0 80 80 no two
// bytes belong together and three replacements come out.
TEST(CodePages, UndefinedBytesBecomeReplacementOrFailWhenStrict) {
  struct Case {
    UINT codePage;
    std::string bytes;
    std::u16string lenient;
  } cases[] = {
      {932, "a\x81", u"a\uFFFD"},  // lead byte cut off by the end
      {1253,
       "\xAA"
       "b",
       u"\uFFFDb"},
      {20127, "\xE9", u"\uFFFD"},
      {CP_UTF8, "a\xFF", u"a\uFFFD"},
      {CP_UTF8, "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},  // one per maximal ill-formed subpart
      // glibc's 949 steps over the undefined pair A2 E8 before it reports it: one
      // replacement, and the byte after it is decoded, not skipped.
      {949, "\xA2\xE8", u"\uFFFD"},
      {949,
       "\xA2\xE8"
       "A",
       u"\uFFFDA"},
      {949, "A\xA2\xE8\xA2\xE8\xB0\xA1\xA2\xE8\xA2 \xA2\xE8\xFF", u"A\uFFFD\uFFFD\uAC00\uFFFD\uFFFD \uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeWhole(c.codePage, c.bytes), c.lenient) << c.codePage;
    // Eight units are enough although the longest lenient result has nine: at most one good
    // character precedes the first bad sequence in these cases, so the strict call fails before
    // the buffer can fill.
    char16_t buffer[8];
    EXPECT_EQ(MultiByteToWideChar(c.codePage, MB_ERR_INVALID_CHARS, c.bytes.data(), static_cast<int>(c.bytes.size()),
                                  buffer, 8),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION) << c.codePage;
  }
}

TEST(CodePages, Utf8ReplacesUnpairedSurrogatesUnlessStrict) {
  EXPECT_EQ(encodeWhole(CP_UTF8,
                        u"a\xD800"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // The count passed below is 2, so the literal's terminator stays out and the unpaired DC00 is
  // the last unit.
  const char16_t lone[] = u"a\xDC00";
  char buffer[16];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, buffer, 16, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  const char16_t pair[] = u"\U0001F600";
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pair, 2, buffer, 16, nullptr, nullptr), 4);
}

TEST(CodePages, BufferConventions) {
  char16_t wide[8] = {};
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "ab", -1, wide, 8), 3);  // the terminator is converted and counted
  EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"ab\0", 3));
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, wide, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  char narrow[8] = {};
  // U+00E9 takes two bytes in UTF-8 and the terminator one, hence 3; with room for 2 the last call
  // fails rather than dropping the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, nullptr, 0, nullptr, nullptr), 3);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, narrow, 8, nullptr, nullptr), 3);
  EXPECT_STREQ(narrow, "\xC3\xA9");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, narrow, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(CodePages, RefusesBadArguments) {
  char16_t wide[4];
  char narrow[4];
  BOOL used = FALSE;
  struct Case {
    const char* what;
    std::function<int()> call;
    DWORD error;
  } cases[] = {
      {"null input", [&] { return MultiByteToWideChar(1252, 0, nullptr, 1, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"zero length", [&] { return MultiByteToWideChar(1252, 0, "a", 0, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"negative length", [&] { return MultiByteToWideChar(1252, 0, "a", -2, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"null output", [&] { return MultiByteToWideChar(1252, 0, "a", 1, nullptr, 4); }, ERROR_INVALID_PARAMETER},
      {"UTF-16 code page", [&] { return MultiByteToWideChar(1200, 0, "a\0", 2, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"unknown code page", [&] { return MultiByteToWideChar(12345, 0, "a", 1, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"unknown flag", [&] { return MultiByteToWideChar(1252, 0x1000, "a", 1, wide, 4); }, ERROR_INVALID_FLAGS},
      {"UTF-8 default char", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 4, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {"UTF-8 used flag", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 4, nullptr, &used); },
       ERROR_INVALID_PARAMETER},
      {"strict outside UTF-8",
       [&] { return WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, u"a", 1, narrow, 4, nullptr, nullptr); },
       ERROR_INVALID_FLAGS},
      {"negative capacity", [&] { return WideCharToMultiByte(1252, 0, u"a", 1, narrow, -1, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Cleared before the call so that an error left by the previous case cannot pass for this one.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

TEST(CodePages, AnsiCodePageIsASetting) {
  // The setting belongs to the whole process, so the destructor puts 1252 back even when the
  // ASSERT below leaves the test early; other tests count on it.
  struct Restore {
    ~Restore() { setAnsiCodePage(1252); }
  } restore;
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(*codePageToUtf16(CP_ACP, "\xE9"), u"\u00E9");
  ASSERT_TRUE(setAnsiCodePage(932));
  EXPECT_EQ(GetACP(), 932u);
  EXPECT_EQ(*codePageToUtf16(CP_ACP, "\x93\xFA"), u"\u65E5");
  EXPECT_EQ(*utf16ToCodePage(CP_ACP, u"\u65E5\u00E9"), "\x93\xFA?");
  // A refused value returns false and must leave 932 in force, which the last line checks. 1200
  // and 1201 are the two byte orders of UTF-16.
  for (UINT refused : {0u, 1200u, 1201u, CP_UTF7, 12345u}) EXPECT_FALSE(setAnsiCodePage(refused)) << refused;
  EXPECT_EQ(GetACP(), 932u);
}

TEST(CodePages, StringFormsReportFailure) {
  EXPECT_FALSE(codePageToUtf16(1200, "a"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(codePageToUtf16(932, "\x81", MB_ERR_INVALID_CHARS));
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  // An empty string is a success with an empty result, unlike a zero length passed to
  // MultiByteToWideChar, which is refused.
  EXPECT_EQ(*codePageToUtf16(1252, ""), u"");
  EXPECT_EQ(*utf16ToCodePage(1252, u""), "");
}

TEST(CodePageNames, EveryListedCodePageOpensInGlibc) {
  int listed = 0;
  // Walks the 16-bit code page numbers and skips those without a name. The count at the end guards
  // against a table so short that the loop would pass while checking next to nothing.
  for (UINT codePage = 1; codePage < 65536; ++codePage) {
    const char* name = codePageIconvName(codePage);
    if (name == nullptr) continue;
    ++listed;
    EXPECT_TRUE(IconvConverter("UTF-16LE", name).valid()) << codePage << " " << name;
    EXPECT_TRUE(IsValidCodePage(codePage));
  }
  EXPECT_GT(listed, 90);
  // 65001 has no iconv name and yet is a valid code page, so a null name alone does not mean that
  // a code page is unsupported.
  EXPECT_EQ(codePageIconvName(65001), nullptr);
  EXPECT_EQ(codePageIconvName(1200), nullptr);
  EXPECT_TRUE(IsValidCodePage(CP_UTF8));
  EXPECT_FALSE(IsValidCodePage(CP_ACP));
}

TEST(CodePageNames, AliasesGiveGlibcSpellings) {
  for (const char* name : {"UCS-2-INTERNAL", "ucs-2-internal", "CP65001", "MACROMAN", "MACCENTRALEUROPE", "MACICELAND",
                           "MACUKRAINE", "ISO-2022-JP-1"}) {
    EXPECT_TRUE(IconvConverter("UTF-8", name).valid()) << name;
  }
  // An alias is replaced, a name that is already glibc's comes back unchanged, and null stays
  // null.
  EXPECT_STREQ(glibcCharsetName("UCS-2-INTERNAL"), "UTF-16LE");
  EXPECT_STREQ(glibcCharsetName("CP932"), "CP932");
  EXPECT_EQ(glibcCharsetName(nullptr), nullptr);
  EXPECT_FALSE(IconvConverter("UTF-8", "MACTHAI").valid());
  EXPECT_FALSE(IconvConverter("UTF-8", nullptr).valid());
}

}  // namespace
