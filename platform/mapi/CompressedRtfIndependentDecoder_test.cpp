// What the compressor writes is read by an independent decoder: libytnef's. Its header
// defines BYTE, DWORD and ULONG as macros, so it is included here only, after every
// header of ours.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/mapi/CompressedRtf.h"
#include "platform/mapi/testing/RtfSamples.h"

// A C library whose header declares no C linkage of its own.
extern "C" {
#include <ytnef.h>
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// The text libytnef decodes from a compressed stream; empty when it refuses it.
Bytes decodedByYtnef(Bytes stream) {
  variableLength value{stream.data(), static_cast<int>(stream.size())};
  int size = 0;
  unsigned char* text = DecompressRTF(&value, &size);
  if (text == nullptr) return {};
  Bytes result(text, text + size);
  std::free(text);
  return result;
}

// libytnef's initial dictionary holds LF CR where the format has CR LF (it decodes the
// format's own first example to a text ending in LF CR), so a text with line ends may
// decode differently there; the corpus has none, and the dictionary is cut before them.
TEST(CompressedRtfIndependentDecoder, ReadsWhatTheCompressorWrites) {
  const std::string dictionary(compressedRtf::initialDictionary().substr(0, 168));
  const std::string hello = "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}";
  const struct {
    const char* name;
    Bytes text;
  } corpus[] = {
      {"a few bytes", Bytes(hello.begin(), hello.end())},
      {"the initial dictionary up to its line end", Bytes(dictionary.begin(), dictionary.end())},
      {"repetitive", Bytes(50000, '{')},
      {"random", vesk::testing::randomBytes(100000)},
      {"rtf 1 MB", vesk::testing::rtfBody(1024 * 1024, false)},
  };
  for (const auto& entry : corpus) {
    EXPECT_TRUE(decodedByYtnef(compressedRtf::compress(entry.text)) == entry.text) << entry.name;
  }
}

}  // namespace
