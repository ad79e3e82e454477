#include "dbserver/tables/RowArena.h"

#include <gtest/gtest.h>

#include <vector>

#include "dbserver/tables/PropValueArray.h"
#include "dbserver/tables/TableRow.h"

namespace {

using DbTableRow::ArenaFactory;
using DbTableRow::TableRowLeaf;
using DbUtilities::PropValueArray;

constexpr ULONG kValue = PROP_TAG(PT_LONG, 0x6001);

Guid objectNumber(std::uint8_t number) {
  GUID guid{};
  guid.Data4[7] = number;
  return Guid(guid);
}

// The rows of a load and their value lists share an arena that lives exactly as long as
// the last of them: rows handed on (a notification, a change) outlive the load and the
// rowset, and the memory goes once nothing made from it is left.
TEST(RowArena, TheArenaLivesUntilTheLastRowOrValueListMadeFromItHasGone) {
  std::weak_ptr<std::pmr::monotonic_buffer_resource> watched;
  std::vector<std::shared_ptr<TableRowLeaf>> rows;
  {
    const DbTableRow::RowArena arena = DbTableRow::makeRowArena();
    watched = arena;
    const ArenaFactory<TableRowLeaf> leaves(arena);
    const ArenaFactory<PropValueArray> lists(arena);
    for (std::uint8_t i = 0; i < 100; ++i) {
      auto row = leaves.make(0, ULONG{0}, objectNumber(i), std::int64_t{i}, 0, 0);
      const SPropValue value{kValue, 0, {.l = i}};
      row->sortKeys = lists.make(ULONG{1}, &value);
      rows.push_back(std::move(row));
    }
  }
  ASSERT_FALSE(watched.expired());
  for (std::uint8_t i = 0; i < 100; ++i) {
    EXPECT_EQ(rows[i]->objectId, objectNumber(i));
    EXPECT_EQ((*rows[i]->sortKeys)[0].Value.l, i);
  }
  // A copy of a row's key (a bookmark's, a notification's) shares its value lists.
  DbTableRow::TableKey copy(*rows[42]);
  rows.clear();
  ASSERT_FALSE(watched.expired()) << "a value list of the arena outlives its row";
  EXPECT_EQ((*copy.sortKeys)[0].Value.l, 42);
  copy = DbTableRow::TableKey();
  EXPECT_TRUE(watched.expired());
}

TEST(RowArena, WithoutAnArenaRowsComeFromTheHeap) {
  const ArenaFactory<TableRowLeaf> leaves;
  const auto row = leaves.make(2, ULONG{0}, objectNumber(7), std::int64_t{3}, 1, 0);
  EXPECT_EQ(row->depth, 2);
  EXPECT_EQ(row->instanceKey, InstanceKey(objectNumber(7).get(), 1));
}

}  // namespace
