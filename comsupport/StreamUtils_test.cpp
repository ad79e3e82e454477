/*
 * Checks the streamUtils operations on DataStream storages, with CFaultyStream wrapped around one
 * where a stream has to fail, write short or have its calls counted. A typical test builds its
 * input with streamOf, runs one operation and compares content through bytesOf, which puts the
 * position back so that the position can still be asserted afterwards. hresultOfCall turns a
 * raised HResultException into a value to compare, and utf16Bytes gives the bytes expected of wide
 * text. The last two tests drive ComStreamDeviceT, first inside Boost streams and then directly.
 */
#include "comsupport/StreamUtils.h"

#include <gtest/gtest.h>

#include <boost/iostreams/stream.hpp>
#include <stdexcept>
#include <string>

#include "comsupport/ComStreamDevice.h"
#include "comsupport/IConvFilter.h"
#include "comsupport/testing/StreamTesting.h"

namespace {

using streamUtils::DetectedCodePage;
using vesk::testing::CFaultyStream;
using vesk::testing::pattern;

// The tests rely on the new stream standing at offset 0, since many read from it without a rewind.
// The size is passed along with the data, so zero bytes inside `bytes` survive. EXPECT is used
// because an ASSERT cannot stand in a function that returns a value.
ComPtr<IStream> streamOf(const std::string& bytes, StreamStorageKind kind = StreamStorageKind::Memory) {
  ComPtr<IStream> stream;
  EXPECT_EQ(DataStream::create(kind, false, false, false, stream.put(), bytes.data(), static_cast<ULONG>(bytes.size())),
            S_OK);
  return stream;
}

// Everything in the stream, its position left as it was.
std::string bytesOf(IStream* stream) {
  const std::uint64_t position = streamUtils::longPos(stream);
  streamUtils::rewind(stream);
  std::string bytes;
  char piece[4096];
  // A failed read ends the loop just as the end of the stream does, so a read error shows up as
  // missing bytes in the comparison.
  for (ULONG done = 0; SUCCEEDED(stream->Read(piece, sizeof piece, &done)) && done != 0;) bytes.append(piece, done);
  streamUtils::seek(stream, static_cast<std::int64_t>(position), STREAM_SEEK_SET);
  return bytes;
}

// Takes the units in the machine's own byte order, which equals the little-endian form in the
// stream only on a little-endian machine. A character outside the BMP counts as two units, so four
// bytes.
std::string utf16Bytes(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// Only HResultException is turned into a value. Any other exception type passes through to the
// test framework, which is why the overflow and iconv failures are checked with EXPECT_THROW
// instead.
HRESULT hresultOfCall(const std::function<void()>& call) {
  try {
    call();
  } catch (const HResultException& error) {
    return error.getHResult();
  }
  return S_OK;
}

TEST(StreamUtilsTest, NullStreamsAreRefused) {
  const auto stream = streamOf("x");
  char buffer[4];
  // Each entry passes exactly one null and is otherwise valid, so E_INVALIDARG can only come from
  // that argument. Entry 7 has a good stream but a null buffer. A failure prints the index,
  // counted from 0, so new entries shift the numbers after them.
  const std::vector<std::function<void()>> calls = {
      [] { streamUtils::rewind(nullptr); },
      [] { streamUtils::seek(nullptr, 0, STREAM_SEEK_SET); },
      [] { streamUtils::longPos(nullptr); },
      [&] { streamUtils::copy(nullptr, stream.get(), false); },
      [&] { streamUtils::copy(stream.get(), nullptr, false); },
      [] { streamUtils::getStreamSize(nullptr); },
      [&] { streamUtils::readToBuffer(nullptr, buffer, sizeof buffer, false); },
      [&] { streamUtils::readToBuffer(stream.get(), nullptr, 4, false); },
      [] { streamUtils::writeString(nullptr, std::string("x")); },
      [] { streamUtils::detectTextCodePage(nullptr, 1252, 0); },
      [&] { streamUtils::multibyteToUnicode(nullptr, stream.get(), 1252); },
      [&] { streamUtils::multibyteToUnicode(stream.get(), nullptr, 1252); },
      [] { streamUtils::ComStreamDeviceT<char> device(nullptr); },
      [] { streamUtils::ComStreamDeviceT<wchar_t> device(nullptr); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(hresultOfCall(calls[i]), E_INVALIDARG) << "call " << i;
}

TEST(StreamUtilsTest, CopyTakesTheRestAndCanKeepTheSourcePosition) {
  const auto source = streamOf("0123456789");
  streamUtils::seek(source.get(), 4, STREAM_SEEK_SET);
  const auto kept = streamOf("");
  streamUtils::copy(source.get(), kept.get(), true);
  EXPECT_EQ(bytesOf(kept.get()), "456789");
  EXPECT_EQ(streamUtils::longPos(kept.get()), 6u);
  EXPECT_EQ(streamUtils::longPos(source.get()), 4u);

  const auto moved = streamOf("");
  // Starts at 4 again only because the copy before it put the source back; this time the source is
  // left at its end, 10.
  streamUtils::copy(source.get(), moved.get(), false);
  EXPECT_EQ(bytesOf(moved.get()), "456789");
  EXPECT_EQ(streamUtils::longPos(source.get()), 10u);

  const auto watched = CFaultyStream::over(source.get());
  EXPECT_EQ(hresultOfCall([&] { streamUtils::copy(watched.get(), watched.get(), false); }), E_INVALIDARG);
  // No call at all may reach the stream: the refusal has to come from comparing the two pointers,
  // before anything is read or moved.
  EXPECT_EQ(watched->calls, 0);
}

TEST(StreamUtilsTest, SizeIsRefusedFromFourGibibytes) {
  EXPECT_EQ(streamUtils::getStreamSize(streamOf("12345").get()), 5u);
  // The sizes below are set rather than written, and a temporary file carries them so that no 4
  // GiB memory block is needed. 0xFFFFFFFF is the largest size a ULONG can hold; one byte more
  // must be refused, not cut down to 0.
  const auto large = streamOf("", StreamStorageKind::TemporaryFile);
  ULARGE_INTEGER size{};
  size.QuadPart = 0x100000000ULL - 1;
  ASSERT_EQ(large->SetSize(size), S_OK);
  EXPECT_EQ(streamUtils::getStreamSize(large.get()), 0xFFFFFFFFu);
  size.QuadPart += 1;
  ASSERT_EQ(large->SetSize(size), S_OK);
  EXPECT_EQ(hresultOfCall([&] { streamUtils::getStreamSize(large.get()); }), MEM_E_INVALID_SIZE);
}

TEST(StreamUtilsTest, ReadToBufferLeavesAClosingZero) {
  const auto stream = streamOf(pattern(100, 1));
  char buffer[10];
  // Filled with 'x' so that the zero found in buffer[9] must have been put there by the call. Of
  // the 10 bytes, 9 are for data.
  std::fill(std::begin(buffer), std::end(buffer), 'x');
  EXPECT_EQ(streamUtils::readToBuffer(stream.get(), buffer, sizeof buffer, true), 9u);
  EXPECT_EQ(std::string(buffer, 9), pattern(9, 1));
  EXPECT_EQ(buffer[9], '\0');

  const auto shortStream = streamOf("abc");
  // Three bytes are there but nine are asked for, which `exact` turns into an error.
  EXPECT_EQ(hresultOfCall([&] { streamUtils::readToBuffer(shortStream.get(), buffer, sizeof buffer, true); }),
            STG_E_READFAULT);
  // The failed read may have moved the position, so the next one must start from a known place.
  streamUtils::rewind(shortStream.get());
  EXPECT_EQ(streamUtils::readToBuffer(shortStream.get(), buffer, sizeof buffer, false), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_THROW(streamUtils::readToBuffer(shortStream.get(), buffer, 0, false), std::overflow_error);
}

TEST(StreamUtilsTest, StringsAreWrittenWithoutTerminatorOrMark) {
  const auto stream = streamOf("");
  streamUtils::writeString(stream.get(), "narrow", 0);
  streamUtils::writeString(stream.get(), "abcdef", 2);
  // The cast selects the narrow overload; a bare nullptr would fit several pointer overloads
  // equally well.
  streamUtils::writeString(stream.get(), static_cast<const char*>(nullptr), 0);
  streamUtils::writeString(stream.get(), std::string("s\0t", 3));
  streamUtils::writeString(stream.get(), reinterpret_cast<const BYTE*>("raw"), std::size_t{3});
  // 6 bytes of "narrow", 2 of "abcdef", none for the null text, 3 with a zero in the middle and 3
  // raw ones make 14. The explicit length keeps the inner zero in the expected string.
  EXPECT_EQ(bytesOf(stream.get()), std::string("narrowabs\0traw", 14));

  const auto wide = streamOf("");
  streamUtils::writeString(wide.get(), u"wide", 0);
  streamUtils::writeString(wide.get(), std::u16string(u"\u00e9"));
  // The wide string holds the program's own characters, so this one must come out as a surrogate
  // pair. With "wide" and the accented letter that makes 4 + 1 + 2 = 7 units, or 14 bytes.
  streamUtils::writeString(wide.get(), std::wstring(L"\U0001F600"));
  EXPECT_EQ(bytesOf(wide.get()), utf16Bytes(u"wide\u00e9\U0001F600"));
}

// One row of the detection table. In the rows below, the second member of `expected` is true
// exactly where the content itself settles on UTF-8, and false where the declared or the fallback
// code page is the answer.
struct DetectionCase {
  const char* name;
  std::string bytes;
  std::uint16_t defaultCodePage;
  std::uint16_t fallbackCodePage;
  DetectedCodePage expected;
};

// The rows pin the thresholds: one valid sequence does not overturn a declared 1252, two do. With
// an unfinished sequence at the end, three valid ones are too few and five are enough. A declared
// 65001 gives way to a non-zero fallback when there is no valid sequence, but stays when two valid
// ones stand beside two bad bytes. In "sequence across pieces" the first sequence lies at offsets
// 4095 and 4096, across a 4096-byte boundary.
TEST(StreamUtilsTest, DetectsUtf8FromTheWholeStream) {
  const std::string e9 = "\xC3\xA9";
  const std::string padding(4095, 'a');
  const DetectionCase cases[] = {
      {"empty", "", 1252, 0, {1252, false}},
      {"empty declared UTF-8", "", 65001, 1252, {65001, false}},
      {"mark only", "\xEF\xBB\xBF", 1252, 0, {65001, true}},
      {"mark not at the start", "a\xEF\xBB\xBF", 1252, 0, {1252, false}},
      {"one sequence", "caf" + e9, 1252, 0, {1252, false}},
      {"two sequences", e9 + " " + e9, 1252, 0, {65001, true}},
      {"Latin-1 declared UTF-8", "\xE9 \xE8 ", 65001, 1252, {1252, false}},
      {"no fallback", "\xE9 \xE8 ", 65001, 0, {65001, false}},
      {"declared Latin-1", "\xE9 \xE8 ", 1252, 850, {1252, false}},
      {"open sequence counts as bad", e9 + e9 + e9 + "\xE2\x82", 1252, 0, {1252, false}},
      {"open sequence outweighed", e9 + e9 + e9 + e9 + e9 + "\xE2\x82", 1252, 0, {65001, true}},
      {"sequence across pieces", padding + e9 + e9, 1252, 0, {65001, true}},
      {"bad bytes outweigh", e9 + e9 + "\xFF\xFF", 65001, 1252, {65001, false}},
  };
  for (const DetectionCase& c : cases) {
    const auto stream = streamOf(c.bytes);
    EXPECT_EQ(streamUtils::detectTextCodePage(stream.get(), c.defaultCodePage, c.fallbackCodePage), c.expected)
        << c.name;
  }
}

TEST(StreamUtilsTest, OverlongAndSurrogateFormsAreNeverSequences) {
  // Each is bad: declared UTF-8, they take the fallback, which a valid sequence would not.
  for (const std::string bytes : {"\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF0\x80\x80\x80",
                                  "\xF4\x90\x80\x80", "\xF5\x80", "\x80", "\xC3"}) {
    const auto stream = streamOf(bytes);
    EXPECT_EQ(streamUtils::detectTextCodePage(stream.get(), 65001, 1252), (DetectedCodePage{1252, false}))
        << std::hex << static_cast<int>(static_cast<unsigned char>(bytes[0]));
  }
  // The largest forms that are valid.
  const auto valid = streamOf("\xF4\x8F\xBF\xBF\xED\x9F\xBF\xEF\xBF\xBF");
  EXPECT_EQ(streamUtils::detectTextCodePage(valid.get(), 1252, 0), (DetectedCodePage{65001, true}));
}

TEST(StreamUtilsTest, DetectionKeepsThePosition) {
  const auto stream = streamOf("\xC3\xA9-\xC3\xA9");
  // Offset 3 is where the second sequence starts. Judged from there, the text would hold a single
  // sequence and stay 1252, so the 65001 below also shows that detection begins at offset 0.
  streamUtils::seek(stream.get(), 3, STREAM_SEEK_SET);
  EXPECT_EQ(streamUtils::detectTextCodePage(stream.get(), 1252, 0), (DetectedCodePage{65001, true}));
  EXPECT_EQ(streamUtils::longPos(stream.get()), 3u);

  const auto failing = CFaultyStream::over(stream.get());
  failing->readsLeft = 0;
  EXPECT_EQ(hresultOfCall([&] { streamUtils::detectTextCodePage(failing.get(), 1252, 0); }), STG_E_READFAULT);
  // The position is asked of the inner stream, since the wrapper is the one whose reads fail.
  EXPECT_EQ(streamUtils::longPos(stream.get()), 3u);
}

TEST(StreamUtilsTest, DecodesACodePageIntoUtf16) {
  struct Case {
    std::string bytes;
    UINT codePage;
    std::u16string text;
  };
  // The euro sign's three bytes start at offset 4095, so the first 4096-byte piece ends after one
  // of them and the decoder has to carry it over. The emoji after it becomes two units, which
  // gives 4095 + 1 + 2 = 4098 units and a destination position of 8196.
  const std::string longUtf8 = std::string(4095, 'a') + "\xE2\x82\xAC" + "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"caf\xE9 \x80", 1252, u"caf\u00e9 \u20ac"},
      {"caf\xE9", 0, u"caf\u00e9"},
      {longUtf8, 65001, std::u16string(4095, u'a') + u"\u20ac\U0001F600"},
      {"ok\xFFstill\xE2\x82", 65001, u"okstill"},
  };
  for (const Case& c : cases) {
    const auto source = streamOf(c.bytes);
    const auto destination = streamOf("");
    streamUtils::multibyteToUnicode(source.get(), destination.get(), c.codePage);
    EXPECT_EQ(bytesOf(destination.get()), utf16Bytes(c.text)) << c.codePage;
    // The source ends at its last byte even when bytes were skipped or an open sequence was
    // dropped.
    EXPECT_EQ(streamUtils::longPos(source.get()), c.bytes.size());
    EXPECT_EQ(streamUtils::longPos(destination.get()), c.text.size() * 2);
  }
  const auto source = streamOf("x");
  const auto destination = streamOf("");
  EXPECT_THROW(streamUtils::multibyteToUnicode(source.get(), destination.get(), 10001), streamUtils::IConvException);
}

TEST(StreamUtilsTest, DecodingReportsAFailedOrShortDestination) {
  // 10001 bytes take three pieces of 4096, so a destination that accepts one write still has to
  // take another, and the error must surface from the middle of the work.
  const std::string bytes = pattern(10000) + "\xE9";
  struct Case {
    int writesLeft;
    ULONG writeLimit;
    HRESULT expected;
  };
  for (const Case& c :
       {Case{0, ~0u, STG_E_WRITEFAULT}, Case{1, ~0u, STG_E_WRITEFAULT}, Case{-1, 100, STG_E_MEDIUMFULL}}) {
    const auto source = streamOf(bytes);
    const auto inner = streamOf("");
    const auto destination = CFaultyStream::over(inner.get());
    destination->writesLeft = c.writesLeft;
    destination->writeLimit = c.writeLimit;
    EXPECT_EQ(hresultOfCall([&] { streamUtils::multibyteToUnicode(source.get(), destination.get(), 1252); }),
              c.expected)
        << c.writesLeft;
  }
}

TEST(StreamUtilsTest, CreatesStreamsByKind) {
  for (const ULONG kind : {0u, 1u, 2u}) {
    ComPtr<IStream> stream;
    ASSERT_EQ(streamUtils::createStream(kind, stream.put(), false, false, false), S_OK) << kind;
    streamUtils::writeString(stream.get(), std::string("data"));
    EXPECT_EQ(bytesOf(stream.get()), "data");

    ComPtr<IStream> readOnly;
    ASSERT_EQ(streamUtils::createStream(kind, readOnly.put(), true, false, false), S_OK);
    EXPECT_EQ(readOnly->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
  }
  // A marker that is never dereferenced; it only shows that a refused kind does not even set the
  // pointer to null.
  IStream* untouched = reinterpret_cast<IStream*>(0x1234);
  for (const ULONG kind : {3u, 5u, ~0u}) {
    EXPECT_EQ(streamUtils::createStream(kind, &untouched, false, false, false), E_INVALIDARG);
    EXPECT_EQ(untouched, reinterpret_cast<IStream*>(0x1234));
  }
}

TEST(StreamUtilsTest, DevicesMakeStandardStreams) {
  const auto stream = streamOf("");
  {
    // The inner scope matters: the Boost stream buffers its output, and its destructor flushes the
    // rest before bytesOf looks at the stream.
    boost::iostreams::stream<streamUtils::ComStreamDeviceT<wchar_t>> wide{
        streamUtils::ComStreamDeviceT<wchar_t>(stream.get())};
    wide << L"h\u00e9\U0001F600" << std::wstring(5000, L'z');
  }
  EXPECT_EQ(bytesOf(stream.get()), utf16Bytes(u"h\u00e9\U0001F600" + std::u16string(5000, u'z')));

  streamUtils::rewind(stream.get());
  boost::iostreams::stream<streamUtils::ComStreamDeviceT<wchar_t>> wideIn{
      streamUtils::ComStreamDeviceT<wchar_t>(stream.get())};
  // 5003 counts wide characters, the emoji being one of them, while the stream holds 5004 UTF-16
  // units.
  std::wstring text(5003, L'\0');
  wideIn.read(text.data(), 5003);
  EXPECT_EQ(text, L"h\u00e9\U0001F600" + std::wstring(5000, L'z'));

  const auto narrowStream = streamOf("line one\nline two\n");
  boost::iostreams::stream<streamUtils::ComStreamDeviceT<char>> narrow{
      streamUtils::ComStreamDeviceT<char>(narrowStream.get())};
  std::string line;
  ASSERT_TRUE(std::getline(narrow, line));
  EXPECT_EQ(line, "line one");
  // Four bytes before the end of the 18 is offset 14, the start of "two\n". The seek also has to
  // discard what the first getline had buffered.
  narrow.seekg(-4, std::ios_base::end);
  ASSERT_TRUE(std::getline(narrow, line));
  EXPECT_EQ(line, "two");
}

TEST(StreamUtilsTest, WideDeviceJoinsPairsAtTheEndOfARead) {
  // In the first case the read takes four units for three characters and stops at byte 8; in the
  // second the unit after the lone D83D is not its partner, so the position stays at 6. That
  // literal is split in two because 'c' is a hex digit and would otherwise join the escape.
  struct Case {
    std::u16string units;
    std::wstring first;
    ULONGLONG positionAfter;
  };
  // Asked for three characters: a pair whose first unit comes third is read whole; a
  // lone first unit leaves the unit after it in the stream.
  const Case cases[] = {
      {u"ab\U0001F600c", L"ab\U0001F600", 8},
      {u"ab\xD83D"
       u"c",
       L"ab\xD83D", 6},
      {u"ab\xD83D", L"ab\xD83D", 6},
  };
  for (const Case& c : cases) {
    const auto stream = streamOf(utf16Bytes(c.units));
    streamUtils::ComStreamDeviceT<wchar_t> device(stream.get());
    wchar_t buffer[3] = {};
    ASSERT_EQ(device.read(buffer, 3), static_cast<std::streamsize>(c.first.size()));
    EXPECT_EQ(std::wstring(buffer, c.first.size()), c.first);
    EXPECT_EQ(streamUtils::longPos(stream.get()), c.positionAfter);
  }

  // Five bytes: two whole units and half of one. The half is never delivered as a character, and
  // the read after the two whole ones reports the end with -1. Seeks on the wide device count
  // bytes, not characters: one before the end of 5 is 4.
  const auto odd = streamOf(utf16Bytes(u"ab") + "c");
  streamUtils::ComStreamDeviceT<wchar_t> device(odd.get());
  wchar_t buffer[4] = {};
  EXPECT_EQ(device.read(buffer, 4), 2);
  EXPECT_EQ(std::wstring(buffer, 2), L"ab");
  EXPECT_EQ(device.read(buffer, 4), -1);
  EXPECT_EQ(device.seek(1, std::ios_base::beg), 1);
  EXPECT_EQ(device.seek(-1, std::ios_base::end), 4);
  EXPECT_EQ(hresultOfCall([&] { device.seek(0, std::ios_base::seekdir(99)); }), E_INVALIDARG);
}

}  // namespace
