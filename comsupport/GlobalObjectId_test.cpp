/*
 * Compares built and converted ids with ones put together by hand. idWith gives its ids a non-zero
 * instance date and creation time, so a test can tell a header that was kept from one that was
 * rebuilt. The constants and the little-endian helpers are written out here again, which makes the
 * expected bytes independent of the code under test. Calls that must refuse an id are also checked
 * for leaving their argument or output untouched.
 */
#include "comsupport/GlobalObjectId.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace {

// The explicit 16 matters: the second byte is zero, and without a length the string would end
// after the first.
const std::string kClassId("\x04\x00\x00\x00\x82\x00\xE0\x00\x74\xC5\xB7\x10\x1A\x82\xE0\x08", 16);
const std::string kNamespace("\x4D\x14\xC6\x8E\x6D\x28\x59\x40\xB1\x9A\x7D\x3D\x1D\xC1\xF8\xD2", 16);

std::uint64_t readLe(const std::string& bytes, std::size_t offset, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

std::string le32(std::uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// An id with a set instance date and creation time around data.
std::string idWith(const std::string& data) {
  // The date bytes are year 0x07E8, month 5 and day 0x11, that is 17 May 2024, with the year's
  // high byte first.
  return kClassId + std::string("\x07\xE8\x05\x11", 4) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) +
         std::string(8, '\0') + le32(static_cast<std::uint32_t>(data.size())) + data;
}

std::string vCal(const std::string& uid) { return std::string("vCal-Uid\x01\x00\x00\x00", 12) + uid; }

std::uint64_t fileTimeNow() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  const auto ticks = std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(ticks.count() + 116444736000000000LL);
}

TEST(GlobalObjectId, BuildsTheNamespaceAndPlainForms) {
  const std::string inNamespace = GlobalObjectId::build("ABC", true);
  // 40 header bytes, 16 of the namespace GUID and 3 of the UID make 59; the size field counts only
  // the last two, 19.
  ASSERT_EQ(inNamespace.size(), 59u);
  EXPECT_EQ(inNamespace.substr(0, 16), kClassId);
  EXPECT_EQ(inNamespace.substr(16, 20), std::string(20, '\0'));
  EXPECT_EQ(readLe(inNamespace, 36, 4), 19u);
  EXPECT_EQ(inNamespace.substr(40), kNamespace + "abc");

  // The clock is read on both sides of the call, so the creation time can be bounded without
  // knowing it exactly.
  const std::uint64_t before = fileTimeNow();
  const std::string plain = GlobalObjectId::fromUid("AB\xC3\x89");
  const std::uint64_t after = fileTimeNow();
  ASSERT_EQ(plain.size(), 44u);
  EXPECT_EQ(readLe(plain, 36, 4), 4u);
  EXPECT_EQ(plain.substr(40), "AB\xC3\x89");
  EXPECT_EQ(plain.substr(28, 8), std::string(8, '\0'));
  // The creation time is a FILETIME, as the published format defines it.
  const std::uint64_t created = readLe(plain, 20, 8);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);

  // Non-ASCII bytes are never lowered; an empty UID stands for a new GUID.
  EXPECT_EQ(GlobalObjectId::build("\xC3\x89Z", true).substr(56), "\xC3\x89z");
  const std::string first = GlobalObjectId::build("", false);
  const std::string second = GlobalObjectId::build("", false);
  // A new GUID gives 16 data bytes, so 40 + 16 = 56; the namespace form puts its own GUID in front
  // and reaches 72.
  EXPECT_EQ(first.size(), 56u);
  EXPECT_NE(first.substr(40), second.substr(40));
  EXPECT_EQ(GlobalObjectId::build("", true).size(), 72u);
}

