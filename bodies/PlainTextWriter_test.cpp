/*
 * Exercises the plain-text writer and the trailing-blank filter on their own, without the rest of
 * a conversion chain. The fixture's writer puts its text into a string stream, which is read only
 * after a flush; the decoding and filter tests build their own objects for each case. Two tests
 * compare against a reference instead of a fixed list of results: decoding against
 * strUtils::toWideOrUtf8 run by run, and the filter against one expected text for every way of
 * cutting the input.
 */
#include "bodies/PlainTextWriter.h"

#include <gtest/gtest.h>

#include <boost/iostreams/device/back_inserter.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bodies/RightTrimFilter.h"
#include "comsupport/StrUtils.h"

namespace {

using htmlToPlain::PlainTextWriter;
using htmlToPlain::RightTrimFilter;

struct PlainTextWriterTest : ::testing::Test {
  // What reached the output once the writer handed over what it holds.
  std::wstring written() {
    // Without the flush the stream could lack text the writer still holds. The stream is not
    // emptied, so a second call returns the whole text since the test began.
    writer.flush();
    return out.str();
  }

  std::wostringstream out;
  // Must stay below the stream, since the writer is given a reference to it on construction.
  PlainTextWriter writer{out, 1252, false, nullptr};
};

TEST_F(PlainTextWriterTest, OptionalLineBreakIsDroppedAtTheStartAndAfterALineBreak) {
  writer.replaceToOutOptCrLf(L"\r\n");
  EXPECT_EQ(written(), L"");
  writer.strToOut(std::string("a"));
  writer.replaceToOutOptCrLf(L"\r\n");
  // Dropped, because the last two characters written are already CR LF; the one before it followed
  // "a" and was kept.
  writer.replaceToOutOptCrLf(L"\r\n");
  EXPECT_EQ(written(), L"a\r\n");
  writer.replaceToOut(std::wstring(L"\r\n"));
  writer.replaceToOutOptCrLf(L"* ");
  writer.replaceToOutOptCrLf(L"* ");
  // The text before it ends in "* ", so neither of the two line breaks is dropped.
  writer.replaceToOutOptCrLf(L"\r\n\r\n");
  EXPECT_EQ(written(), L"a\r\n\r\n* * \r\n\r\n");
}

TEST_F(PlainTextWriterTest, RecentCharactersAreTheLastTwoWritten) {
  writer.strToOut(std::string("x"));
  EXPECT_EQ(writer.recentCharacters(), L"x");
  writer.replaceToOut(std::wstring(L"\r\n"));
  EXPECT_EQ(writer.recentCharacters(), L"\r\n");
  writer.strToOut(std::string("abc"));
  EXPECT_EQ(writer.recentCharacters(), L"bc");
  writer.replaceToOutOptCrLf(L"\r\n");
  writer.replaceToOutOptCrLf(L"\r\n");
  EXPECT_EQ(written(), L"x\r\nabc\r\n");
  writer.strToOut('z');
  // The window slides by one character: CR LF followed by "z" leaves LF and "z".
  EXPECT_EQ(writer.recentCharacters(), L"\nz");
}

TEST_F(PlainTextWriterTest, DisabledOutputWritesNothingAndKeepsTheRecentCharacters) {
  writer.strToOut(std::string("a"));
  writer.replaceToOut(std::wstring(L"\r\n"));
  writer.outputDisabled();
  writer.strToOut(std::string("x"));
  writer.strToOut('y');
  writer.replaceToOut(std::wstring(L"z"));
  writer.replaceToOut(std::uint32_t{0x41});
  writer.replaceToOutOptCrLf(L"* ");
  // The five writes above left no trace in the window, so it still shows the CR LF written before
  // the switch-off. That is why the optional break below is dropped.
  EXPECT_EQ(writer.recentCharacters(), L"\r\n");
  writer.outputEnabled();
  writer.replaceToOutOptCrLf(L"\r\n");
  EXPECT_EQ(written(), L"a\r\n");
}

TEST_F(PlainTextWriterTest, BytesAreDecodedWithTheCodePage) {
  writer.strToOut(std::string("\xE9"));
  // The same byte 0xE9 now gives U+0439 instead of U+00E9, so the decoder kept for 1252 must not
  // be reused.
  writer.setCodePage(1251);
  writer.strToOut(std::string("\xE9"));
  writer.strToOut('\xE9');
  writer.setCodePage(54321);  // no such code page: UTF-8
  writer.strToOut(std::string("\xC3\xA9"));
  EXPECT_EQ(written(), L"\u00E9\u0439\u0439\u00E9");
}

// Each run decodes on its own, whatever the runs before it left: a shift, a cut-off
// sequence, bytes the code page cannot decode.
TEST(PlainTextWriter, EachRunDecodesAsOnItsOwn) {
  const struct {
    UINT codePage;
    std::vector<std::string> runs;
  } cases[] = {
      {50220, {"\x1B$BF|", "K\\", "\x1B$BF|K\\\x1B(Bx", "<"}},
      {932, {"\x82", "\xA0", "\x82\xA0"}},
      {65001, {"\xC3", "\xA9", "\xE2\x82"}},
      {kHzCodePage, {"~{VP", "ND", "~", "~{VP~}"}},
      {1252, {"caf\xE9", "\x81"}},
      {54321, {"\xC3\xA9", "a"}},
      // ASCII runs in code pages that read ASCII bytes as other characters, or shift on
      // them, or cannot decode at all.
      {37, {"abc<", "x"}},
      {65000, {"a+AOk-b", "+-", "c"}},
      {50225, {"\x1B$)C\x0E!!\x0F", "ab"}},
      {1200, {"ab"}},
      {0, {"a\xE9", "b"}},
      {936, {"x\xD6\xD0", "y"}},
  };
  for (const auto& c : cases) {
    std::wostringstream out;
    PlainTextWriter writer(out, c.codePage, false, nullptr);
    std::wstring expected;
    for (const std::string& run : c.runs) {
      writer.strToOut(run);
      // The reference starts afresh for each run, so any decoder state carried over from the run
      // before makes the two texts differ.
      expected += strUtils::toWideOrUtf8(run.data(), c.codePage, run.size());
    }
    writer.flush();
    EXPECT_EQ(out.str(), expected) << c.codePage;
  }
}

TEST_F(PlainTextWriterTest, ReferencesBecomeCharactersOrTheReplacementCharacter) {
  for (const std::uint32_t value : {0x41u, 0xFFFFu, 0x1F600u, 0x10FFFFu, 0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu})
    writer.replaceToOut(value);
  // U+FFFF passes unchanged, while the last four values, two surrogates and two above U+10FFFF,
  // give one U+FFFD each.
  EXPECT_EQ(written(), std::wstring(L"A\uFFFF") + wchar_t(0x1F600) + wchar_t(0x10FFFF) + L"\uFFFD\uFFFD\uFFFD\uFFFD");
}

// The filter's output for the text cut into the given blocks.
std::wstring filtered(const std::vector<std::wstring>& blocks) {
  std::wstring result;
  boost::iostreams::back_insert_device<std::wstring> sink(result);
  // Nothing closes the filter: blanks it still holds on return go with it and are missing from the
  // result.
  RightTrimFilter filter;
  for (const std::wstring& block : blocks)
    EXPECT_EQ(filter.write(sink, block.data(), static_cast<std::streamsize>(block.size())),
              static_cast<std::streamsize>(block.size()));
  return result;
}

TEST(RightTrimFilter, CutsOnlyTheBlanksAtTheEnd) {
  // The first block writes "ab" and holds two blanks, the second adds two more, and "c" releases
  // all four before itself.
  EXPECT_EQ(filtered({L"ab  ", L"  ", L"c"}), L"ab    c");
  EXPECT_EQ(filtered({L"ab  "}), L"ab");
  EXPECT_EQ(filtered({L" \t", L"\r\n"}), L"");
  EXPECT_EQ(filtered({L" a"}), L" a");
  // A no-break space and a vertical tab are not among the trimmed blanks, so they stay at the end.
  EXPECT_EQ(filtered({L"a\u00A0\v"}), L"a\u00A0\v");
}

TEST(RightTrimFilter, AnyCutOfTheTextGivesTheSameResult) {
  const std::wstring text = L" a \t\r\nb  c\r\n \t";
  const std::wstring expected = L" a \t\r\nb  c";
  const std::size_t cuts = text.size() - 1;
  // Bit i of the pattern means a cut after character i. The text has 14 characters, so 13 places
  // and 8192 patterns; pattern 5 (bits 0 and 2) gives " ", "a " and the rest.
  for (unsigned pattern = 0; pattern < (1u << cuts); ++pattern) {
    std::vector<std::wstring> blocks(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
      blocks.back() += text[i];
      if (i < cuts && (pattern & (1u << i)) != 0) blocks.emplace_back();
    }
    ASSERT_EQ(filtered(blocks), expected) << pattern;
  }
}

}  // namespace
