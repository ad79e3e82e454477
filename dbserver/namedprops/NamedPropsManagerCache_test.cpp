// The profile's name cache on a common database restored from the carried image: names
// created and resolved, names and tags listed, the preset blocks, the identifier range,
// a second cache over the same table, and several threads creating names at once.

#include "dbserver/namedprops/NamedPropsManagerCache.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/DbError.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/DatabaseUpdater.h"
#include "dbserver/namedprops/NameIdArrays.h"
#include "dbserver/namedprops/PresetNamedProps.h"
#include "dbserver/namedprops/testing/NamedPropsTesting.h"
#include "platform/hresults.h"
#include "platform/testing/Watchdog.h"

namespace {

using namespace vesk::testing;
using TagHolder = MapiBufferHolder<SPropTagArray>;

const GUID kSetA = {0x00000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const GUID kSetB = {0x00000002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
// Numerically the largest, yet first in memory order (Data1 is little-endian).
const GUID kSetHigh = {0x01000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

TagHolder newTags() { return TagHolder(MapiAlloc::taskMemoryFunctions().freeBuffer); }

std::vector<ULONG> tagsOf(const TagHolder& tags) {
  return std::vector<ULONG>(tags->aulPropTag, tags->aulPropTag + tags->cValues);
}

std::wstring lastErrorText(NamedPropsManagerCache& cache, HRESULT hr) {
  _DbError* error = nullptr;
  EXPECT_EQ(cache.getLastError(hr, &error), S_OK);
  if (error == nullptr) return L"<none>";
  std::wstring text = error->message != nullptr ? utf::utf16ToWide(error->message) : L"";
  freeDbError(error);
  return text;
}

class NamedPropsCacheTest : public ::testing::Test {
 protected:
  NamedPropsCacheTest() : cache(NamedPropsManagerCache::create(&owner)) {}

  // The tags of one getIdsFromNames call, which must answer `expected`.
  std::vector<ULONG> resolve(NameArray& names, bool create, HRESULT expected = S_OK) {
    return resolveWith(*cache, names, create, expected);
  }
  static std::vector<ULONG> resolveWith(NamedPropsManagerCache& with, NameArray& names, bool create,
                                        HRESULT expected = S_OK) {
    TagHolder tags = newTags();
    EXPECT_EQ(with.getIdsFromNames(names.get(), create, tags.out()), expected);
    return tags ? tagsOf(tags) : std::vector<ULONG>{};
  }
  void insertPresets(NamedPropsManagerCache& into, int version, std::vector<DbIdentifierMove>* moves = nullptr) {
    auto transaction = owner.transaction();
    const auto moved = into.insertPresetNamedProps(*transaction, version);
    if (moves != nullptr) *moves = moved;
    transaction->commit();
  }

  TestNamedPropsOwner owner;
  boost::shared_ptr<NamedPropsManagerCache> cache;
};

TEST_F(NamedPropsCacheTest, NewNamesAscendInKeyOrderFromTheFirstGeneratedIdentifier) {
  NameArray names;
  names.lid(kSetA, 1)
      .name(kSetA, u"b")
      .lid(kSetA, -1)
      .name(kSetA, u"\U00010000")  // D800 DC00: before U+E000 in code-unit order
      .name(kSetA, u"\uE000")
      .name(kSetA, u"ab")
      .name(kSetA, u"a")
      .name(kSetA, u"A")  // another name than "a"
      .lid(kSetB, 0)
      .name(kSetHigh, u"z");
  const std::vector<ULONG> tags = resolve(names, true);
  // Key order: kSetHigh "z"; kSetA "A", "a", "ab", "b", U+10000, U+E000, LIDs -1, 1; kSetB 0.
  const std::vector<ULONG> expected{0x80080000, 0x80040000, 0x80070000, 0x80050000, 0x80060000,
                                    0x80030000, 0x80020000, 0x80010000, 0x80090000, 0x80000000};
  EXPECT_EQ(tags, expected);
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), 10u);
  // The same names resolve again, without creating, from the indexes alone.
  const int connections = owner.connections;
  EXPECT_EQ(resolve(names, false), expected);
  EXPECT_EQ(owner.connections, connections);
}

}  // namespace
