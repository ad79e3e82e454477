/*
 * Checks that the decoder and encoder give the same result for a text however it is cut. The
 * reference is the whole-text conversion of CodePages.h, which feeds the same codecs a single
 * piece, so those comparisons test what is carried over a cut rather than the character mappings.
 * Two adapters let one template drive both directions over generated cut lists. The remaining
 * tests compare with literal results for HZ, fallback text and strict errors.
 */
#include "platform/text/CodePageCodec.h"

#include <gtest/gtest.h>

#include "platform/text/CodePages.h"
#include "platform/winerror.h"

namespace {

// Feeds the text to the converter in pieces that end at the given cut points.
template <class Converter, class In, class Out>
Out convertInPieces(Converter& converter, const In& text, const std::vector<std::size_t>& cuts) {
  Out out;
  std::size_t from = 0;
  // Cuts must ascend and stay within the text: cut - from is unsigned, and substr throws when from
  // passes the end. Equal neighbours are fine and feed an empty piece. The converters append, so
  // out gathers the pieces in order.
  for (const std::size_t cut : cuts) {
    EXPECT_EQ(converter.decodeOrEncode(text.substr(from, cut - from), out), ERROR_SUCCESS);
    from = cut;
  }
  // The rest after the last cut, which is the whole text when there are no cuts.
  EXPECT_EQ(converter.decodeOrEncode(text.substr(from), out), ERROR_SUCCESS);
  EXPECT_EQ(converter.finish(out), ERROR_SUCCESS);
  return out;
}

// Gives decode the name that convertInPieces calls, so the same template also serves the encoder.
struct Decoder : CodePageDecoder {
  using CodePageDecoder::CodePageDecoder;
  DWORD decodeOrEncode(std::string_view bytes, std::u16string& out) { return decode(bytes, out); }
};

struct Encoder : CodePageEncoder {
  using CodePageEncoder::CodePageEncoder;
  DWORD decodeOrEncode(std::u16string_view text, std::string& out) { return encode(text, out); }
};

// Every split into two pieces, and pieces of one unit each.
template <class Text>
std::vector<std::vector<std::size_t>> splits(const Text& text) {
  std::vector<std::vector<std::size_t>> result;
  std::vector<std::size_t> single;
  // Cuts 0 and size() are included on purpose, so empty first and last pieces are tested too. A
  // text of two units gives {0}, {1}, {2} and then {0, 1, 2}. Even an empty text gives {0}, which
  // keeps cuts.front() valid in the failure messages.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    result.push_back({cut});
    single.push_back(cut);
  }
  result.push_back(single);
  return result;
}

TEST(CodePageCodec, DecodingInPiecesGivesTheWholeResult) {
  // Adjacent literals end a hex escape where the next character is itself a hex digit: "\x7B"
  // followed directly by "a" would be read as one longer escape.
  struct Case {
    UINT codePage;
    std::string bytes;
  } cases[] = {
      {CP_UTF8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {CP_UTF8, "\xE2\x82x\xF0\x9F\xFF\xC3"},  // cut-off and undefined sequences
      {932,
       "\x93\xFA\x96\x7B"
       "a\x81"},
      {54936, "\x94\x39\xFC\x36\xD6\xD0"},
      {50220, "a\x1B$BF|K\\\x1B(Bb"},  // escape sequences switch the state
      {kHzCodePage, "a~~b~{VPND~}c~\nd~"},
      {CP_UTF7, "+AOnYPd4A-x"},
      {1252, "caf\xE9\x81"},
  };
  for (const auto& c : cases) {
    const auto whole = codePageToUtf16(c.codePage, c.bytes);
    ASSERT_TRUE(whole) << c.codePage;
    for (const auto& cuts : splits(c.bytes)) {
      // A decoder holds bytes and shift state between calls, so a new one is made for each split.
      Decoder decoder(c.codePage, false);
      ASSERT_TRUE(decoder.valid());
      // The extra parentheses keep the commas of the template arguments from splitting the macro's
      // arguments.
      EXPECT_EQ((convertInPieces<Decoder, std::string, std::u16string>(decoder, c.bytes, cuts)), *whole)
          << c.codePage << " cut at " << cuts.front() << " of " << cuts.size();
    }
  }
}

TEST(CodePageCodec, HzDecodesToItsGb2312Text) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"~{VPND<rLeWV2bJTR;OB~}", u"\u4E2D\u6587\u7B80\u4F53\u5B57\u6D4B\u8BD5\u4E00\u4E0B"},
      {"x~{VP~}y~{ND~}", u"x\u4E2Dy\u6587"},
      {"a~~b~\nc", u"a~bc"},  // an escaped '~' and a joined line
      {"a~b~", u"a~b~"},      // a '~' before anything else stands for itself
  };
  for (const auto& [bytes, text] : cases) {
    Decoder decoder(kHzCodePage, false);
    ASSERT_TRUE(decoder.valid());
    // With no cuts the text goes in as one piece; the test above covers the splits of HZ.
    EXPECT_EQ((convertInPieces<Decoder, std::string, std::u16string>(decoder, bytes, {})), text) << bytes;
  }
  EXPECT_FALSE(CodePageEncoder(kHzCodePage, false).valid());
}

