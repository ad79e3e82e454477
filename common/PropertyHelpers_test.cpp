/*
 * Checks the type mapping case by case, then the binary conversions and the splitting of tags.
 */
#include "common/PropertyHelpers.h"

#include <gtest/gtest.h>

namespace {

TEST(PropertyHelpers, NormalizePropType) {
  struct Case {
    std::uint32_t type;
    std::uint16_t normalized;
  };
  // The cases cover types that stay, 8-bit strings that become Unicode, and types that fall to
  // PT_NULL. The numeric ones test flags: 0x301E and 0x201E change type but keep MV_INSTANCE,
  // 0x3003 stays whole, and 0xABCD0102 loses its upper half.
  const Case cases[] = {
      {PT_UNSPECIFIED, PT_UNSPECIFIED},
      {PT_I2, PT_I2},
      {PT_APPTIME, PT_APPTIME},
      {PT_BOOLEAN, PT_BOOLEAN},
      {PT_I8, PT_I8},
      {PT_UNICODE, PT_UNICODE},
      {PT_SYSTIME, PT_SYSTIME},
      {PT_CLSID, PT_CLSID},
      {PT_BINARY, PT_BINARY},
      {PT_MV_I2, PT_MV_I2},
      {PT_MV_APPTIME, PT_MV_APPTIME},
      {PT_MV_I8, PT_MV_I8},
      {PT_MV_UNICODE, PT_MV_UNICODE},
      {PT_MV_SYSTIME, PT_MV_SYSTIME},
      {PT_MV_CLSID, PT_MV_CLSID},
      {PT_MV_BINARY, PT_MV_BINARY},
      {PT_STRING8, PT_UNICODE},
      {PT_MV_STRING8, PT_MV_UNICODE},
      {0x301E, 0x301F},
      {0x3003, 0x3003},
      {0x201E, 0x201F},
      {PT_NULL, PT_NULL},
      {PT_ERROR, PT_NULL},
      {PT_OBJECT, PT_NULL},
      {PT_SRESTRICTION, PT_NULL},
      {0x1001, PT_NULL},
      {0xABCD0102, PT_BINARY},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizePropType(c.type), c.normalized) << std::hex << c.type;
}

TEST(PropertyHelpers, BinaryTextsAndTagParts) {
  BYTE bytes[] = {0x0A, 0xFF, 0x00};
  EXPECT_EQ(binaryToHex(SBinary{2, bytes}), "0aff");
  EXPECT_EQ(binaryToHex(SBinary{0, nullptr}), "");
  // The length of 3 keeps the final zero byte in the expected text.
  EXPECT_EQ(binaryToString(SBinary{3, bytes}), std::string("\x0A\xFF\x00", 3));
  // A zero length gives empty text even though the pointer is valid.
  EXPECT_EQ(binaryToString(SBinary{0, bytes}), "");
  // The upper 16 bits of the tag are the id, the lower 16 the type.
  EXPECT_EQ(propId(0x0FF60102), 0x0FF6u);
  EXPECT_EQ(propType(0x0FF60102), 0x0102u);
  EXPECT_TRUE(isZero64(0, 0));
  EXPECT_FALSE(isZero64(0, 1));
  EXPECT_FALSE(isZero64(1, 0));
}

}  // namespace
