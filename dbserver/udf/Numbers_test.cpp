/*
 * Checks the numeric and key functions against fixed values, partly through tables whose rows run
 * in a loop with a trace naming the row that failed. Many of the values sit at a boundary: sign
 * bits, the widest counters, lengths outside the buffer and the first order that is refused. Only
 * the clock has no fixed answer, so it is compared with time() within a tolerance.
 */
#include "dbserver/udf/Numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using cacheudf::changesCombine;

TEST(CacheUdfNumbers, ChangesCombineLayout) {
  struct Case {
    std::int32_t props, moved;
    char isNew, nested;
    std::int64_t expected;
  };
  // In the last row both counters are -1 and fill their fields: 31 bits plus 30 bits set bits 0 to
  // 60, which is 0x1FFFFFFFFFFFFFFF, and both flag bits stay clear.
  const Case cases[] = {
      {0, 0, 'F', 'F', 0},
      {1, 0, 'F', 'F', 1},
      {0, 1, 'F', 'F', std::int64_t{1} << 31},
      {0, 0, 'T', 'F', std::int64_t{1} << 61},
      {0, 0, 'F', 'T', std::int64_t{1} << 62},
      {0x7FFFFFFF, 0x3FFFFFFF, 'T', 'T', 0x7FFFFFFFFFFFFFFFLL},
      {5, 3, 'T', 'F', (std::int64_t{1} << 61) | (std::int64_t{3} << 31) | 5},
      // Counters whose kept bits are all 0 still show as changed.
      {INT32_MIN, 0, 'F', 'F', 1},
      {0, 0x40000000, 'F', 'F', std::int64_t{1} << 31},
      // Only the upper-case T marks a flag.
      {0, 0, 't', 'x', 0},
      {-1, -1, 'F', 'F', 0x1FFFFFFFFFFFFFFFLL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.props << "/" << c.moved << "/" << c.isNew << c.nested);
    EXPECT_EQ(changesCombine(c.props, c.moved, c.isNew, c.nested), c.expected);
  }
}

TEST(CacheUdfNumbers, XidKeyIsGuidThenSixBigEndianBytes) {
  const std::uint8_t guid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const auto key = cacheudf::xidKey(0x0000010203040506LL, guid);
  const std::uint8_t expected[22] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                     0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  // Both sides become strings of explicit length, so zero bytes are compared like the others.
  EXPECT_EQ(std::string(key.begin(), key.end()), std::string(std::begin(expected), std::end(expected)));

  // A store base of 1 ends in 00 00 00 00 00 01; bits above 48 are dropped.
  const auto small = cacheudf::xidKey(1, guid);
  // The length 6 is needed, because without it the literal would end at its first zero byte.
  EXPECT_EQ(std::string(small.begin() + 16, small.end()), std::string("\0\0\0\0\0\1", 6));
  // All 64 bits of -1 are set, yet only six FF bytes may follow the GUID.
  const auto wide = cacheudf::xidKey(-1, guid);
  EXPECT_EQ(std::string(wide.begin() + 16, wide.end()), std::string(6, '\xFF'));
}

TEST(CacheUdfNumbers, NumberBytesAndGeneratorParts) {
  struct Case {
    std::int64_t number;
    int length;
    std::string expected;
  };
  // Lengths 9 and -5 exercise the clamp at both ends; length 1 shows that the low byte is kept and
  // the upper one dropped.
  const Case cases[] = {
      {0x0102, 4, std::string("\0\0\x01\x02", 4)},
      {0x0102, 1, "\x02"},
      {0x0102030405060708LL, 8, "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {0x0102030405060708LL, 9, "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {-1, 3, "\xFF\xFF\xFF"},
      {7, 0, ""},
      {7, -5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.number << " in " << c.length);
    std::uint8_t bytes[8] = {};
    const std::size_t count = cacheudf::numberAsBytes(c.number, c.length, bytes);
    // Building the string from count checks the returned length together with the bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), count), c.expected);
  }

  EXPECT_EQ(cacheudf::lowerPart(0x100000001LL), 1);
  EXPECT_EQ(cacheudf::lowerPart(0xFFFFFFFFLL), -1);
  EXPECT_EQ(cacheudf::lowerPart(-2), -2);
  EXPECT_EQ(cacheudf::clearBits(7, 2), 5);
  // Clearing the sign bit of a number with all bits set leaves the largest positive value.
  EXPECT_EQ(cacheudf::clearBits(-1, INT32_MIN), INT32_MAX);
  EXPECT_EQ(cacheudf::clearBits(0x1234, 0), 0x1234);
}

TEST(CacheUdfNumbers, StoresStartInRangesOfTheirOwn) {
  EXPECT_EQ(cacheudf::orderToInitialVersion(1), 0x100000000LL);
  EXPECT_EQ(cacheudf::orderToInitialVersion(3), 0x300000000LL);
  // The highest order accepted; 0x80000000 below is the first one above the range and gives 0.
  EXPECT_EQ(cacheudf::orderToInitialVersion(0x7FFFFFFF), 0x7FFFFFFF00000000LL);
  EXPECT_EQ(cacheudf::orderToInitialVersion(0), 0);
  EXPECT_EQ(cacheudf::orderToInitialVersion(-4), 0);
  EXPECT_EQ(cacheudf::orderToInitialVersion(0x80000000LL), 0);
}

TEST(CacheUdfNumbers, FileTimeNowIsUtc) {
  const std::int64_t now = cacheudf::fileTimeNow();
  const std::int64_t unixNow = static_cast<std::int64_t>(std::time(nullptr));
  // Dividing by 10,000,000 turns 100 ns units into seconds since 1601, and 11644473600 is the
  // number of seconds from 1601 to 1970. Five seconds allow for the time between the two clock
  // readings, but not for a time zone offset.
  EXPECT_NEAR(static_cast<double>(now / 10000000 - 11644473600LL), static_cast<double>(unixNow), 5.0);
}

}  // namespace
