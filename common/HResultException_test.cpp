/*
 * Checks the text that raising an HRESULT produces: class name, shortened source path, line,
 * function, code, symbolic name and extra text. The message tests go through messageOf, which
 * raises, catches and returns the text; the others build exceptions or call the helpers directly.
 * The last test covers the byte-wise conversions between narrow and wide text.
 */
#include "common/HResultException.h"

#include <gtest/gtest.h>

#include "common/ErrorLocation.h"
#include "common/TextHelpers.h"
#include "platform/hresults.h"

namespace {

// Returns a copy of the message, because the caught exception is gone once the handler ends; the
// fallback text shows up in a failed comparison if nothing was thrown.
std::wstring messageOf(HRESULT hr, const char* file, int line, const char* function, const wchar_t* text) {
  try {
    raiseHResult(hr, file, line, function, text);
  } catch (const HResultException& e) {
    return e.message();
  }
  return L"not raised";
}

TEST(HResultException, MessageHasTwoLinesWithShortPathAndName) {
  EXPECT_EQ(messageOf(E_INVALIDARG, "a\\b\\c\\d", 164, "Guid::operator =", nullptr),
            L"Exception of class HResultException: c\\d(164), Guid::operator =:\n0x80070057 E_INVALIDARG");
  EXPECT_EQ(messageOf(E_INVALIDARG, "a/b/c/d", 164, "Guid::operator =", L"bad text"),
            L"Exception of class HResultException: c/d(164), Guid::operator =:\n0x80070057 E_INVALIDARG: bad text");
}

// A null file and a null function get placeholders, while empty text and a code without a name add
// nothing after the hexadecimal value.
TEST(HResultException, MissingPartsAndUnnamedCodes) {
  EXPECT_EQ(messageOf(0x12345678, nullptr, 1, nullptr, L""),
            L"Exception of class HResultException: <unknown file>(1), <no function>:\n0x12345678");
}

// The last two path components stay, with either kind of slash as separator, so "mixed/dir\file"
// gives "dir\file"; shorter paths come back unchanged.
TEST(HResultException, ShortSourcePath) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"..\\..\\x\\y\\z", "y\\z"},
      {"/work/main/common/Guid.cpp", "common/Guid.cpp"},
      {"dir\\file", "dir\\file"},
      {"\\dir\\file", "\\dir\\file"},
      {"file", "file"},
      {"mixed/dir\\file", "dir\\file"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortSourcePath(c.path), c.expected) << c.path;
  EXPECT_EQ(shortSourcePath(nullptr), "");
}

TEST(HResultException, SeverityVariantKeepsMessageAndSeverity) {
  try {
    SeverityErrorLocation{"dir/f.cpp", 10, "A::b", 1}.raise(E_FAIL, L"x");
  } catch (const SeverityHResultException& e) {
    EXPECT_EQ(e.severity(), 1);
    EXPECT_EQ(e.getHResult(), E_FAIL);
    // The plain exception gets the same arguments, so the severity variant must not alter the
    // text.
    const HResultException plain(E_FAIL, "dir/f.cpp", 10, "A::b", L"x");
    EXPECT_EQ(std::wstring(e.message()), plain.message());
    const SeverityHResultException copy(e);
    EXPECT_EQ(copy.severity(), 1);
    return;
  }
  FAIL() << "not raised";
}

TEST(HResultException, WhatKeepsLowBytes) {
  // Only the low byte of each wide character survives: U+0416 becomes 0x16 and U+00E9 becomes
  // 0xE9.
  const HResultException e(E_FAIL, "f", 1, "g", L"\u0416\u00e9");
  const std::string what = e.what();
  ASSERT_GE(what.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(what[what.size() - 2]), 0x16);
  EXPECT_EQ(static_cast<unsigned char>(what.back()), 0xE9);
}

TEST(TextHelpers, WidenAndNarrowByBytes) {
  EXPECT_EQ(toWString(static_cast<const char*>(nullptr)), L"");
  EXPECT_EQ(toWString(static_cast<const wchar_t*>(nullptr)), L"");
  // The explicit length of 3 carries the zero byte through; without it both strings would end
  // after "a".
  EXPECT_EQ(toWString(std::string("a\0\xE9", 3)), std::wstring(L"a\0\u00e9", 3));
  EXPECT_EQ(toString(L"\u20ac\u00e9"), "\xAC\xE9");
}

}  // namespace
