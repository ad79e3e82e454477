/*
 * Checks the writer in two ways: byte for byte against expected RTF, and by reading its output
 * back with RtfReader.
 */
#include "platform/richedit/RtfWriter.h"

#include <gtest/gtest.h>

#include "platform/richedit/RtfReader.h"

namespace vesk::richedit {
namespace {

TEST(RtfWriter, WritesTheHeaderFontTableAndEscapedText) {
  RichDocument document(CharFormat{u"Arial", false});
  document.append(u"a\\{}\t\u00e9\u0436\U0001F600\rb", CharFormat{u"Arial", false});
  EXPECT_EQ(writeRtf(document, 1252),
            "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fnil\\fcharset0 Arial;}}\r\n"
            "\\uc1\\pard\\plain\\f0 a\\\\\\{\\}\\tab \\'e9\\u1078?\\u-10179?\\u-8704?\\par\r\nb}\r\n");
  // The same character is a byte of one code page and \u in another.
  EXPECT_NE(writeRtf(document, 1251).find("\\'e6"), std::string::npos);
  EXPECT_NE(writeRtf(document, 1251).find("\\fcharset204 "), std::string::npos);
  EXPECT_NE(writeRtf(document, 1251).find("\\u233?"), std::string::npos);
}

TEST(RtfWriter, RunsReadBackWithTheirFacesAndWeight) {
  RichDocument document(CharFormat{u"Arial", false});
  document.append(u"plain ", CharFormat{u"Arial", false});
  document.append(u"bold ", CharFormat{u"Arial", true});
  document.append(u"mono\rbold", CharFormat{u"Courier New", true});
  document.append(u" semi;colon", CharFormat{u"Face;Name", false});

  // The default face differs from all faces written, so a run that lost its font on the way would
  // not compare equal.
  RichDocument read(CharFormat{u"Other", false});
  RtfReader reader(read);
  reader.feed(writeRtf(document, 1252));
  reader.finish();
  EXPECT_EQ(read.text(), document.text());
  ASSERT_EQ(read.runs().size(), document.runs().size());
  for (std::size_t i = 0; i < read.runs().size(); ++i) {
    EXPECT_EQ(read.runs()[i].length, document.runs()[i].length) << i;
    EXPECT_EQ(read.runs()[i].format, document.runs()[i].format) << i;
  }
}

}  // namespace
}  // namespace vesk::richedit
