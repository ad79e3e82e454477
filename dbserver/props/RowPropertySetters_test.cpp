/*
 * Checks the setters through their public setValue, using descriptions built by rowOf and a
 * MapiChain as the parent for allocated values. The tests cover refused types, unspecified types,
 * the values themselves and the registration map. Tags are written as literals, so a changed
 * constant in the setters shows up as a failure here.
 */
#include "dbserver/props/RowPropertySetters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dbserver/props/testing/PropValues.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using vesk::testing::MapiChain;

// The GUID gets distinct bytes in Data1 and Data4, so a shifted or reordered copy in the instance
// key fails the byte comparison.
ObjectReadInfo rowOf(std::uint32_t objectType, std::uint32_t depth = 0, std::uint32_t instance = 0) {
  ObjectReadInfo object;
  GUID id{};
  for (int i = 0; i < 8; ++i) id.Data4[i] = static_cast<unsigned char>(0xA0 + i);
  id.Data1 = 0x01020304;
  object.object.id = id;
  object.objectType = objectType;
  object.depth = depth;
  object.mvInstanceIndex = instance;
  return object;
}

TEST(SpecialPropertySetter, RequestsOfAnotherTypeAreAnsweredNotFoundUnderTheRequestedId) {
  MapiChain chain;
  struct Case {
    const SpecialPropertySetter* setter;
    ULONG requested;
  };
  // Each real setter is asked for its own id with a wrong type. The fake one is asked with a
  // specific type and with PT_UNSPECIFIED, since it must refuse both.
  for (const Case& c :
       {Case{&PropInstanceKeySetter::instance, 0x0FF60003}, Case{&PropDepthSetter::instance, 0x3005001F},
        Case{&PropRowTypeSetter::instance, 0x0FF50102}, Case{&PropTestLineSpeedSetter::instance, 0x662B0003},
        Case{&PropNullSetter::instance, 0x00000003}, Case{&FakeSpecialPropertySetter::instance, 0x30050003},
        Case{&FakeSpecialPropertySetter::instance, 0x30050000}}) {
    SPropValue out{};
    EXPECT_FALSE(c.setter->setValue(c.requested, rowOf(2), out, chain.get())) << std::hex << c.requested;
    EXPECT_EQ(out.ulPropTag, (c.requested & 0xFFFF0000u) | PT_ERROR);
    EXPECT_EQ(out.Value.err, MAPI_E_NOT_FOUND);
  }
}

TEST(SpecialPropertySetter, UnspecifiedRequestsGetTheSettersOwnTag) {
  MapiChain chain;
  for (const SpecialPropertySetter* setter :
       {static_cast<const SpecialPropertySetter*>(&PropInstanceKeySetter::instance),
        static_cast<const SpecialPropertySetter*>(&PropDepthSetter::instance),
        static_cast<const SpecialPropertySetter*>(&PropRowTypeSetter::instance),
        static_cast<const SpecialPropertySetter*>(&PropTestLineSpeedSetter::instance),
        static_cast<const SpecialPropertySetter*>(&PropNullSetter::instance)}) {
    SPropValue out{};
    // Clearing the low 16 bits leaves the id with PT_UNSPECIFIED, which is 0. For PR_NULL the
    // whole request becomes 0.
    EXPECT_TRUE(setter->setValue(setter->getTag() & 0xFFFF0000u, rowOf(2), out, chain.get()));
    EXPECT_EQ(out.ulPropTag, setter->getTag());
  }
  SPropValue depth{};
  ASSERT_TRUE(PropDepthSetter::instance.setValue(0x30050000, rowOf(1), depth, chain.get()));
  EXPECT_EQ(depth.ulPropTag, 0x30050003u);
}

TEST(SpecialPropertySetter, ValuesComeFromTheRowDescription) {
  MapiChain chain;
  struct DepthCase {
    std::uint32_t objectType;
    std::uint32_t depth;
    LONG expected;
  };
  // Type 1 is the folder case and gains one level, 3 becoming 4; types 2 and 5 keep their depth.
  for (const DepthCase& c : {DepthCase{1, 0, 1}, DepthCase{1, 3, 4}, DepthCase{2, 2, 2}, DepthCase{5, 0, 0}}) {
    SPropValue out{};
    ASSERT_TRUE(PropDepthSetter::instance.setValue(0x30050003, rowOf(c.objectType, c.depth), out, chain.get()));
    EXPECT_EQ(out.Value.l, c.expected) << c.objectType << "/" << c.depth;
  }

  // The instance byte is the low byte of a high index.
  const ObjectReadInfo row = rowOf(2, 0, 0x101);
  SPropValue key{};
  ASSERT_TRUE(PropInstanceKeySetter::instance.setValue(0x0FF60102, row, key, chain.get()));
  // One byte for the letter, 16 for the GUID and one for the index make 18.
  ASSERT_EQ(key.Value.bin.cb, 18u);
  EXPECT_EQ(key.Value.bin.lpb[0], 'L');
  EXPECT_EQ(std::memcmp(key.Value.bin.lpb + 1, row.object.id.bytes(), 16), 0);
  // The index 0x101 does not fit in one byte; its low byte, 0x01, is what remains.
  EXPECT_EQ(key.Value.bin.lpb[17], 0x01);

  SPropValue rowType{};
  ASSERT_TRUE(PropRowTypeSetter::instance.setValue(0x0FF50003, row, rowType, chain.get()));
  EXPECT_EQ(rowType.Value.l, 1);

  SPropValue null{};
  // Sets all bits beforehand, so the zero read below can only come from the setter.
  null.Value.l = -1;
  ASSERT_TRUE(PropNullSetter::instance.setValue(0x00000001, row, null, chain.get()));
  EXPECT_EQ(null.ulPropTag, 0x00000001u);
  EXPECT_EQ(null.Value.i, 0);
}

TEST(SpecialPropertySetter, TheLineSpeedBufferIs256ZeroBytes) {
  // Later rounds may receive memory that was used before, which makes a missing clear more likely
  // to show.
  for (int round = 0; round < 3; ++round) {
    MapiChain chain;
    SPropValue out{};
    ASSERT_TRUE(PropTestLineSpeedSetter::instance.setValue(0x662B0102, rowOf(0), out, chain.get()));
    ASSERT_EQ(out.Value.bin.cb, 256u);
    EXPECT_TRUE(std::all_of(out.Value.bin.lpb, out.Value.bin.lpb + 256, [](BYTE b) { return b == 0; }));
  }
}

TEST(SpecialPropertySetter, TheSetterMapHoldsTheFiveSettersByIdAndKeepsAnEarlierEntry) {
  PropIdMap<const SpecialPropertySetter*> setters;
  // Occupies id 0x3005 under another type before the setters are registered.
  setters.emplace(0x30050102, &FakeSpecialPropertySetter::instance);
  SpecialPropertySetter::fillSetterMap(setters);
  // The earlier entry plus four new ones: the depth setter finds its id taken and is not added.
  EXPECT_EQ(setters.size(), 5u);
  EXPECT_EQ(setters.at(0x30050003), &FakeSpecialPropertySetter::instance);
  // Registered as 0x0FF60102 but found with type 0x000A, because the map compares ids and ignores
  // types.
  EXPECT_EQ(setters.at(0x0FF6000A), &PropInstanceKeySetter::instance);
  EXPECT_EQ(setters.at(0x0FF50003), &PropRowTypeSetter::instance);
  EXPECT_EQ(setters.at(0x662B0102), &PropTestLineSpeedSetter::instance);
  EXPECT_EQ(setters.at(0x00000000), &PropNullSetter::instance);
}

}  // namespace