TEST(CodePageCodec, EncodingInPiecesGivesTheWholeResult) {
  struct Case {
    UINT codePage;
    std::u16string text;
  } cases[] = {
      {CP_UTF8, u"a\u00E9\U0001F600z"}, {CP_UTF8, u"x\xD800y"},       {1252, u"a\U0001F600\u00E9\u0081"},
      {50220, u"a\u65E5\u672Cb\u00E9"}, {54936, u"\U0001F600\u4E2D"}, {CP_UTF7, u"\u00E9\U0001F600x"},
  };
  // The surrogate cases matter most here: a cut inside U+1F600 must still give one character,
  // while the lone 0xD800 has to be held until the following y shows it is unpaired.
  for (const auto& c : cases) {
    const auto whole = utf16ToCodePage(c.codePage, c.text);
    ASSERT_TRUE(whole) << c.codePage;
    for (const auto& cuts : splits(c.text)) {
      Encoder encoder(c.codePage, false);
      ASSERT_TRUE(encoder.valid());
      EXPECT_EQ((convertInPieces<Encoder, std::u16string, std::string>(encoder, c.text, cuts)), *whole)
          << c.codePage << " cut at " << cuts.front() << " of " << cuts.size();
    }
  }
}

TEST(CodePageCodec, FallbackTextStandsForMissingCharacters) {
  struct Case {
    UINT codePage;
    std::u16string fallback;
    std::string expected;
  } cases[] = {
      {1252, u"<\u00E9>", "a<\xE9>b"},
      {1252, u"\u4E2D", "a?b"},  // what the code page lacks of the fallback is "?"
      {50220, u"\u65E5", "a\x1B$BF|\x1B(Bb"},
  };
  // U+0E01 is Thai and missing from both code pages. In the 50220 case the fallback U+65E5 is
  // itself double-byte, so its escape sequences must appear around it and ASCII must be restored
  // before b.
  for (const auto& c : cases) {
    CodePageEncoder encoder(c.codePage, false);
    encoder.setFallback(c.fallback);
    std::string out;
    EXPECT_EQ(encoder.encode(u"a\u0E01b", out), ERROR_SUCCESS);
    EXPECT_EQ(encoder.finish(out), ERROR_SUCCESS);
    EXPECT_EQ(out, c.expected) << c.codePage;
    EXPECT_TRUE(encoder.usedDefault());
  }
}

TEST(CodePageCodec, StrictConversionAndUnknownCodePages) {
  Decoder strictDecoder(CP_UTF8, true);
  std::u16string text;
  // 0xC3 starts a two-byte sequence, so it is no error until finish shows that nothing follows.
  EXPECT_EQ(strictDecoder.decode("a\xC3", text), ERROR_SUCCESS) << "a cut-off sequence waits";
  EXPECT_EQ(strictDecoder.finish(text), ERROR_NO_UNICODE_TRANSLATION);

  Encoder strictEncoder(CP_UTF8, true);
  std::string bytes;
  // 0xD83D and 0xDE00 together are U+1F600, which is F0 9F 98 80 in UTF-8.
  EXPECT_EQ(strictEncoder.encode(u"a\xD83D", bytes), ERROR_SUCCESS) << "a high surrogate waits for its pair";
  EXPECT_EQ(strictEncoder.encode(u"\xDE00", bytes), ERROR_SUCCESS);
  EXPECT_EQ(strictEncoder.finish(bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, "a\xF0\x9F\x98\x80");

  // None of these numbers is in kCodePages, and none is CP_UTF8.
  for (const UINT codePage : {1200u, 1201u, 12345u}) {
    EXPECT_FALSE(CodePageDecoder(codePage, false).valid()) << codePage;
    EXPECT_FALSE(CodePageEncoder(codePage, false).valid()) << codePage;
  }
}

}  // namespace
