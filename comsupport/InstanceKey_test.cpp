/*
 * Checks the key's byte forms, the filter for client input, ordering, hashing and export to task
 * memory. Expected values are mostly written out as literal byte strings, so a change of format
 * shows up even if building and decomposing still agree with each other. Client input is tried
 * through both the pointer and the SBinary constructors, which must give the same key.
 */
#include "comsupport/InstanceKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/HResultException.h"
#include "comsupport/MapiAlloc.h"
#include "platform/hresults.h"

namespace {

// All sixteen bytes differ, so a shifted or swapped byte in a leaf key would change the compared
// string.
const GUID kRow{0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

// The explicit size keeps the zero that ends the invalid form; a string built from the text alone
// would stop before it and hold 7 bytes instead of 8.
std::string bytesOf(const char* text, std::size_t size) { return std::string(text, size); }

InstanceKey fromBytes(const std::string& bytes) {
  return InstanceKey(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<ULONG>(bytes.size()));
}

TEST(InstanceKey, TheThreeFormsAndTheirBytes) {
  EXPECT_EQ(InstanceKey(26).toBytes(), "C0000001a");
  EXPECT_EQ(InstanceKey(0xFFFFFFFF).toBytes(), "Cffffffff");
  const InstanceKey leaf(kRow, 300);
  // 300 is 0x12C, of which the leaf keeps the low byte 0x2C; decompose therefore reports 44 below,
  // not 300.
  EXPECT_EQ(leaf.toBytes(), "L" + std::string(reinterpret_cast<const char*>(&kRow), 16) + "\x2C");
  GUID guid{};
  ULONG instance = 0;
  leaf.decompose(guid, instance);
  EXPECT_EQ(guid, kRow);
  EXPECT_EQ(instance, 44u);
  EXPECT_TRUE(InstanceKey().isEmpty());
  EXPECT_EQ(fromBytes("nonsense").toBytes(), bytesOf("INVALID\0", 8));
  try {
    // A category key has 9 bytes, not 18, so decompose must raise before it writes to either
    // output.
    InstanceKey(26).decompose(guid, instance);
    ADD_FAILURE() << "nothing raised";
  } catch (const HResultException& e) {
    EXPECT_EQ(e.getHResult(), E_INVALIDARG);
    EXPECT_NE(std::wstring(e.message()).find(L"InstanceKey::decompose"), std::wstring::npos);
    EXPECT_NE(std::wstring(e.message()).find(L"Wrong instance key size: 9"), std::wstring::npos);
  }
}

TEST(InstanceKey, ClientKeysAreCopiedOnlyWhenValid) {
  // Seventeen arbitrary bytes after the L are enough for a valid leaf, since nothing but the
  // marker and the length is examined.
  const std::string leaf = "L" + std::string(17, '\xEE');
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Each rejected entry breaks one rule: an upper-case digit, a length one short or one long, a
  // lower-case marker, a letter beyond f, no bytes at all. The invalid form is itself rejected, so
  // a client that sends it back gets it again.
  const Case cases[] = {
      {"C0000001a", true},
      {"C0000001A", false},
      {"C0000001", false},
      {"C0000001a0", false},
      {"c0000001a", false},
      {"C000g001a", false},
      {leaf, true},
      {leaf.substr(0, 17), false},
      {leaf + "x", false},
      {"", false},
      {bytesOf("INVALID\0", 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const InstanceKey key = fromBytes(c.bytes);
    EXPECT_EQ(key.isValid(), c.valid);
    EXPECT_EQ(key.toBytes(), c.valid ? c.bytes : bytesOf("INVALID\0", 8));
    // SBinary holds a pointer to non-const bytes, hence the const_cast; the constructor only reads
    // through it.
    SBinary binary{static_cast<ULONG>(c.bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(c.bytes.data()))};
    EXPECT_EQ(InstanceKey(binary), key);
  }
  // A count without bytes reads nothing.
  EXPECT_EQ(InstanceKey(SBinary{18, nullptr}).toBytes(), bytesOf("INVALID\0", 8));
  EXPECT_EQ(InstanceKey(nullptr, 9).toBytes(), bytesOf("INVALID\0", 8));
  EXPECT_EQ(InstanceKey(SBinary{0, nullptr}).toBytes(), bytesOf("INVALID\0", 8));
}

TEST(InstanceKey, OrdersByLengthThenBytesAndHashesTheBytes) {
  // The single x becomes the 8-byte invalid form and sorts ahead of the 9-byte categories, which
  // precede the 18-byte leaves. Category digits have a fixed width, so their byte order is also
  // the numeric order and 0x80000000 comes last among them.
  std::vector<InstanceKey> keys = {InstanceKey(kRow, 1), InstanceKey(2), fromBytes("x"),
                                   InstanceKey(kRow, 0), InstanceKey(1), InstanceKey(0x80000000)};
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> order;
  for (const InstanceKey& key : keys) order.push_back(key.toBytes());
  EXPECT_EQ(order, (std::vector<std::string>{bytesOf("INVALID\0", 8), "C00000001", "C00000002", "C80000000",
                                             InstanceKey(kRow, 0).toBytes(), InstanceKey(kRow, 1).toBytes()}));
  EXPECT_EQ(InstanceKey(1).compare(InstanceKey(2)), -1);
  EXPECT_EQ(InstanceKey(kRow, 0).compare(InstanceKey(2)), 1);
  EXPECT_EQ(InstanceKey(2).compare(InstanceKey(2)), 0);
  EXPECT_LT(InstanceKey(kRow, 0x7F), InstanceKey(kRow, 0x80));  // bytes compare unsigned

  std::uint64_t expected = 0;
  for (unsigned char byte : std::string("C0000001a"))
    expected ^= byte + 0x9e3779b9ull + (expected << 6) + (expected >> 2);
  EXPECT_EQ(InstanceKey(26).hash(), expected);
  EXPECT_EQ(InstanceKey().hash(), 0u);
  const std::unordered_set<InstanceKey> set = {InstanceKey(1), InstanceKey(1), InstanceKey(kRow, 1)};
  EXPECT_EQ(set.size(), 2u);

  // A 9-byte key replaces an 18-byte one here, so the comparison also shows that leftover leaf
  // bytes are ignored.
  InstanceKey copy = InstanceKey(kRow, 9);
  copy = InstanceKey(5);
  EXPECT_EQ(copy, InstanceKey(5));
  copy.clear();
  EXPECT_TRUE(copy.isEmpty());
  EXPECT_EQ(copy, InstanceKey());
}

TEST(InstanceKey, HandsItsBytesOutInTaskMemory) {
  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  void* root = nullptr;
  ASSERT_EQ(alloc.allocateBuffer(8, &root), S_OK);
  // The count starts at 99 and the pointer at root so that the checks can tell a written field
  // from an untouched one.
  SBinary binary{99, static_cast<BYTE*>(root)};
  InstanceKey(kRow, 3).toSBinary(binary, root);
  ASSERT_EQ(binary.cb, 18u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(binary.lpb), 18), InstanceKey(kRow, 3).toBytes());
  SBinary empty{99, static_cast<BYTE*>(root)};
  InstanceKey().toSBinary(empty, root);
  EXPECT_EQ(empty.cb, 0u);
  EXPECT_EQ(empty.lpb, static_cast<BYTE*>(root));
  // The copied key was linked to root, so this one call releases both blocks.
  EXPECT_EQ(alloc.freeBuffer(root), S_OK);

  SBinary own{};
  // With no parent the copy is its own root and has to be freed by itself.
  InstanceKey(7).toSBinary(own, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(own.lpb), own.cb), "C00000007");
  EXPECT_EQ(alloc.freeBuffer(own.lpb), S_OK);
}

}  // namespace
