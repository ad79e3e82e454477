/*
 * Holds a table of RTF inputs, each paired with the exact text expected from it and a label for
 * failure messages. The table is built on first use and then shared by its callers, while a helper
 * supplies the long preamble for the rows with encapsulated HTML. Only text is recorded here, so a
 * row with \b or \f shows that the word leaves no stray characters, or that it selects the right
 * code page, but not which face or weight results.
 */
#pragma once
// RTF inputs with the text the control reads from each, one row per reading rule; the
// reader's tests and the tests of the conversions that stream RTF through the control
// share them. Paragraph breaks show as the document's "\r".

#include <string>
#include <vector>

namespace vesk::richedit::testing {

// The header of encapsulated HTML as the backend writes it, for code page 1252 and for
// UTF-8 bodies (code page 0).
inline std::string htmlHeader(const std::string& codePage) {
  return "{\\rtf1\\ansi\\ansicpg" + codePage + "\\fromhtml1\\deff0{\\fonttbl\r\n{\\f0\\fswiss\\fcharset" + codePage +
         " Arial;}\r\n{\\f1\\fmodern\\fcharset" + codePage + " Courier New;}\r\n{\\f2\\fnil\\fcharset" + codePage +
         " Symbol;}\r\n{\\f3\\fmodern\\fcharset" + codePage +
         " Courier New;}}\r\n\\uc1\\pard\\plain\\deftab360 \\f0\\fs24\r\n";
}

struct RtfTextRow {
  const char* rule;
  // Bytes rather than characters: some rows hold raw 8-bit text or shift sequences. In a literal,
  // \x takes every hex digit that follows, so split the literal if the next character is one.
  std::string rtf;
  // Compared exactly, in UTF-16 units. Spaces on both sides of a dropped group both remain, hence
  // "before  after" with two.
  std::u16string text;
};

// The table is a local static of an inline function, so all source files that include this share
// one copy, and the reference stays valid until static objects are destroyed at exit.
inline const std::vector<RtfTextRow>& rtfTextRows() {
  static const std::vector<RtfTextRow> rows = {
      {"the converter's header with \\fromtext",
       "{\\rtf1\\ansi\\ansicpg1252\\fromtext \\deff0{\\fonttbl{\\f0\\fnil\\fcharset0 Arial;}}\r\n"
       "\\uc1\\pard\\plain\\f0 Hello\\par\r\nWorld}",
       u"Hello\rWorld"},
      {"encapsulated HTML: htmltag groups give no text",
       htmlHeader("1252") + "{\\*\\htmltag0 \\par <p>}a\\{b\\}{\\*\\htmltag8 </p>}}", u"a{b}"},
      {"encapsulated HTML of a UTF-8 body", htmlHeader("0") + "caf\\u233?}", u"caf\u00e9"},
      {"control symbols", "{\\rtf1 a\\\\b\\{c\\}d\\~e\\-f\\_g}", u"a\\b{c}d\u00a0e\u00adf\u2011g"},
      {"paragraphs, lines and tabs", "{\\rtf1 a\\par b\\line c\\tab d}", u"a\rb\rc\td"},
      {"a tab between the cells of a row, a break after the row",
       "{\\rtf1\\trowd\\cellx1000\\cellx2000\\intbl A1\\cell B1\\cell\\row"
       "\\trowd\\cellx1000\\cellx2000\\intbl {A2\\cell}{\\b B2}\\cell\\row after}",
       u"A1\tB1\rA2\tB2\rafter"},
      {"pages, sections and columns break the line", "{\\rtf1 one\\page two\\sect three\\column four}",
       u"one\rtwo\rthree\rfour"},
      {"a group nested too deep is passed over",
       "{\\rtf1 before " + std::string(300, '{') + "deep" + std::string(300, '}') + " after}", u"before  after"},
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
      {"a control word too long is passed over", "{\\rtf1\\ansi before \\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa after\\par}",
       u"before after\r"},
      {"a parameter too long is passed over", "{\\rtf1 a \\fs9999999999 b\\f-99999999999 c}", u"a bc"},
      {"a long word in a skipped group", "{\\rtf1 a{\\*\\xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx hidden} b}", u"a b"},
      {"Johab: a trail byte that looks like '<'", "{\\rtf1\\ansi\\ansicpg1361 Stra\\'dd<e \\'d0e}",
       u"Stra\u00DFe \uD55C"},
      {"ISO-2022-KR", "{\\rtf1\\ansi\\ansicpg50225 \x1B$)C\x0E\\'3C\\'3C>H\x0F}", u"\uC138\uC548"},
      {"DOS Arabic", "{\\rtf1\\ansi\\ansicpg720 \\'9f\\'e9}", u"\u0627\u0644"},
      {"Mac Icelandic dashes", "{\\rtf1\\ansi\\ansicpg10079 \\'d0\\'d1\\'a0}", u"\u2013\u2014\u00DD"},
  };
  return rows;
}

}  // namespace vesk::richedit::testing
