/*
 * Checks the text forms of property tags and values by sending text through the parser and the
 * printer: parseTag beside tagName, and PropValueBuilder::add beside valueText and lineText.
 * Refusals are checked as closely as successes, since a refused text must leave the builder empty.
 * The last test is about ownership: built values point into the builder's own storage, so that
 * storage must not move as values are added.
 */
#include "dbserver/storeprovider/StoreProviderPropText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StoreProviderPropText, TagsByNameOrHexAndBack) {
  EXPECT_EQ(propText::parseTag("subject"), 0x0037001Fu);
  EXPECT_EQ(propText::parseTag("Subject"), 0x0037001Fu);
  EXPECT_EQ(propText::parseTag("0x0E1B000B"), 0x0E1B000Bu);
  EXPECT_EQ(propText::parseTag("0x0e1b000b"), 0x0E1B000Bu);
  // One digit too few or too many, digits that are not hex and a missing 0x prefix each give no
  // tag.
  for (const char* bad : {"", "nosuch", "0x", "0x123", "0x0E1B000B0", "0xZZZZZZZZ", "37001F"})
    EXPECT_FALSE(propText::parseTag(bad)) << bad;
  EXPECT_EQ(propText::tagName(0x0E1B000B), "hasattach");
  EXPECT_EQ(propText::tagName(0x12340003), "0x12340003");
}

// Each type's text form is read and printed back the same.
TEST(StoreProviderPropText, ValuesReadAndPrintedInTheSameForm) {
  struct Case {
    ULONG tag;
    std::string text;
    std::string printed;
  };
  // Some texts come back changed: 0xFFFFFFFF fills all 32 bits and so prints as -1, and the bytes
  // 41 42 43 are printable and so print as quoted ABC. The PT_I8 number lies above 2^53, so a
  // detour through a double would lose its last digits.
  const Case cases[] = {
      {0x0037001F, "Grüße, world", "Grüße, world"},
      {0x0037001E, "plain", "plain"},
      {0x00170003, "-2", "-2"},
      {0x0E070003, "0xFFFFFFFF", "-1"},
      {0x12340002, "7", "7"},
      {0x12340014, "6917529027641081861", "6917529027641081861"},
      {0x0E1B000B, "true", "true"},
      {0x0E1B000B, "0", "false"},
      {0x12340005, "2.5", "2.5"},
      {0x00390040, "2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
      {0x00390040, "1601-01-01T00:00:00Z", "1601-01-01T00:00:00Z"},
      {0x37010102, "00ff10", "00ff10"},
      {0x37010102, "414243", "\"ABC\""},
  };
  for (const Case& c : cases) {
    PropValueBuilder values;
    ASSERT_TRUE(values.add(c.tag, c.text)) << c.text;
    ASSERT_EQ(values.count(), 1u);
    EXPECT_EQ(values.values()[0].ulPropTag, c.tag);
    EXPECT_EQ(propText::valueText(values.values()[0]), c.printed) << c.text;
  }
}

TEST(StoreProviderPropText, TextsThatDoNotFitTheTypeAreRefused) {
  struct Case {
    ULONG tag;
    std::string text;
  };
  // Many refusals sit just past an edge: 70000 does not fit 16 bits, 2026 has no 29 February, a
  // FILETIME starts at 1601, and abc is half a byte short.
  const Case cases[] = {
      {0x00170003, ""},
      {0x00170003, "2x"},
      {0x00170003, "99999999999"},
      {0x12340002, "70000"},
      {0x0E1B000B, "yes"},
      {0x12340005, "2.5.1"},
      {0x00390040, "2026-03-04"},
      {0x00390040, "2026-03-04T05:06:07"},
      {0x00390040, "1600-01-01T00:00:00Z"},
      {0x00390040, "2026-13-04T05:06:07Z"},
      {0x00390040, "2026-02-29T05:06:07Z"},
      {0x00390040, "2026-03-04T24:00:00Z"},
      {0x00390040, "9999-12-31T23:59:60Z"},
      {0x37010102, "abc"},
      {0x37010102, "zz"},
      {0x3701000D, "x"},
      {0x1234101F, "x"},
  };
  for (const Case& c : cases) {
    PropValueBuilder values;
    EXPECT_FALSE(values.add(c.tag, c.text)) << std::hex << c.tag << " " << c.text;
    EXPECT_EQ(values.count(), 0u);
  }
}

// A printed line holds the whole value: no line of a text can end the answer early.
TEST(StoreProviderPropText, LineTextShowsLineEndsInsideTheValue) {
  PropValueBuilder values;
  // The pair of carriage return and line feed counts as one line end, while the two line feeds of
  // the next value give two marks.
  values.addText(0x1000001F, "one\r\n= 0x00000000 S_OK\nthree\rfour");
  values.addText(0x0037001E, "a\n\nb");
  values.addLong(0x00170003, 5);
  EXPECT_EQ(propText::lineText(values.values()[0]), "one\\n= 0x00000000 S_OK\\nthree\\nfour");
  EXPECT_EQ(propText::lineText(values.values()[1]), "a\\n\\nb");
  EXPECT_EQ(propText::lineText(values.values()[2]), "5");
}

TEST(StoreProviderPropText, AnObjectPropertyPrintsAsObject) {
  SPropValue value{};
  value.ulPropTag = 0x3701000D;
  EXPECT_EQ(propText::valueText(value), "object");
  value.ulPropTag = 0x3701000E;
  EXPECT_EQ(propText::valueText(value), "type 0x000E") << "a type without a text form shows its number";
}

// Values keep pointing at their own texts and bytes however many are added.
TEST(StoreProviderPropText, TheArrayHoldsEveryValueAdded) {
  PropValueBuilder values;
  // A hundred adds make the vector of values move its elements; the texts stay put because a deque
  // keeps its elements in place when it grows at the end.
  for (int i = 0; i < 100; ++i) values.addText(0x0037001F, "text " + std::to_string(i));
  values.addBytes(0x37010102, "bytes");
  values.addLong(0x00170003, 5);
  _SPropValueArray* array = values.array();
  ASSERT_EQ(array->count, 102u);
  EXPECT_EQ(propText::valueText(array->props[0]), "text 0");
  EXPECT_EQ(propText::valueText(array->props[99]), "text 99");
  EXPECT_EQ(propText::valueText(array->props[100]), "\"bytes\"");
  EXPECT_EQ(propText::valueText(array->props[101]), "5");
}

}  // namespace
