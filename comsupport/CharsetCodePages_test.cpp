/*
 * Checks both lookups of the charset tables against fixed pairs: charset names to Windows code
 * pages, and code pages to the names used with libiconv. The cases cover case folding, aliases,
 * untrimmed or quoted names and entries that are absent. A null charset name is tested apart,
 * since it raises instead of giving 0.
 */
#include "comsupport/CharsetCodePages.h"

#include <gtest/gtest.h>

#include <string>

#include "common/HResultException.h"
#include "platform/hresults.h"

namespace {

TEST(CharsetCodePages, NamesResolveToCodePages) {
  // "euc-jp" and "euc-kr" are listed twice, the first entry counts; names are not trimmed.
  struct Case {
    // A code page of 0 in a case means that the name must not be found.
    const char* name;
    std::uint16_t codePage;
  } cases[] = {
      {"utf-8", 65001},       {"UTF-8", 65001},        {"uTf-8", 65001},
      {"UTF8", 65001},        {"Windows-1252", 1252},  {"euc-jp", 20932},
      {"EUC-KR", 949},        {"KS_C_5601-1987", 949}, {"windows-31j", 932},
      {"koi8-ru", 21866},     {"utf-16", 1200},        {"_iso-2022-jp$ESC", 50221},
      {"x-mac-ce", 10029},    {"IBM037", 37},          {" utf-8", 0},
      {"utf-8 ", 0},          {"\"utf-8\"", 0},        {"", 0},
      {"no-such-charset", 0},
  };
  // The brackets make leading and trailing spaces visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(getCodePageFromCharset(c.name), c.codePage) << "[" << c.name << "]";
}

TEST(CharsetCodePages, NullNameRaises) {
  try {
    getCodePageFromCharset(nullptr);
    FAIL() << "no exception";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_INVALIDARG);
    // The exception text has to name the function that raised it, not just carry the code.
    EXPECT_NE(std::string(error.what()).find("getCodePageFromCharset"), std::string::npos);
  }
}

TEST(CharsetCodePages, IconvNames) {
  struct Case {
    std::uint32_t codePage;
    const char* name;
  } cases[] = {
      {0, "WINDOWS-1252"},   {1252, "WINDOWS-1252"}, {1200, "UCS-2LE"}, {862, "862"},
      {38598, "ISO-8859-8"}, {65001, "UTF-8"},       {10001, nullptr},  {12345, nullptr},
  };
  for (const auto& c : cases) {
    const char* name = iconvCharsetName(c.codePage);
    // A null name in a case means that the table must have no entry for the code page, as for
    // 10001 and 12345.
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.codePage;
    } else {
      EXPECT_STREQ(name, c.name) << c.codePage;
    }
  }
}

}  // namespace
