/*
 * Feeds RTF strings to RtfReader and checks the resulting text, the runs' face and weight, and the
 * damaged flag. The shared read() helper builds a document, pushes the input in pieces of a chosen
 * size and finishes the reader, and all tests but the one about the limit go through it. Repeating
 * an input with small pieces shows that the reader's state survives a cut at that point. The text
 * rules themselves come from the table in RtfTextRows.h.
 */
#include "platform/richedit/RtfReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/richedit/testing/RtfTextRows.h"

namespace vesk::richedit {
namespace {

using Row = testing::RtfTextRow;

constexpr std::size_t kNoLimit = std::size_t{1} << 30;

// The face "Default" appears in a run only when the reader found no font for its number, which
// RunsCarryFaceAndBold relies on.
struct Reading {
  RichDocument document{CharFormat{u"Default", false}, kNoLimit};
  bool damaged = false;
};

// With the default chunk the loop runs once: substr takes the whole input, and adding npos to 0
// ends the loop. The reader refers to result.document, so finish() must come before the document
// is examined, as it hands over text still held.
Reading read(std::string_view rtf, std::size_t chunk = std::string_view::npos) {
  Reading result;
  RtfReader reader(result.document);
  for (std::size_t at = 0; at < rtf.size(); at += chunk) {
    if (!reader.feed(rtf.substr(at, chunk))) break;
  }
  reader.finish();
  result.damaged = reader.damaged();
  return result;
}

TEST(RtfReader, GivesTheTextOfEachRule) {
  for (const Row& row : testing::rtfTextRows()) {
    EXPECT_EQ(read(row.rtf).document.text(), row.text) << row.rule;
  }
}

// A control word too long, or with a parameter too long, is passed over as a word no
// reader knows, and everything after it is read.
TEST(RtfReader, PassesOverOverlongWordsAndReadsOn) {
  // These two lengths sit on either side of the limit: 32 letters are read as an ordinary unknown
  // word, while 33 set the damaged flag.
  const std::string longest(RtfReader::kMaxWordLength, 'x');
  const std::string tooLong(RtfReader::kMaxWordLength + 1, 'x');
  // The space after a passed-over word is still its delimiter, so "a \fs9999999999 b" gives "a b"
  // with one space. Digits are counted as written: \f00000000001 has 11 and is refused although
  // its value is 1, while 2147483648 has only 10 and is refused for its range.
  const std::vector<Row> rows = {
      {"a control word one letter too long", "{\\rtf1\\ansi before \\" + tooLong + " after\\par}", u"before after\r"},
      {"a control word of thousands of letters", "{\\rtf1 a \\" + std::string(5000, 'y') + " b}", u"a b"},
      {"a parameter of too many digits", "{\\rtf1 a \\fs9999999999 b}", u"a b"},
      {"a parameter with leading zeros", "{\\rtf1 a \\f00000000001 b}", u"a b"},
      {"a parameter beyond 32 bits", "{\\rtf1 a \\f2147483648 b}", u"a b"},
      {"a negative parameter beyond 32 bits", "{\\rtf1 a \\f-2147483649 b}", u"a b"},
      {"a long word with a long parameter, ended by a letter", "{\\rtf1 a \\" + tooLong + "123456789012b}", u"a b"},
      {"a long word in a skipped destination", "{\\rtf1 a{\\*\\" + std::string(40, 'x') + " hidden} b}", u"a b"},
      {"a long word where a fallback character is skipped", "{\\rtf1 a\\u233\\" + tooLong + " b}", u"a\u00E9b"},
      {"a long \\bin count is no binary data", "{\\rtf1 a\\bin99999999999 bcd}", u"abcd"},
      {"the format set after it holds", "{\\rtf1{\\fonttbl{\\f0 Arial;}}\\" + tooLong + "\\b x\\" + tooLong + "1 y}",
       u"xy"},
  };
  for (const Row& row : rows) {
    for (const std::size_t chunk : {std::string_view::npos, std::size_t{1}, std::size_t{7}}) {
      const Reading reading = read(row.rtf, chunk);
      EXPECT_EQ(reading.document.text(), row.text) << row.rule << " in pieces of " << chunk;
      EXPECT_TRUE(reading.damaged) << row.rule;
    }
  }
  const Reading bold = read("{\\rtf1\\b\\" + tooLong + " x\\b0\\" + tooLong + "-5 y}");
  // The runs are indexed next, so a wrong count has to end the test here.
  ASSERT_EQ(bold.document.runs().size(), 2u);
  EXPECT_TRUE(bold.document.runs()[0].format.bold);
  EXPECT_FALSE(bold.document.runs()[1].format.bold);
  // The longest forms are read as they are.
  EXPECT_EQ(read("{\\rtf1 a\\" + longest + " b}").document.text(), u"ab");
  EXPECT_FALSE(read("{\\rtf1 a\\" + longest + " b}").damaged);
  // Both ends of the 32-bit range have 10 digits, so neither limit is passed.
  EXPECT_FALSE(read("{\\rtf1\\f-2147483648 a}").damaged);
  EXPECT_FALSE(read("{\\rtf1\\f2147483647 a}").damaged);
  // A \bin count larger than the input ends with the input.
  EXPECT_EQ(read("{\\rtf1 a\\bin2147483647 bcd}").document.text(), u"a");
}

TEST(RtfReader, GroupsNestedTooDeepArePassedOverWhole) {
  // The \rtf1 group is itself one level. With 255 more braces the innermost group is at depth 256
  // and is read; with 256 more it is at 257, and its "b" is lost while "c" after it is kept.
  const std::string tooDeep(RtfReader::kMaxDepth, '{');
  const std::string deepest(RtfReader::kMaxDepth - 1, '{');
  const auto closing = [](const std::string& opening) { return std::string(opening.size(), '}'); };
  const std::vector<Row> rows = {
      {"the deepest group read", "{\\rtf1 a" + deepest + "b" + closing(deepest) + "c}", u"abc"},
      {"one group deeper", "{\\rtf1 a" + tooDeep + "b" + closing(tooDeep) + "c}", u"ac"},
      {"escaped braces and \\bin data inside do not count",
       "{\\rtf1 a" + tooDeep + "\\}{\\bin1 }x\\{" + closing(tooDeep) + "c}", u"ac"},
      {"groups opened and closed inside", "{\\rtf1 a" + tooDeep + "{x}{{y}}" + closing(tooDeep) + "c{\\b d}}", u"acd"},
      {"cut inside", "{\\rtf1 a" + tooDeep + "b", u"a"},
  };
  for (const Row& row : rows) {
    for (const std::size_t chunk : {std::string_view::npos, std::size_t{1}}) {
      const Reading reading = read(row.rtf, chunk);
      EXPECT_EQ(reading.document.text(), row.text) << row.rule;
      EXPECT_FALSE(reading.damaged) << row.rule;
    }
  }
}

TEST(RtfReader, RunsCarryFaceAndBold) {
  // Closing the first inner group restores Arial without bold for what follows. \plain returns to
  // font 0, hence Arial for "f", and font 7 is not in the table, so "g" gets the document's
  // default face but inherits bold from the group around it.
  const Reading reading = read(
      "{\\rtf1{\\fonttbl{\\f0\\fswiss Arial;}{\\f1 Courier New;}}\\f0 a{\\b b\\f1 c}\\b d\\b0 e\\plain\\b1 f{\\f7 g}}");
  std::vector<std::pair<std::u16string, bool>> runs;
  for (const auto& run : reading.document.runs()) runs.emplace_back(run.format.face, run.format.bold);
  const std::vector<std::pair<std::u16string, bool>> expected = {
      {u"Arial", false}, {u"Arial", true}, {u"Courier New", true}, {u"Arial", true},
      {u"Arial", false}, {u"Arial", true}, {u"Default", true}};
  EXPECT_EQ(runs, expected);
  EXPECT_EQ(reading.document.text(), u"abcdefg");
}

TEST(RtfReader, AnySplitOfTheInputGivesTheSameDocument) {
  // 37 bytes a unit: the cuts fall at every offset of it, inside words, escapes and \u.
  const std::string unit = "\\'e9\\u1078?{\\b x}\\par caf\\'e9\\tab \\u-10179?";
  std::string rtf = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}";
  while (rtf.size() < 100000) rtf += unit;
  rtf += "}";
  const Reading whole = read(rtf);
  // Each unit yields 10 UTF-16 units and is repeated over 2000 times. Without this check, two
  // readings that both stopped early would agree and pass.
  ASSERT_GT(whole.document.size(), 20000u);
  for (const std::size_t chunk : {1, 2, 3, 7, 4096}) {
    const Reading pieces = read(rtf, chunk);
    EXPECT_EQ(pieces.document.text(), whole.document.text()) << chunk;
    // Equal text could still hide runs that were cut or merged differently, so their number is
    // compared too.
    EXPECT_EQ(pieces.document.runs().size(), whole.document.runs().size()) << chunk;
  }
}

TEST(RtfReader, TextPastTheLimitIsNotTaken) {
  // After "abc" one place is left, but the pair needs two, so reading stops there. The \par behind
  // it would have fitted, yet it is not taken either.
  RichDocument document(CharFormat{u"Default", false}, 4);
  RtfReader reader(document);
  EXPECT_FALSE(reader.feed("{\\rtf1 abc\\u-10179?\\u-8704?\\par def}"));
  reader.finish();
  EXPECT_EQ(document.text(), u"abc");  // the surrogate pair is not split
}

}  // namespace
}  // namespace vesk::richedit
