/*
 * Pins the order of element names and the rules for accepting them.
 */
#include "platform/storage/ElementName.h"

#include <gtest/gtest.h>

#include "platform/hresults.h"

namespace {

using compoundFile::compareElementNames;

TEST(ElementName, OrderIsLengthFirstThenUpperCased) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int sign;
  };
  const Case cases[] = {
      {u"z", u"aa", -1},
      {u"abc", u"ABD", -1},
      {u"abc", u"ABC", 0},
      // 'a' compares as 'A' (0x41), below '_' (0x5F).
      {u"_", u"a", 1},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0},
      {u"\u03c9", u"\u03a9", 0},
      {u"Z", u"\u00e0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    const int result = compareElementNames(c.a, c.b);
    // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 before the
    // comparison.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
    const int reverse = compareElementNames(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign);
  }
}

TEST(ElementName, ValidNames) {
  std::u16string out;
  // The literal is split because C is a hex digit and would otherwise be read as part of the \x01
  // escape.
  EXPECT_EQ(compoundFile::parseElementName(u"\x01"
                                           "CompObj",
                                           out),
            S_OK);
  EXPECT_EQ(out,
            u"\x01"
            "CompObj");
  // The last name has 26 letters and 6 digits, 32 units in all, one above the limit.
  for (const char16_t* bad : {u"", u"a/b", u"a\\b", u"a:b", u"a!b", u"abcdefghijklmnopqrstuvwxyz123456"}) {
    EXPECT_EQ(compoundFile::parseElementName(bad, out), STG_E_INVALIDNAME);
  }
  EXPECT_EQ(compoundFile::parseElementName(nullptr, out), STG_E_INVALIDPOINTER);
}

}  // namespace
