/*
 * Covers the identifier class and, in the last two tests, the checked size conversions and length
 * helpers. The Guid tests go from accepted and refused text through raw data to ordering and
 * hashing. Refusals are tried through parse, tryAssign and the assignment operator in turn, each
 * time with a check that the old value survived.
 */
#include "common/Guid.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "common/HResultException.h"
#include "common/SizeCast.h"
#include "platform/hresults.h"

namespace {

const char* const kText = "65BAFD1E-8026-4356-90D1-74ECEC490983";

TEST(Guid, ParsesTheAcceptedForms) {
  GUID expected;
  ASSERT_TRUE(Guid::parse(kText, expected));
  // The variants differ in case, braces and surrounding blanks, and must all give the same value.
  for (const char* form : {"65bafd1e-8026-4356-90d1-74ecec490983", "{65BAFD1E-8026-4356-90D1-74ECEC490983}",
                           "  65BAFD1E-8026-4356-90D1-74ECEC490983\r\n", "\t{65bafd1e-8026-4356-90D1-74ecec490983} "}) {
    GUID parsed{};
    ASSERT_TRUE(Guid::parse(form, parsed)) << form;
    EXPECT_EQ(Guid(parsed), Guid(expected)) << form;
  }
  const Guid guid(expected);
  EXPECT_EQ(guid.toWString(), L"{65BAFD1E-8026-4356-90D1-74ECEC490983}");
  EXPECT_EQ(guid.toString(), "{65BAFD1E-8026-4356-90D1-74ECEC490983}");
  EXPECT_EQ(guid.toPlainString(), "65bafd1e-8026-4356-90d1-74ecec490983");
  // The first three fields appear with their bytes reversed, 65BAFD1E as 1E FD BA 65, while 90 D1
  // belongs to the byte array and keeps its order. This holds on a little-endian machine.
  EXPECT_EQ(guid.toBinary().substr(0, 10), std::string("\x1E\xFD\xBA\x65\x26\x80\x56\x43\x90\xD1", 10));
  EXPECT_EQ(ftsClassifierGuid(), guid);
}

TEST(Guid, RefusesMalformedText) {
  const Guid original = Guid::create();
  // Each text breaks a different rule. The one ending in ")" has the right length of 38 but no
  // matching brace, and the one ending in "G" has the right length of 36 but a last character that
  // is not a hex digit.
  for (const char* bad : {"{65BAFD1E-8026-4356-90D1-74ECEC490983", "65BAFD1E80264356 90D174ECEC490983",
                          "65BAFD1E802643569 0D174ECEC490983", "65BAFD1E-8026-4356-90D1-74ECEC49098G",
                          "{65BAFD1E-8026-4356-90D1-74ECEC490983)", "", "65BAFD1E-8026-4356-90D1",
                          "65BAFD1E-8026-4356-90D1-74EC EC490983"}) {
    GUID untouched = original;
    EXPECT_FALSE(Guid::parse(bad, untouched)) << bad;
    EXPECT_EQ(Guid(untouched), original);
    Guid target = original;
    EXPECT_EQ(target.tryAssign(bad), E_INVALIDARG);
    EXPECT_EQ(target, original);
    try {
      target = std::string(bad);
      ADD_FAILURE() << bad;
    } catch (const HResultException& e) {
      EXPECT_EQ(e.getHResult(), E_INVALIDARG);
      // The message names the operator because the raise happens there; parse itself only returns
      // false.
      EXPECT_NE(std::wstring(e.message()).find(L"Guid::operator ="), std::wstring::npos);
    }
  }
  GUID out{};
  EXPECT_FALSE(Guid::parse(nullptr, out));
}

TEST(Guid, NullValueAndSetData) {
  const Guid null;
  EXPECT_FALSE(null);
  EXPECT_FALSE(null.isSet());
  EXPECT_EQ(null.toWString(), L"{00000000-0000-0000-0000-000000000000}");
  Guid g;
  // The size is correct here, so only the null pointer can cause the exception.
  EXPECT_THROW(g.setData(nullptr, 16), HResultException);
  try {
    g.setData("short", 5);
  } catch (const HResultException& e) {
    EXPECT_EQ(e.getHResult(), E_INVALIDARG);
    EXPECT_NE(std::wstring(e.message()).find(L"Wrong GUID data size: 5"), std::wstring::npos);
  }
  const Guid created = Guid::create();
  g.setData(created.toBinary());
  EXPECT_EQ(g, created);
  EXPECT_TRUE(g);
}

// The two values are chosen so that memory order and text order disagree. In memory the first
// starts with 01 and the second with 02, but as text "FFFFFF01" comes after "00000002". The set
// must follow the memory order.
TEST(Guid, OrdersAsRawMemoryAndHashes) {
  GUID a{}, b{};
  a.Data1 = 0xFFFFFF01;  // first stored byte 0x01
  b.Data1 = 0x00000002;  // first stored byte 0x02
  EXPECT_TRUE(Guid(a) < Guid(b));
  EXPECT_GT(Guid(a).toString(), Guid(b).toString());
  std::set<Guid> ordered{Guid(b), Guid(a)};
  EXPECT_EQ(*ordered.begin(), Guid(a));

  std::uint64_t h = 0;
  // The loop variable is unsigned because a plain char may be signed, and a byte such as 0xFF
  // would then enter the sum as -1.
  for (std::uint8_t byte : Guid(a).toBinary()) h ^= byte + 0x9E3779B9ull + (h << 6) + (h >> 2);
  EXPECT_EQ(Guid(a).hash(), h);
  std::unordered_set<Guid> hashed;
  for (int i = 0; i < 100; ++i) hashed.insert(Guid::create());
  EXPECT_EQ(hashed.size(), 100u);
}

// Tests both sides of the limits: 0x7FFFFFFF is the largest 32-bit signed value and 0x80000000 is
// one too many. A negative source is refused for an unsigned target instead of wrapping to a large
// number.
TEST(SizeCast, RangesAndMessage) {
  EXPECT_EQ(size_cast<std::uint32_t>(std::uint64_t{0xFFFFFFFF}), 0xFFFFFFFFu);
  EXPECT_EQ(size_cast<std::int32_t>(std::uint64_t{0x7FFFFFFF}), 0x7FFFFFFF);
  EXPECT_THROW(size_cast<std::int32_t>(std::uint64_t{0x80000000}), std::overflow_error);
  EXPECT_THROW(size_cast<std::uint32_t>(std::int64_t{-1}), std::overflow_error);
  try {
    size_cast<std::uint32_t>(std::uint64_t{1} << 32);
    FAIL();
  } catch (const std::overflow_error& e) {
    // The message is compared word for word, including the spelling of the type names, so a change
    // to its wording has to be made here too. 1 << 32 appears as 0x100000000.
    EXPECT_STREQ(e.what(),
                 "size_cast overflow occurred. Source type: unsigned __int64, target type: unsigned long, source "
                 "value: 0x100000000.");
  }
}

TEST(SizeCast, LengthHelpers) {
  EXPECT_EQ(safeStrlen(nullptr), 0u);
  EXPECT_EQ(safeWcslen(nullptr), 0u);
  EXPECT_EQ(checkedStrlen("abc"), 3u);
  EXPECT_EQ(checkedWcslen(L"ab"), 2u);
  // The largest 64-bit value has 20 digits, the longest result this conversion can give.
  EXPECT_EQ(uint64ToString(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

}  // namespace
