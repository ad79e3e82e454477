#include "comsupport/IConvFilter.h"

#include <gtest/gtest.h>

#include <boost/iostreams/stream.hpp>
#include <cerrno>
#include <initializer_list>
#include <sstream>
#include <string>

namespace {

using streamUtils::IConvException;
using streamUtils::IConvFilter;

// Feeds the pieces one write each, checking the output after each, then closes.
struct Feed {
  std::string piece;
  std::wstring outputAfter;
};

void expectFeeds(std::uint32_t codePage, std::initializer_list<Feed> feeds, const std::wstring& afterClose) {
  std::wostringstream output;
  IConvFilter filter(output, codePage);
  for (const Feed& feed : feeds) {
    EXPECT_EQ(filter.write(feed.piece.data(), static_cast<std::streamsize>(feed.piece.size())),
              static_cast<std::streamsize>(feed.piece.size()));
    EXPECT_EQ(output.str(), feed.outputAfter) << codePage;
  }
  filter.close();
  EXPECT_EQ(output.str(), afterClose) << codePage;
}

TEST(IConvFilter, SequencesSplitAcrossWritesDecodeWhole) {
  expectFeeds(65001, {{"\xC3", L""}, {"\xA9", L"\u00E9"}}, L"\u00E9");
  expectFeeds(65001, {{"a\xF0\x9F", L"a"}, {"\x98", L"a"}, {"\x80z", L"a\U0001F600z"}}, L"a\U0001F600z");
  expectFeeds(932, {{"\x93", L""}, {"\xFA\x96", L"\u65E5"}, {"\x7B", L"\u65E5\u672C"}}, L"\u65E5\u672C");
  // The shift state of a stateful code page carries over too.
  expectFeeds(50220, {{"\x1B$B", L""}, {"F|", L"\u65E5"}, {"\x1B(Ba", L"\u65E5a"}}, L"\u65E5a");
  // UTF-16: a surrogate pair split in two, then an unpaired surrogate skipped as one unit.
  const std::string pairEnd{'\x00', '\xDE', 'A', '\x00'};
  const std::string loneThenB{'\x00', '\xD8', 'B', '\x00'};
  expectFeeds(1200, {{"\x3D\xD8", L""}, {pairEnd, L"\U0001F600A"}, {loneThenB, L"\U0001F600AB"}}, L"\U0001F600AB");
}

TEST(IConvFilter, IncompleteTailIsDroppedOnCloseAndInvalidBytesSkipped) {
  expectFeeds(65001, {{"\xC3", L""}}, L"");
  expectFeeds(65001,
              {{"a\xFF"
                "b",
                L"ab"}},
              L"ab");
  expectFeeds(10000, {{"caf\x8E", L"caf\u00E9"}}, L"caf\u00E9");  // Mac Roman, under its glibc name
  // glibc's 949 steps over the undefined pair A2 E8 before it reports it: what follows stays.
  expectFeeds(949, {{"\xA2\xE8", L""}}, L"");
  expectFeeds(949,
              {{"\xA2\xE8"
                "A",
                L"A"}},
              L"A");
  expectFeeds(949, {{"x\xA2\xE8\xA2\xE8\xB0\xA1", L"x\uAC00"}, {"\xA2\xE8", L"x\uAC00"}, {"y", L"x\uAC00y"}},
              L"x\uAC00y");
}

TEST(IConvFilter, ConverterThatCannotOpenRaises) {
  std::wostringstream output;
  // No iconv name for 10001; glibc has no Mac Thai (10021).
  for (std::uint32_t codePage : {10001u, 10021u}) {
    IConvFilter filter(output, codePage);
    try {
      filter.write("a", 1);
      FAIL() << codePage;
    } catch (const IConvException& error) {
      EXPECT_STREQ(error.what(), "Can't open iconv converter.");
    }
  }
}

TEST(IConvFilter, WritesAgainAfterCloseAndWorksAsAStream) {
  std::wostringstream output;
  boost::iostreams::stream<IConvFilter> stream(output, 1252);
  stream << "caf\xE9";
  stream.flush();
  EXPECT_EQ(output.str(), L"caf\u00E9");
  stream.close();

  IConvFilter filter(output, 65001);
  filter.write("\xC3", 1);
  filter.close();
  filter.write("\xA9!", 2);  // a fresh converter; the dropped lead byte is gone
  EXPECT_EQ(output.str(), L"caf\u00E9!");
}

// A converter with iconv's contract that writes two units for each input byte while there
// is room, and reports full output while input is left.
struct ExpandingConverter {
  int convert(const char** in, std::size_t* inLeft, char** out, std::size_t* outLeft) {
    while (*inLeft > 0 && *outLeft >= 4) {
      const char16_t units[2] = {static_cast<char16_t>(**in), u'+'};
      std::memcpy(*out, units, sizeof units);
      *out += sizeof units;
      *outLeft -= sizeof units;
      ++*in;
      --*inLeft;
    }
    return *inLeft == 0 ? 0 : E2BIG;
  }
};

TEST(IConvFilter, FullOutputMakesRoomAndOtherFailuresKeepThePendingBytes) {
  ExpandingConverter expanding;
  std::string pending = "abc";
  EXPECT_EQ(streamUtils::iconvFilterDetail::decodePending(expanding, pending, 1, false), u"a+b+c+");
  EXPECT_EQ(pending, "");

  struct Failing {
    int convert(const char**, std::size_t*, char**, std::size_t*) { return EBADF; }
  } failing;
  pending = "xyz";
  EXPECT_THROW(streamUtils::iconvFilterDetail::decodePending(failing, pending, 1, false), IConvException);
  EXPECT_EQ(pending, "xyz");
}

}  // namespace
