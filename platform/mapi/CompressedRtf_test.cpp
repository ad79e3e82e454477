/*
 * Checks the compressed-RTF codec in both directions: fixed streams against known texts, a corpus
 * through compress and back, exact or bounded output sizes, and damaged streams that must be
 * refused. The helpers work on the 16-byte header, four little-endian 32-bit fields holding the
 * stream size, raw size, type and CRC. Hand-made contents go through sealed, which makes size and
 * CRC agree, so a refusal comes from the contents or raw size and not from a stale header.
 */
#include "platform/mapi/CompressedRtf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hresults.h"
#include "platform/mapi/testing/RtfSamples.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::string textOf(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Lowest byte first: 2d 00 00 00 gives 45. The top byte is widened to unsigned before its shift,
// as 24 bits could reach an int's sign bit. The caller ensures four bytes exist at the offset.
std::uint32_t field(const Bytes& stream, std::size_t at) {
  return stream[at] | stream[at + 1] << 8 | stream[at + 2] << 16 | static_cast<std::uint32_t>(stream[at + 3]) << 24;
}

void setField(Bytes& stream, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) stream[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Recomputes the header's sizes and CRC after the contents were changed.
void reseal(Bytes& stream) {
  // The size field leaves out its own four bytes: 16 of header and 5 of contents store 17.
  setField(stream, 0, static_cast<std::uint32_t>(stream.size() - 4));
  // The CRC covers only what follows the header, so tests can alter the size fields without
  // upsetting it.
  setField(stream, 12, compressedRtf::crc32({stream.data() + 16, stream.size() - 16}));
}

// A compressed stream of the given raw size and contents (the header made to fit).
Bytes sealed(std::uint32_t rawSize, const Bytes& contents) {
  Bytes stream(16);
  setField(stream, 4, rawSize);
  setField(stream, 8, compressedRtf::kCompressedType);
  stream.insert(stream.end(), contents.begin(), contents.end());
  reseal(stream);
  return stream;
}

// In the second stream the reference 0x0D6E means offset 0x0D6 = 214 and length 14 + 2 = 16. Only
// the four bytes WXYZ stand there when it is read, so the copy must go byte by byte, reading what
// it has just written.
TEST(CompressedRtf, PublishedExamplesDecompressToTheirTexts) {
  const struct {
    Bytes stream;
    std::string text;
  } examples[] = {
      {{0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1, 0xc5, 0xc7, 0xa7, 0x03,
        0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65,
        0x6c, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0},
       "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n"},
      {{0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2, 0xd4, 0x4b,
        0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0},
       "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}"},
  };
  for (const auto& example : examples) {
    Bytes text;
    ASSERT_EQ(compressedRtf::decompress(example.stream, text), S_OK) << example.text;
    EXPECT_EQ(textOf(text), example.text);
  }
  // The second example's overlapping reference is what the compressor writes too.
  EXPECT_EQ(compressedRtf::compress(bytesOf(examples[1].text)), examples[1].stream);
}

TEST(CompressedRtf, CorpusRoundTrips) {
  const std::string dictionary(compressedRtf::initialDictionary());
  const struct {
    const char* name;
    Bytes text;
  } corpus[] = {
      {"empty", {}},
      {"one byte", {'x'}},
      {"a few bytes", bytesOf("{\\rtf1}")},
      {"the initial dictionary", bytesOf(dictionary)},
      {"the dictionary twice", bytesOf(dictionary + dictionary)},
      {"repetitive", Bytes(100000, 'a')},
      {"random", vesk::testing::randomBytes(200000)},
      {"rtf 64 KB", vesk::testing::rtfBody(64 * 1024)},
      {"rtf 16 MB", vesk::testing::rtfBody(16 * 1024 * 1024)},
  };
  for (const auto& entry : corpus) {
    SCOPED_TRACE(entry.name);
    const Bytes stream = compressedRtf::compress(entry.text);
    // Must stop the test on failure, since the field reads below index the header unchecked.
    ASSERT_GE(stream.size(), 16u);
    EXPECT_EQ(field(stream, 0), stream.size() - 4);
    EXPECT_EQ(field(stream, 4), entry.text.size());
    EXPECT_EQ(field(stream, 8), compressedRtf::kCompressedType);
    Bytes text;
    ASSERT_EQ(compressedRtf::decompress(stream, text), S_OK);
    EXPECT_TRUE(text == entry.text);
  }
}

TEST(CompressedRtf, CompressorTakesTheLongestMatches) {
  // The dictionary repeats itself in references of 17 bytes: 13 of them, the end
  // reference and two control bytes.
  const Bytes stream = compressedRtf::compress(bytesOf(std::string(compressedRtf::initialDictionary())));
  // 13 references and the end reference are 14 items, and a control byte describes eight, hence
  // two: 16 + 26 + 2 + 2 = 46.
  EXPECT_EQ(stream.size(), 16u + 13 * 2 + 2 + 2);
  // Random bytes cost at most one control byte per eight literals.
  const Bytes random = vesk::testing::randomBytes(8000);
  // 8000 / 8 = 1000 control bytes; the last 3 are the end reference and its own control byte.
  EXPECT_LE(compressedRtf::compress(random).size(), 16 + 8000 + 1000 + 3u);
}

TEST(CompressedRtf, UncompressedStreamsAreRead) {
  Bytes stream(16);
  // 12 header bytes after this field plus 9 of contents; the raw size of 7 is what cuts off the
  // padding.
  setField(stream, 0, 12 + 9);
  setField(stream, 4, 7);
  setField(stream, 8, compressedRtf::kUncompressedType);
  const Bytes raw = bytesOf("{\\rtf1}..");  // two bytes of padding after the text
  stream.insert(stream.end(), raw.begin(), raw.end());
  Bytes text;
  ASSERT_EQ(compressedRtf::decompress(stream, text), S_OK);
  EXPECT_EQ(textOf(text), "{\\rtf1}");
}

TEST(CompressedRtf, CorruptStreamsAreRefused) {
  const Bytes good = compressedRtf::compress(bytesOf("{\\rtf1\\ansi hello hello hello}"));
  auto changed = [&](auto change) {
    Bytes stream = good;
    change(stream);
    return stream;
  };
  // The sealed cases each break one rule. 0x12C2 is offset 0x12C = 300 with length 2 + 2 = 4,
  // which fits the raw size of 4, so only the offset is at fault. Control byte 0x04 marks two
  // literals and then a reference, so 'b' overruns a raw size of 1.
  const struct {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"shorter than a header", Bytes(good.begin(), good.begin() + 15)},
      {"unknown type", changed([](Bytes& s) { setField(s, 8, 0x12345678); })},
      {"wrong crc", changed([](Bytes& s) { s[12] ^= 1; })},
      {"compressed size below 12", changed([](Bytes& s) { setField(s, 0, 11); })},
      {"contents cut", Bytes(good.begin(), good.end() - 1)},
      {"raw size beyond what the contents can give", changed([](Bytes& s) { setField(s, 4, 0xFFFFFFF0); })},
      {"raw size longer than the text", changed([](Bytes& s) { setField(s, 4, field(s, 4) + 1); })},
      {"raw size shorter than the text", changed([](Bytes& s) { setField(s, 4, field(s, 4) - 1); })},
      {"uncompressed text longer than the contents", changed([](Bytes& s) {
         setField(s, 8, compressedRtf::kUncompressedType);
         // The contents are the size field less 12, so less 11 claims one byte too many.
         setField(s, 4, field(s, 0) - 11);
       })},
      // The window holds only the dictionary at the start: offset 300 was never written.
      {"reference before the start of the output", sealed(4, {0x01, 0x12, 0xC2, 0x00, 0x00})},
      {"no end reference", sealed(3, {0x00, 'a', 'b', 'c'})},
      {"reference cut in half", sealed(1, {0x02, 'a', 0x0D})},
      {"literal past the raw size", sealed(1, {0x04, 'a', 'b', 0x0D, 0x10})},
  };
  for (const auto& entry : cases) {
    // Starts non-empty to prove that a refusal clears the output.
    Bytes text{'x'};
    EXPECT_EQ(compressedRtf::decompress(entry.stream, text), MAPI_E_CORRUPT_DATA) << entry.name;
    EXPECT_TRUE(text.empty()) << entry.name;
  }
  // Bytes after the contents are not part of the stream.
  Bytes padded = good;
  padded.push_back(0xEE);
  Bytes text;
  EXPECT_EQ(compressedRtf::decompress(padded, text), S_OK);
}

}  // namespace
