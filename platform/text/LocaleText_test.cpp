#include "platform/text/LocaleText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LocaleText, UpperCasesInPlaceKeepingTheUnitCount) {
  std::u16string text = u"stra\u00DFe \u00E9t\u00E9 \u0434\u043E\u043C \U00010428!";
  EXPECT_EQ(CharUpperBuffW(text.data(), static_cast<DWORD>(text.size())), text.size());
  // ß has no single-character upper case and stays; the Deseret letter is a surrogate pair.
  EXPECT_EQ(text, u"STRA\u00DFE \u00C9T\u00C9 \u0414\u041E\u041C \U00010400!");
  std::u16string partial = u"abc";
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
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << (c.a ? "a" : "null") << " vs " << (c.b ? "b" : "null");
  }
}

}  // namespace
