#include "bodies/HtmlToPlain.h"

#include <gtest/gtest.h>

#include <thread>

#include "bodies/HtmlToPlainFailure.h"
#include "bodies/testing/BodyTesting.h"
#include "comsupport/testing/StreamTesting.h"

namespace {

using bodiesTest::RecordingLogger;
using bodiesTest::streamOf;
using bodiesTest::unitsOf;

std::u16string plainOf(const std::string& html, UINT codePage = 1252, bool verified = false) {
  const ComPtr<IStream> in = streamOf(html);
  const ComPtr<IStream> out = streamOf();
  EXPECT_TRUE(htmlToPlain::convert(in.get(), out.get(), codePage, L"subject", nullptr, verified)) << html;
  return unitsOf(out.get());
}

struct Case {
  std::string html;
  std::u16string plain;
  UINT codePage = 1252;
  bool verified = false;
};

const std::string kMeta1251 = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">";

const Case kCases[] = {
    {"", u""},
    {"plain text", u"plain text"},
    {"caf\xE9", u"caf\u00E9"},
    // Named references: any case of the letters, the longest name, ';' required.
    {"a&amp;b", u"a&b"},
    {"&AMP;", u"&"},
    {"&nbsp;x&nbsp;", u" x"},
    {"&Agrave;&agrave;", u"\u00E0\u00E0"},
    {"&notin;&Prime;&lArr;", u"\u2209\u2032\u2190"},
    {"&amp", u"&amp"},
    {"&foo;", u"&foo;"},
    {"&copyx;", u"&copyx;"},
    {"&notit;", u"&notit;"},
    {"&lt;p&gt;", u"<p>"},
    // Numeric references: lowercase x only, 32-bit values, characters beyond U+FFFF as a
    // surrogate pair, values that are no character as U+FFFD.
    {"&#65;&#x41;&#x4a;", u"AAJ"},
    {"&#X41;", u"&#X41;"},
    {"&#65", u"&#65"},
    {"&#4294967296;&#x100000000;", u"&#4294967296;&#x100000000;"},
    {"&#x1F600;", u"\U0001F600"},
    {"&#xD800;&#4294967295;&#x110000;", u"\uFFFD\uFFFD\uFFFD"},
    {"a & b &", u"a & b &"},
    // Line breaks: a run is one blank; right after markup it is dropped.
    {"a\r\n\r\nb", u"a b"},
    {"a\nb\rc", u"a b c"},
    {"a</p>\r\nb", u"a\r\nb"},
    {"a<b>\r\n\r\nc", u"ac"},
    {"a<!-- x -->\r\nb", u"ab"},
    // Block, list, table and line tags.
    {"<p>a</p><p>b</p>", u"a\r\nb"},
    {"<div>a</div>", u"a"},
    {"<ul><li>a</li><li>b</li></ul>", u"* a\r\n* b"},
    {"<OL><LI>a</LI></OL>", u"* a"},
    {"x<table><tr><td>a</td></tr><tr><td>b</td></tr></table>y", u"x\r\n a\r\n b\r\ny"},
    {"<td>a</td><td>b</td>", u" a b"},
    {"<th>h</th>", u" h"},
    {"<h1>T</h1>text", u"T\r\ntext"},
    {"x<br><br>y", u"x\r\n\r\ny"},
    {"x<br/>y<BR />z", u"x\r\ny\r\nz"},
    {"a<hr>b", u"a\r\n\r\nb"},
    {"<br>x", u"\r\nx"},
    {"</br>x", u"x"},
    {"a<ul-x>b", u"a\r\nb"},
    {"a<h10>b", u"ab"},
    {"a<span class=\"c\">b</span>c", u"abc"},
    {"<a href=\"x>y\" title='q>r'>link</a>", u"link"},
    {"a<p\r\nclass=x>b", u"ab"},
    // The title: nothing until the next closing tag of any name.
    {"<title>T</title>Body", u"Body"},
    {"<TITLE>T</TITLE>Body", u"Body"},
    {"<title>T<b>x</b>y", u"y"},
    {"<title/>rest", u""},
    {"<title/>rest</b>after", u"after"},
    {"<titles>x</titles>", u"x"},
    // Scripts, styles, comments, declarations, processing instructions.
    {"<script>var s='</p>';</script>x", u"x"},
    {"< SCRIPT type=x>a< / Script >b", u"b"},
    {"<style>p { color: red }</style>x", u"x"},
    {"a<style>p { color: red }", u"a"},
    {"<stylish>x", u"x"},
    {"<scripts>x</scripts>y", u"xy"},
    {"<!-- a > b -->c", u"c"},
    {"<!--a-->b<!---->c", u"bc"},
    {"<--x-->c", u"c"},
    {"<!DOCTYPE html>c", u"c"},
    {"<?xml version='1.0'?>c", u"c"},
    {"a< ?php echo 1; ? >b", u"ab"},
    {"a< ?php", u"a"},
    {"<!--x", u"<!--x"},
    // A lone '<' is text; a tag cut at the end has written its text already.
    {"a < b", u"a < b"},
    {"a<", u"a<"},
    {"a<br", u"a\r\n<br"},
    {"<li", u"* <li"},
    {"a<span", u"a<span"},
    {"a<b title=\"x", u"a<b title=\"x"},
    // Trailing blanks are cut, leading ones stay.
    {"  a \t\r\n", u"  a"},
    {"a<br><br>", u"a"},
    {"a&nbsp;&nbsp;", u"a"},
    // A meta charset decodes the text after it, unless the code page is verified.
    {"\xC0" + kMeta1251 + "\xC0", u"\u00C0\u0410"},
    {kMeta1251 + "\xC0", u"\u00C0", 1252, true},
    {"<META CONTENT = \" TEXT/HTML ; CHARSET = windows-1251 \" />\xC0", u"\u0410"},
    {"<meta charset=\"windows-1251\">\xC0", u"\u00C0"},
    {"<meta content='text/html; charset=windows-1251'>\xC0", u"\u00C0"},
    {"<meta content=\"text/html; charset=no-such-charset\">\xC0", u"\u00C0"},
    // A code page the system lacks: the bytes as UTF-8.
    {"caf\xC3\xA9", u"caf\u00E9", 54321},
};

TEST(HtmlToPlain, ConvertsEveryCaseToItsExactText) {
  for (const Case& c : kCases) EXPECT_EQ(plainOf(c.html, c.codePage, c.verified), c.plain) << c.html;
}

// Constructs without a closer, several in a row: each one fails as it would alone and
// leaves its bytes as text, and what its name or charset declaration did stays done.
TEST(HtmlToPlain, UnclosedConstructsFailAsTheyWouldAlone) {
  const std::string deepMeta =
      "<meta a='<meta content=\"text/html; charset=windows-1251\" ' content=\"text/html; charset=windows-1253\" b "
      "\xE1";
  const Case cases[] = {
      {"<!--x<!--y<--z", u"<!--x<!--y<--z"},
      {"<!--x<!--y-->z", u"z"},
      {"<!x<!y<?z", u"<!x<!y"},  // a processing instruction runs to the end
      {"<!x<!y>z", u"z"},
      {"for (i=0;i<n;i++) for (j=0;j<m;j++) x", u"for (i=0;i<n;i++) for (j=0;j<m;j++) x"},
      {"a<b c<d e>f", u"af"},
      // Runs of '&' and '<' that start nothing, among text and tags that fail.
      {"&&<<<a<a&<b x&amp;<a", u"&&<<<a<a&<b x&<a"},
      {"&&<<<a<a&", u"&&<<<a<a&", 50220},
      {"\xE9&\xE9<\xE9<a", u"\u00E9&\u00E9<\u00E9<a", 1252},
      {"<li x<li y", u"* <li x* <li y"},
      {"<a 'x<b \"y>z", u"<a 'x<b \"y>z"},
      {"<a \"x<a \"y", u"<a \"x<a \"y"},
      // Quotes that hold '>' and pair up, with no '>' outside them.
      {"<a \"x>\" <a \"x>\" <a \"x>\"", u"<a \"x>\" <a \"x>\" <a \"x>\""},
      {"<a \"x>\" <a \"x>\" <a \"x>\">y", u"y"},
      {"<meta a=b<meta c=d", u"<meta a=b<meta c=d"},
      {"<meta a=\"x<meta b=\"y", u"<meta a=\"x<meta b=\"y"},
      {"<metaa<metab=\"c d\"<metae", u"<metaa<metab=\"c d\"<metae"},
      {"<metaa<metab=\"c d\">x", u"x"},
      // The second meta tag reads on from where the first failed: the code page is what
      // the declarations read from there made it.
      {deepMeta,
       u"<meta a='<meta content=\"text/html; charset=windows-1251\" ' content=\"text/html; "
       u"charset=windows-1253\" b \u03B1"},
      {"<meta content=\"text/html; charset=windows-1251\" \xC0",
       u"<meta content=\"text/html; charset=windows-1251\" \u0410"},
  };
  for (const Case& c : cases) EXPECT_EQ(plainOf(c.html, c.codePage, c.verified), c.plain) << c.html;
}

// Double-byte runs of stateful code pages, and the trail bytes of Johab, hold bytes that
// look like '<', '>' and '&'.
TEST(HtmlToPlain, ShiftedRunsAndTrailBytesAreText) {
  const std::string jis = "\x1B$BF|K\\<72<P&<g8l\x1B(B";  // 日本七下丶主語
  const std::string hz = "~{VPND<rLeWV2bJTR;OB~}";        // 中文简体字测试一下
  const std::string kr =
      "\x1B$)C\x0E>H3gGO<<?d\x0F \x0E"
      "0(;gGU4O4Y\x0F";                                    // 안녕하세요 감사합니다
  const std::string cn = "\x1B$)A\x0EVPND<R6<<{2bJT\x0F";  // 中文家都见测试
  const Case cases[] = {
      {"<p>" + jis + "</p>", u"\u65E5\u672C\u4E03\u4E0B\u4E36\u4E3B\u8A9E", 50220},
      {"<p>" + jis + "</p>", u"\u65E5\u672C\u4E03\u4E0B\u4E36\u4E3B\u8A9E", 50221},
      {"<p>" + jis + "</p>", u"\u65E5\u672C\u4E03\u4E0B\u4E36\u4E3B\u8A9E", 50222},
      {"a" + jis + "b<br>" + jis,
       u"a\u65E5\u672C\u4E03\u4E0B\u4E36\u4E3B\u8A9Eb\r\n\u65E5\u672C\u4E03\u4E0B\u4E36\u4E3B\u8A9E", 50220},
      {"<meta content=\"text/html; charset=iso-2022-jp\"><p>" + jis + "</p>",
       u"\u65E5\u672C\u4E03\u4E0B\u4E36\u4E3B\u8A9E", 1252},
      {"<p>" + hz + "</p>", u"\u4E2D\u6587\u7B80\u4F53\u5B57\u6D4B\u8BD5\u4E00\u4E0B", 52936},
      {"x&amp;" + hz + "&lt;", u"x&\u4E2D\u6587\u7B80\u4F53\u5B57\u6D4B\u8BD5\u4E00\u4E0B<", 52936},
      // ISO-2022-KR and ISO-2022-CN shift out with SO and back with SI; a line starts
      // unshifted. A single shift takes two bytes; half-width katakana run to the next ESC.
      {"<p>" + kr + "</p><p>end</p>", u"\uC548\uB155\uD558\uC138\uC694 \uAC10\uC0AC\uD569\uB2C8\uB2E4\r\nend", 50225},
      {"<meta content=\"text/html; charset=iso-2022-kr\"><p>" + kr + "</p>",
       u"\uC548\uB155\uD558\uC138\uC694 \uAC10\uC0AC\uD569\uB2C8\uB2E4", 1252},
      {"\x1B$)C\x0E<<\r\n<b>x</b>", u"\uC138 x", 50225},
      {"<p>" + cn + "</p><p>end</p>", u"\u4E2D\u6587\u5BB6\u90FD\u89C1\u6D4B\u8BD5\r\nend", 50227},
      {"<p>\x1B$*H\x1BN<&\x1BN&<</p>", u"\u63F5\u5CAE", 50227},
      {"<p>\x1B$)G\x0E`Af\\DcEF\x0F</p>", u"\u6E2C\u8A66\u4E2D\u6587", 50229},
      {"<p>\x1B(I<&\x1B(B</p>", u"\uFF7C\uFF66", 50221},
      // Johab's trail bytes may be '<' and '>'.
      {"<p>Stra\xDD<e \xD0"
       "e\x8A\x82\xB4\xE1</p><p>end</p>",
       u"Stra\u00DFe \uD55C\uAD6D\uC5B4\r\nend", 1361},
      {"\xD0"
       "e<b>x</b>&lt;",
       u"\uD55Cx<", 1361},
      // Other code pages read the same bytes as markup and text, as they always did.
      {"<p>" + jis + "</p>", u"\x1B$BF|K\\<72", 1252},
      {hz + "<b>x</b>", u"~{VPNDx", 1252},
      {"<p>Stra\xDD<e</p>", u"Stra\u00DD", 1252},
  };
  for (const Case& c : cases) EXPECT_EQ(plainOf(c.html, c.codePage, c.verified), c.plain) << c.html;
}

TEST(HtmlToPlain, ReadsAndWritesFromTheStreamsPositions) {
  const ComPtr<IStream> in = streamOf("skipped<p>a</p>b");
  streamUtils::seek(in.get(), 7, STREAM_SEEK_SET);
  const ComPtr<IStream> out = streamOf(u"kept:");
  streamUtils::seek(out.get(), 0, STREAM_SEEK_END);
  EXPECT_TRUE(htmlToPlain::convert(in.get(), out.get(), 1252, L"", nullptr, false));
  EXPECT_EQ(unitsOf(out.get()), u"kept:a\r\nb");
}

TEST(HtmlToPlain, LargeInputGoesThroughWhole) {
  std::string html;
  std::u16string expected;
  for (int i = 0; i < 1500; ++i) {
    html += "<p>line&#32;" + std::to_string(i) + "</p>\r\n";
    expected += u"line ";
    for (const char c : std::to_string(i)) expected += static_cast<char16_t>(c);
    expected += u"\r\n";
  }
  expected.resize(expected.size() - 2);
  EXPECT_EQ(plainOf(html), expected);
}

TEST(HtmlToPlain, LogsStartEndAndCodePageDecisions) {
  const auto logger = RecordingLogger::make(logFacility::convertor);
  const ComPtr<IStream> out = streamOf();
  htmlToPlain::convert(streamOf(kMeta1251 + "x").get(), out.get(), 1252, L"", logger, false);
  htmlToPlain::convert(streamOf(kMeta1251 + "x").get(), out.get(), 1252, L"", logger, true);
  const std::vector<std::wstring> expected = {
      L"HtmlToPlain conversion - start",
      L"HtmlToPlain conversion - codepage by html",
      L"HtmlToPlain conversion - end",
      L"HtmlToPlain conversion - start",
      L"HtmlToPlain conversion - codepage by html ignored, caller's codepage verified from the bytes",
      L"HtmlToPlain conversion - end"};
  EXPECT_EQ(logger->texts(), expected);
  for (const RecordingLogger::Line& line : logger->lines()) {
    EXPECT_EQ(line.severity, logSeverity::debug);
    EXPECT_EQ(line.facility, 0x2000u);
    EXPECT_TRUE(line.file.ends_with("HtmlToPlain.cpp")) << line.file;
  }
  EXPECT_EQ(logger->lines()[0].function, "doConvert");
  EXPECT_EQ(logger->lines()[1].function, "parseCodePage");

  const auto quiet = RecordingLogger::make(logFacility::search);
  htmlToPlain::convert(streamOf("x").get(), out.get(), 1252, L"", quiet, false);
  EXPECT_TRUE(quiet->lines().empty());
}

TEST(HtmlToPlain, MissingStreamsAreRefused) {
  const ComPtr<IStream> stream = streamOf("x");
  for (const auto& [html, plain] : {std::pair<IStream*, IStream*>{nullptr, stream.get()}, {stream.get(), nullptr}}) {
    try {
      htmlToPlain::convert(html, plain, 1252, L"", nullptr, false);
      ADD_FAILURE() << "no error";
    } catch (const HResultException& error) {
      EXPECT_EQ(error.getHResult(), E_INVALIDARG);
    }
  }
}

TEST(HtmlToPlain, FailingStreamsPassTheirErrorUp) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "word ";
  struct Failure {
    bool onRead;
    std::string html;
  };
  for (const Failure& f : {Failure{true, "text"}, Failure{true, big}, Failure{false, "text"}, Failure{false, big}}) {
    const ComPtr<IStream> html = streamOf(f.html);
    const ComPtr<IStream> plain = streamOf();
    const auto faultyHtml = vesk::testing::CFaultyStream::over(html.get());
    const auto faultyPlain = vesk::testing::CFaultyStream::over(plain.get());
    (f.onRead ? faultyHtml->readsLeft : faultyPlain->writesLeft) = f.html.size() > 100 ? 1 : 0;
    try {
      htmlToPlain::convert(faultyHtml.get(), faultyPlain.get(), 1252, L"", nullptr, false);
      ADD_FAILURE() << "no error";
    } catch (const HResultException& error) {
      EXPECT_EQ(error.getHResult(), f.onRead ? STG_E_READFAULT : STG_E_WRITEFAULT) << f.html.size();
    }
  }
}

