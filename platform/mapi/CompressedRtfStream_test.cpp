/*
 * Checks the wrapper streams over an in-memory stream, in both directions, and the per-thread
 * count of MAPI initialization. The reading cases damage a good stream in different ways and
 * expect Read and Stat to give the same error; the writing case looks at the underlying bytes
 * before and after Commit.
 */
#include "platform/mapi/CompressedRtfStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/testing/MemoryStream.h"
#include "platform/hresults.h"
#include "platform/mapi/CompressedRtf.h"
#include "platform/mapi/MapiInitialization.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk::testing::MemoryStream;

ComPtr<IStream> wrapper(MemoryStream& underlying, bool forWriting) {
  ComPtr<IStream> stream;
  EXPECT_EQ(compressedRtf::wrapStream(&underlying, forWriting, stream.put()), S_OK);
  return stream;
}

TEST(CompressedRtfStream, CorruptOrCutStreamsFailEveryRead) {
  const std::string text = "{\\rtf1 some text some text}";
  const Bytes good = compressedRtf::compress(Bytes(text.begin(), text.end()));
  Bytes huge = good;
  // Sets the low three bytes of the little-endian size field; the top one stays 0, so 0x00FFFFFF =
  // 16,777,215 is declared. The header passes its checks, and the lack of contents shows only when
  // they are read.
  huge[0] = huge[1] = huge[2] = 0xFF;  // contents of 4 GiB declared, a few bytes there
  const struct {
    const char* name;
    Bytes bytes;
    HRESULT expected;
  } cases[] = {
      {"empty", {}, MAPI_E_CORRUPT_DATA},
      {"cut in the header", Bytes(good.begin(), good.begin() + 10), MAPI_E_CORRUPT_DATA},
      {"cut in the contents", Bytes(good.begin(), good.end() - 3), MAPI_E_CORRUPT_DATA},
      {"declared larger than it is", huge, MAPI_E_CORRUPT_DATA},
  };
  for (const auto& entry : cases) {
    auto underlying = MemoryStream::make(entry.bytes);
    ComPtr<IStream> stream = wrapper(*underlying, false);
    char buffer[16];
    // Not 0, so that the check below proves a failing Read clears it.
    ULONG read = 7;
    EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read), entry.expected) << entry.name;
    EXPECT_EQ(read, 0u) << entry.name;
    STATSTG stat{};
    // Nothing is decoded again here: Stat answers with the result kept from Read.
    EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), entry.expected) << entry.name;
  }
  // A failing read of the underlying stream is passed on.
  auto failing = MemoryStream::make(good);
  failing->failReadsAt = 16;
  char buffer[4];
  EXPECT_EQ(wrapper(*failing, false)->Read(buffer, sizeof buffer, nullptr), STG_E_READFAULT);
}

TEST(CompressedRtfStream, WritesReplaceTheUnderlyingContentOnCommit) {
  auto underlying = MemoryStream::make(Bytes(5000, 0xEE));  // stale bytes to be replaced
  ComPtr<IStream> stream = wrapper(*underlying, true);
  const std::string text = "{\\rtf1\\ansi written in two pieces}";
  ASSERT_EQ(stream->Write(text.data(), 10, nullptr), S_OK);
  ASSERT_EQ(stream->Write(text.data() + 10, static_cast<ULONG>(text.size() - 10), nullptr), S_OK);
  char buffer[4];
  EXPECT_EQ(stream->Read(buffer, sizeof buffer, nullptr), STG_E_ACCESSDENIED);
  EXPECT_EQ(underlying->bytes.size(), 5000u);  // nothing happens before the commit
  ASSERT_EQ(stream->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(underlying->commits, 1);
  Bytes decoded;
  ASSERT_EQ(compressedRtf::decompress(underlying->bytes, decoded), S_OK);
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), text);
  // decompress ignores bytes after the contents, so it takes this comparison to show that none of
  // the 5,000 old bytes are left.
  EXPECT_EQ(underlying->bytes, compressedRtf::compress(decoded));
}

TEST(MapiInitialization, CountsPerThreadAndChecksTheRecord) {
  EXPECT_EQ(mapiInit::initializationsOnThisThread(), 0u);
  MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
  ASSERT_EQ(mapiInit::initialize(&init), S_OK);
  // A missing record is accepted and counts like a full one.
  ASSERT_EQ(mapiInit::initialize(nullptr), S_OK);
  EXPECT_EQ(mapiInit::initializationsOnThisThread(), 2u);
  MAPIINIT_0 newer{MAPI_INIT_VERSION + 1, 0};
  MAPIINIT_0 unknownFlags{MAPI_INIT_VERSION, 0x40000000};
  EXPECT_EQ(mapiInit::initialize(&newer), MAPI_E_VERSION);
  EXPECT_EQ(mapiInit::initialize(&unknownFlags), MAPI_E_UNKNOWN_FLAGS);
  // The two refused calls left the count alone.
  EXPECT_EQ(mapiInit::initializationsOnThisThread(), 2u);
  // This also returns the thread to the count of 0 that the first check expects.
  for (int i = 0; i < 3; ++i) mapiInit::uninitialize();  // one more than held: nothing happens
  EXPECT_EQ(mapiInit::initializationsOnThisThread(), 0u);
}

}  // namespace
