// HTML to RTF with the HTML encapsulated: the body of each kind of HTML, the header,
// and that every result has balanced groups and reads in the rich edit control.

#include <gtest/gtest.h>

#include <string>

#include "bodies/RichTextConvertor.h"
#include "platform/richedit/RtfReader.h"

namespace {

// The code page text `c` goes into \ansicpg and into the \fcharset of all four fonts. The group
// opened by {\rtf1 stays open here, so a complete expected result needs the body and a closing
// brace after it.
std::string header(const std::string& c) {
  return "{\\rtf1\\ansi\\ansicpg" + c + "\\fromhtml1\\deff0{\\fonttbl\r\n{\\f0\\fswiss\\fcharset" + c +
         " Arial;}\r\n{\\f1\\fmodern\\fcharset" + c + " Courier New;}\r\n{\\f2\\fnil\\fcharset" + c +
         " Symbol;}\r\n{\\f3\\fmodern\\fcharset" + c +
         " Courier New;}}\r\n\\uc1\\pard\\plain\\deftab360 \\f0\\fs24\r\n";
}

std::string convert(const std::string& html, UINT codePage) {
  std::string rtf;
  RichTextConvertor::htmlToRtf(html, rtf, codePage);
  return rtf;
}

// Braces outside escapes never close more than they opened, and all are closed.
bool balanced(const std::string& rtf) {
  // The depth is signed so that a closing brace too many shows as a value below zero.
  long depth = 0;
  for (std::size_t i = 0; i < rtf.size(); ++i) {
    if (rtf[i] == '\\') {
      ++i;
    } else if (rtf[i] == '{') {
      ++depth;
    } else if (rtf[i] == '}' && --depth < 0) {
      // Failing at once catches "}{", whose total would come out as zero.
      return false;
    }
  }
  return depth == 0;
}

struct Reading {
  std::u16string text;
  bool damaged;
};

// Feeds the whole RTF in one piece and finishes the reader before the text and the damage flag are
// taken. The result owns its string, so it outlives the local document.
Reading read(const std::string& rtf) {
  vesk::richedit::RichDocument document{vesk::richedit::CharFormat{u"Default", false}, std::size_t{1} << 30};
  vesk::richedit::RtfReader reader(document);
  reader.feed(rtf);
  reader.finish();
  return {document.text(), reader.damaged()};
}

struct Case {
  const char* what;
  std::string html;
  UINT codePage;
  // Kept apart from `codePage` because the two can differ: 65001 and 0 both expect "0" here.
  std::string header;  // the code page the header names
  // What stands between the header and the brace that closes the document.
  std::string body;
};

TEST(HtmlToRtf, ConvertsEachKindOfHtml) {
  const Case cases[] = {
      {"paragraph and braces", "<p>a{b}</p>", 1252, "1252", "{\\*\\htmltag0 \\par <p>}a\\{b\\}{\\*\\htmltag8 </p>}"},
      {"UTF-8 under 65001", "\xC3\xA9", 65001, "0", "\\u233?"},
      {"UTF-8 under 0", "x\xC3\xA9y", 0, "0", "x\\u233?y"},
      {"outside the basic plane: both surrogates", "\xF0\x9F\x98\x80", 65001, "0", "\\u-10179?\\u-8704?"},
      {"stray continuation byte", "a\x80", 65001, "0", "a\\'80"},
      {"lead byte alone", "\xC3 a", 65001, "0", "\\'C3 a"},
      {"high byte of a code page", "caf\xE9", 1252, "1252", "caf\\'E9"},
      {"comment holding '>'", "<!-- a > b -->", 1252, "1252", "{\\*\\htmltag0 <!-- a > b -->}"},
      {"comment inside a comment", "<!-- a <!-- b -->c", 1252, "1252", "{\\*\\htmltag0 <!-- a <!-- b -->}c"},
      {"unterminated comment", "<!-- a", 1252, "1252", " a"},
      {"quoted '>' in an attribute", "<a href=\"x>y\">t</a>", 1252, "1252",
       "{\\*\\htmltag0 <a href=\"x>y\">}t{\\*\\htmltag8 </a>}"},
      {"single-quoted after blanks", "<a b = 'x>y'>", 1252, "1252", "{\\*\\htmltag0 <a b = 'x>y'>}"},
      {"'>' with no '<' before it", "a > b", 1252, "1252", "{\\*\\htmltag0 a >} b"},
      {"'>' after '>'", "<b>>", 1252, "1252", "{\\*\\htmltag0 <b>}>"},
      {"quotes that lead back to the same opening quote", "y>x =\"a>\"b>\"c>", 1252, "1252",
       "{\\*\\htmltag0 y>}x =\"a>\"b>\"c>"},
      {"quoted values of several tags", "<a b=\"1>\" c='2>'>t<i d=\"3\">", 1252, "1252",
       "{\\*\\htmltag0 <a b=\"1>\" c='2>'>}t{\\*\\htmltag0 <i d=\"3\">}"},
      {"continuation bytes after ASCII and after a lead byte", "a\x80\x80\xC3\x80\x80x\x80\x80", 65001, "0",
       "a\\'80\\'80\\u192?x\\'80\\'80"},
      {"leading '>' keeps the escaped text", ">{\\par}<b>", 1252, "1252", ">\\{\\\\par\\}<b>"},
      {"line breaks", "<BR>x<br >y<br/>", 1252, "1252",
       "{\\*\\htmltag0 \\par <BR>}x{\\*\\htmltag0 \\par <br >}y{\\*\\htmltag0 <br/>}"},
      {"not a paragraph", "<pre>", 1252, "1252", "{\\*\\htmltag0 <pre>}"},
      {"tab and line breaks: CR LF, CR and LF each after a blank", "a\tb\r\nc\rd\ne\n\rf", 1252, "1252",
       "a\\tab b \r\nc \rd \ne \n \rf"},
      {"ISO-2022 run", "\x1B$B<>\x1B(B<i>", 50220, "50220", "\x1B$B\\'3C\\'3E\x1B(B{\\*\\htmltag0 <i>}"},
      {"ISO-2022 outside runs", "<i>\x1B(B", 50221, "50221", "{\\*\\htmltag0 <i>}\x1B(B"},
      {"ISO-2022-KR shifted out",
       "<p>\x1B$)C\x0E<<>H\x0F \x0E"
       "0(;g\x0F</p>",
       50225, "50225",
       "{\\*\\htmltag0 \\par <p>}\x1B$)C\x0E\\'3C\\'3C\\'3EH\x0F \x0E"
       "0(;g\x0F{\\*\\htmltag8 </p>}"},
      {"a shift out ends at a line break", "\x0E<<\r\n<b>", 50225, "50225", "\x0E\\'3C\\'3C \r\n{\\*\\htmltag0 <b>}"},
      {"ISO-2022-CN single shift", "\x1B$*H\x1BN<&\x1BN&>", 50227, "50227", "\x1B$*H\x1BN\\'3C&\x1BN&\\'3E"},
      {"ISO-2022-JP katakana", "\x1B(I<>\x1B(B<i>", 50221, "50221", "\x1B(I\\'3C\\'3E\x1B(B{\\*\\htmltag0 <i>}"},
      {"Johab trail bytes", "<p>Stra\xDD<e \xD9>x</p>", 1361, "1361",
       "{\\*\\htmltag0 \\par <p>}Stra\\'DD\\'3Ce \\'D9\\'3Ex{\\*\\htmltag8 </p>}"},
      {"empty", "", 1252, "1252", ""},
  };
  for (const Case& c : cases) {
    const std::string rtf = convert(c.html, c.codePage);
    // The whole RTF is compared, so a change to the header fails every row; `what` tells which row
    // failed.
    EXPECT_EQ(rtf, header(c.header) + c.body + "}") << c.what;
    // The comparison cannot notice an expected body that is itself unbalanced, so the braces are
    // counted as well.
    EXPECT_TRUE(balanced(rtf)) << c.what;
    EXPECT_FALSE(read(rtf).damaged) << c.what;
  }
}

// Goes the whole way from HTML to RTF and back to text, so it checks what a reader of the message
// would see instead of the exact RTF.
TEST(HtmlToRtf, TheRichEditControlReadsTheText) {
  // The tags leave no text behind, not even a break for </p><br>, while the escaped braces and
  // backslash come back as single characters.
  EXPECT_EQ(read(convert("<p>a{b}</p><br>c\\d", 1252)).text, u"a{b}c\\d");
  EXPECT_EQ(read(convert("<b>\xC3\xA9\xF0\x9F\x98\x80</b>", 65001)).text, u"\u00E9\U0001F600");
  // HTML text that looks like RTF must come back letter for letter and not turn into bold.
  EXPECT_EQ(read(convert(">{\\b x}", 1252)).text, u">{\\b x}");
  // Words on both sides of a line break stay apart, as in the plain text of the HTML.
  EXPECT_EQ(read(convert("hello\nworld<p>one\rtwo</p>", 1252)).text, u"hello worldone two");
  // CR LF gives one blank, not two: the blank is written before the pair, and RTF ignores bare
  // line breaks.
  EXPECT_EQ(read(convert("a\r\nb", 1252)).text, u"a b");
  // Double-byte text whose bytes look like markup.
  EXPECT_EQ(read(convert("<p>\x1B$)C\x0E<<>H\x0F \x0E"
                         "0(;g\x0F</p>",
                         50225))
                .text,
            u"\uC138\uC548 \uAC10\uC0AC");
  // In Johab DD 3C is one character, so its '<' opens no tag. The literal is split after \xD0
  // because the 'e' that follows would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(read(convert("<p>Stra\xDD<e \xD0"
                         "e\x8A\x82\xB4\xE1</p>",
                         1361))
                .text,
            u"Stra\u00DFe \uD55C\uAD6D\uC5B4");
}

}  // namespace