TEST(GlobalObjectId, ClearsTheInstanceDateOfIdsWithTheClassId) {
  std::string id = idWith("uid");
  EXPECT_TRUE(GlobalObjectId::clearInstanceDate(id));
  EXPECT_EQ(id.substr(16, 4), std::string(4, '\0'));
  EXPECT_EQ(id.substr(20, 8), "\x01\x02\x03\x04\x05\x06\x07\x08");

  // 19 bytes is one short of a complete instance date, which ends at offset 20.
  std::string shortId = idWith("uid").substr(0, 19);
  EXPECT_FALSE(GlobalObjectId::clearInstanceDate(shortId));
  EXPECT_EQ(shortId, idWith("uid").substr(0, 19));
  std::string foreign = "X" + idWith("uid").substr(1);
  EXPECT_FALSE(GlobalObjectId::clearInstanceDate(foreign));
  EXPECT_EQ(foreign[16], '\x07');
}

TEST(GlobalObjectId, NormalizesVCalIdsAndNothingElse) {
  std::string out = "untouched";
  // The length 10 takes the final zero byte into the UID. It is dropped in the result, so the data
  // size is 16 + 9 = 25.
  ASSERT_TRUE(GlobalObjectId::normalizeTextUid(idWith(vCal(std::string("Mixed-Uid\0", 10))), out));
  EXPECT_EQ(out.substr(0, 36), idWith("").substr(0, 36));  // instance date and creation time kept
  EXPECT_EQ(readLe(out, 36, 4), 25u);
  EXPECT_EQ(out.substr(40), kNamespace + "Mixed-Uid");
  ASSERT_TRUE(GlobalObjectId::normalizeTextUid(idWith(vCal("NoZero")), out));
  EXPECT_EQ(out.substr(56), "NoZero");

  // Each entry misses one condition: the first three are well-formed but carry other data, the
  // next two fail the length check, and the last has 8 data bytes where the tag needs 12.
  const std::string others[] = {
      idWith("plain uid text"),
      idWith(kNamespace + "abc"),
      idWith(std::string("vCal-Uid\x02\x00\x00\x00uid", 15)),
      idWith(vCal("uid")) + "x",          // size field does not match
      idWith(vCal("uid")).substr(0, 40),  // no data
      idWith("vCal-Uid"),                 // too short for the vCal tag
  };
  for (const std::string& id : others) {
    out = "untouched";
    EXPECT_FALSE(GlobalObjectId::normalizeTextUid(id, out));
    EXPECT_EQ(out, "untouched");
  }
}

TEST(GlobalObjectId, LowersUpperCaseUidsOfTheNamespaceForm) {
  std::string id = idWith(kNamespace + "Meeting-42");
  ASSERT_TRUE(GlobalObjectId::lowerCaseUid(id));
  // Equality with a second build is possible because the namespace form has no time stamp; both
  // headers are zero after the class id.
  EXPECT_EQ(id, GlobalObjectId::build("meeting-42", true));
  EXPECT_EQ(id.substr(16, 20), std::string(20, '\0'));

  // In order: nothing to lower, an empty UID, and two ids with capitals whose data is not in the
  // namespace form.
  for (const std::string& unchanged : {idWith(kNamespace + "meeting-42"), idWith(kNamespace), idWith(vCal("UPPER")),
                                       idWith("PLAIN-UPPER-CASE-TEXT")}) {
    std::string copy = unchanged;
    EXPECT_FALSE(GlobalObjectId::lowerCaseUid(copy));
    EXPECT_EQ(copy, unchanged);
  }
}

TEST(GlobalObjectId, HashAddsBytesAsSignedValues) {
  // One-at-a-time over a byte b, written out: h = b; h += h << 10; h ^= h >> 6; then the finish.
  auto oneAtATime = [](std::uint32_t h) {
    h += h << 10;
    h ^= h >> 6;
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
  };
  EXPECT_EQ(hashBytes(""), 0u);
  EXPECT_EQ(hashBytes("a"), oneAtATime(0x61));
  // Sign extension turns the byte 0xFF into 0xFFFFFFFF before mixing; the next line rules out the
  // unsigned reading.
  EXPECT_EQ(hashBytes("\xFF"), oneAtATime(0xFFFFFFFFu));
  EXPECT_NE(hashBytes("\xFF"), oneAtATime(0xFFu));
  EXPECT_NE(hashBytes("ab"), hashBytes("ba"));
}

}  // namespace
