#include "platform/richedit/RtfReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/richedit/testing/RtfTextRows.h"

namespace vesk::richedit {
namespace {

using Row = testing::RtfTextRow;

constexpr std::size_t kNoLimit = std::size_t{1} << 30;

struct Reading {
  RichDocument document{CharFormat{u"Default", false}, kNoLimit};
  bool damaged = false;
};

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

TEST(RtfReader, StopsAtDamageKeepingWhatCameBefore) {
  const std::vector<Row> rows = {
      {"a control word too long", "{\\rtf1 a\\" + std::string(RtfReader::kMaxWordLength + 1, 'x') + " b}", u"a"},
      {"a parameter of too many digits", "{\\rtf1 a\\f00000000001 b}", u"a"},
      {"a parameter beyond 32 bits", "{\\rtf1 a\\f2147483648 b}", u"a"},
      {"a negative parameter beyond 32 bits", "{\\rtf1 a\\f-2147483649 b}", u"a"},
  };
  for (const Row& row : rows) {
    const Reading reading = read(row.rtf);
    EXPECT_EQ(reading.document.text(), row.text) << row.rule;
    EXPECT_TRUE(reading.damaged) << row.rule;
  }
  EXPECT_FALSE(read("{\\rtf1\\f-2147483648 a}").damaged);
  // A \bin count larger than the input ends with the input.
  EXPECT_EQ(read("{\\rtf1 a\\bin2147483647 bcd}").document.text(), u"a");
}

TEST(RtfReader, GroupsNestedTooDeepArePassedOverWhole) {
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
  ASSERT_GT(whole.document.size(), 20000u);
  for (const std::size_t chunk : {1, 2, 3, 7, 4096}) {
    const Reading pieces = read(rtf, chunk);
    EXPECT_EQ(pieces.document.text(), whole.document.text()) << chunk;
    EXPECT_EQ(pieces.document.runs().size(), whole.document.runs().size()) << chunk;
  }
}

TEST(RtfReader, TextPastTheLimitIsNotTaken) {
  RichDocument document(CharFormat{u"Default", false}, 4);
  RtfReader reader(document);
  EXPECT_FALSE(reader.feed("{\\rtf1 abc\\u-10179?\\u-8704?\\par def}"));
  reader.finish();
  EXPECT_EQ(document.text(), u"abc");  // the surrogate pair is not split
}

}  // namespace
}  // namespace vesk::richedit