TEST(HtmlToPlain, FailureTextNamesTheSubjectAndBothExcerpts) {
  EXPECT_EQ(htmlToPlain::failureText(L"Hello", "ab\xE9", "<x", 1252),
            L"HtmlToPlain conversion fails\nEmailSubject:Hello\nHtmlBefore:ab\u00E9\nHtmlAfter:<x");
  EXPECT_EQ(htmlToPlain::failureText(L"", "", "\x01\xAB", 54321),
            L"HtmlToPlain conversion fails\nEmailSubject:\nHtmlBefore:\nHtmlAfter:unknown codepage -> hex:01AB");
}

TEST(HtmlToPlain, FallbackReplacesWhatWasWrittenAndLeavesNothingBehind) {
  const ComPtr<IStream> html = streamOf("head<b>\xE9</b>");
  const ComPtr<IStream> plain = streamOf(u"kept:a much longer text the reader had written");
  streamUtils::seek(html.get(), 4, STREAM_SEEK_SET);
  htmlToPlain::fallBack(html.get(), plain.get(), 4, 10, 1252);
  EXPECT_EQ(unitsOf(plain.get()), u"kept:<b>\u00E9</b>");
}

TEST(HtmlToPlain, ConcurrentConversionsStayApart) {
  const std::string html = "<title>t</title><ul><li>&Agrave;&#x1F600;</li></ul><p>&copy; x&#65;</p>";
  const std::u16string expected = plainOf(html);
  ASSERT_EQ(expected, u"* \u00E0\U0001F600\r\n\u00A9 xA");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (plainOf(html) != expected) ++wrong;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
