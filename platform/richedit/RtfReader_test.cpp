#include "platform/richedit/RtfReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::richedit {
namespace {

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

// The header of encapsulated HTML as the backend writes it, for code page 1252 and for
// UTF-8 bodies (code page 0).
std::string htmlHeader(const std::string& codePage) {
  return "{\\rtf1\\ansi\\ansicpg" + codePage + "\\fromhtml1\\deff0{\\fonttbl\r\n{\\f0\\fswiss\\fcharset" + codePage +
         " Arial;}\r\n{\\f1\\fmodern\\fcharset" + codePage + " Courier New;}\r\n{\\f2\\fnil\\fcharset" + codePage +
         " Symbol;}\r\n{\\f3\\fmodern\\fcharset" + codePage +
         " Courier New;}}\r\n\\uc1\\pard\\plain\\deftab360 \\f0\\fs24\r\n";
}

struct Row {
  const char* rule;
  std::string rtf;
  std::u16string text;
};

TEST(RtfReader, GivesTheTextOfEachRule) {
  const std::vector<Row> rows = {
      {"the converter's header with \\fromtext",
       "{\\rtf1\\ansi\\ansicpg1252\\fromtext \\deff0{\\fonttbl{\\f0\\fnil\\fcharset0 Arial;}}\r\n"
       "\\uc1\\pard\\plain\\f0 Hello\\par\r\nWorld}",
       u"Hello\rWorld"},
      {"encapsulated HTML: htmltag groups give no text",
       htmlHeader("1252") + "{\\*\\htmltag0 \\par <p>}a\\{b\\}{\\*\\htmltag8 </p>}}", u"a{b}"},
      {"encapsulated HTML of a UTF-8 body", htmlHeader("0") + "caf\\u233?}", u"caf\u00e9"},
      {"control symbols", "{\\rtf1 a\\\\b\\{c\\}d\\~e\\-f\\_g}", u"a\\b{c}d\u00a0e\u00adf\u2011g"},
      {"paragraphs, lines and tabs", "{\\rtf1 a\\par b\\line c\\tab d}", u"a\rb\rc\td"},
      {"a backslash before a line end breaks the paragraph", "{\\rtf1 a\\\nb\\\r\nc}", u"a\rb\rc"},
      {"raw line ends are not text", "{\\rtf1 a\r\nb\nc\rd}", u"abcd"},
      {"typographic words", "{\\rtf1 \\emdash\\endash\\lquote\\rquote\\ldblquote\\rdblquote\\bullet}",
       u"\u2014\u2013\u2018\u2019\u201c\u201d\u2022"},
      {"\\'hh in the \\ansicpg code page", "{\\rtf1\\ansi\\ansicpg1251 \\'e0\\'e1}", u"\u0430\u0431"},
      {"\\ansicpg0 is the ANSI code page", "{\\rtf1\\ansi\\ansicpg0 \\'e9}", u"\u00e9"},
      {"8-bit text in the code page", "{\\rtf1\\ansi\\ansicpg1252 caf\xe9}", u"caf\u00e9"},
      {"\\'hh in the code page of the font's \\fcharset",
       "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0\\fnil\\fcharset0 Arial;}{\\f1\\fnil\\fcharset204 Cyr;}}"
       "\\f0 \\'e0\\f1 \\'e0{\\f0 \\'e0}\\'e0}",
       u"\u00e0\u0430\u00e0\u0430"},
      {"the default charset and unknown charsets mean \\ansicpg",
       "{\\rtf1\\ansi\\ansicpg1253{\\fonttbl{\\f0\\fcharset1 A;}{\\f1\\fcharset1253 B;}}\\f0 \\'e1\\f1 \\'e2}",
       u"\u03b1\u03b2"},
      {"the font of \\deff", "{\\rtf1\\ansi\\deff1{\\fonttbl{\\f0\\fcharset0 A;}{\\f1\\fcharset161 B;}}\\'e1}",
       u"\u03b1"},
      {"\\mac", "{\\rtf1\\mac \\'8e}", u"\u00e9"},
      {"\\pc", "{\\rtf1\\pc \\'82}", u"\u00e9"},
      {"\\pca", "{\\rtf1\\pca \\'90}", u"\u00c9"},
      {"double-byte code pages", "{\\rtf1\\ansi\\ansicpg932 \\'82\\'a0\\'82\\'a2}", u"\u3042\u3044"},
      {"\\u with the default \\uc1", "{\\rtf1 \\u233?x}", u"\u00e9x"},
      {"\\uc0 skips nothing", "{\\rtf1\\uc0 \\u233 x}", u"\u00e9x"},
      {"\\uc2: \\'hh counts as one", "{\\rtf1\\uc2 \\u233\\'e9\\'e9x}", u"\u00e9x"},
      {"a control word counts as one", "{\\rtf1\\uc1 \\u233\\tab x}", u"\u00e9x"},
      {"negative \\u", "{\\rtf1 \\u-3937?}", u"\uf09f"},
      {"a surrogate pair from two \\u", "{\\rtf1 \\u-10179?\\u-8704?}", u"\U0001F600"},
      {"\\uc belongs to its group", "{\\rtf1 {\\uc2 \\u233 ab}\\u233 ab}", u"\u00e9\u00e9b"},
      {"a brace ends the fallback", "{\\rtf1\\uc3 {\\u233}x}", u"\u00e9x"},
      {"\\bin data in text", "{\\rtf1 a\\bin2 xyb}", u"ab"},
      {"\\bin data holding braces", "{\\rtf1 a{\\pict\\bin4 \\}{}b}c}", u"ac"},
      {"skipped destinations",
       "{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}{\\stylesheet{\\s0 Normal;}}"
       "{\\info{\\title T}}{\\header H}{\\headerl H}{\\footer F}{\\footerf F}{\\pict 0102}{\\*\\generator G;}text}",
       u"text"},
      {"fields: the result is text",
       "{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt link}} {\\field{\\fldinst PAGE}{\\fldrslt 3}}}",
       u"link 3"},
      {"nested destinations", "{\\rtf1 a{\\*\\x{b{c}}d}e{\\info{\\author{\\*\\y z}w}}f}", u"aef"},
      {"unknown words are ignored", "{\\rtf1\\foo\\bar12 x\\baz-3 y{\\unknown z}}", u"xyz"},
      {"a '-' without digits is text", "{\\rtf1 a\\foo-b}", u"a-b"},
      {"input after the closing brace", "{\\rtf1 a}b", u"a"},
      {"input that is not RTF is text", "plain\r\ntext {\\b}", u"plain\rtext {\\b}"},
      {"a cut document keeps its text", "{\\rtf1 a{\\b b\\'e", u"ab"},
      {"a broken escape gives nothing", "{\\rtf1 a\\'zb}", u"azb"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(read(row.rtf).document.text(), row.text) << row.rule;
  }
}

TEST(RtfReader, StopsAtDamageKeepingWhatCameBefore) {
  const std::vector<Row> rows = {
      {"groups nested too deep", "{\\rtf1 a" + std::string(RtfReader::kMaxDepth, '{') + "b}", u"a"},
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
  EXPECT_FALSE(read("{\\rtf1 a" + std::string(RtfReader::kMaxDepth - 2, '{') + "b}").damaged);
  EXPECT_FALSE(read("{\\rtf1\\f-2147483648 a}").damaged);
  // A \bin count larger than the input ends with the input.
  EXPECT_EQ(read("{\\rtf1 a\\bin2147483647 bcd}").document.text(), u"a");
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
