/*
 * Checks the iterators against an independent recursive listing of the same tree. A small
 * two-level category tree is built in memory, with some headers set to expanded or collapsed, and
 * is walked in both directions with and without skipping. Each listed row is then used as a
 * starting point to test placing by path and single steps. The remaining tests cover keys that are
 * not found, empty roots, unplaced iterators and a refused direction.
 */
#include "dbserver/tables/DbTableRowSetIterators.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/HResultException.h"
#include "dbserver/tables/testing/SilentRowSetOwner.h"

namespace {

using DbTableRow::TableRowLeaf;
using DbTableRow::TableRowPtr;
using namespace DbTableRowSet;
using namespace DbTableRowSetIterators;

// Sort columns and leaf values are matched by position in this array, so the first value of a leaf
// belongs to the outermost sort column.
constexpr ULONG kColumns[3] = {PROP_TAG(PT_LONG, 0x6001), PROP_TAG(PT_LONG, 0x6002), PROP_TAG(PT_LONG, 0x6003)};

DbTableSortParamsPtr sortParams(ULONG categories, ULONG expanded) {
  // SSortOrderSet has three ULONG counts followed by entries of two ULONGs each, so three sorts
  // need 3 + 2 * 3 = 9 words. A vector of ULONG also gives the buffer the alignment the structure
  // needs.
  std::vector<ULONG> words(3 + 2 * 3);
  auto& set = *reinterpret_cast<SSortOrderSet*>(words.data());
  set.cSorts = 3;
  set.cCategories = categories;
  set.cExpanded = expanded;
  for (ULONG i = 0; i < 3; ++i) set.aSort[i] = SSortOrder{kColumns[i], TABLE_SORT_ASCEND};
  return DbTableSortParams::create(&set, DbTableSortParams::kImplicitNone);
}

using Events = tablesTesting::SilentRowSetOwner;

std::shared_ptr<TableRowLeaf> leaf(std::uint8_t object, std::vector<LONG> values) {
  GUID guid{};
  // The object number goes into the last byte of the GUID, so leaves made with different numbers
  // have different object ids.
  guid.Data4[7] = object;
  auto row = std::make_shared<TableRowLeaf>(0, 0, Guid(guid), 1, 0, 0);
  std::vector<SPropValue> props;
  // At most three values may be given, since each one takes its tag from kColumns.
  for (std::size_t i = 0; i < values.size(); ++i) props.push_back(SPropValue{kColumns[i], 0, {.l = values[i]}});
  row->sortKeys = std::make_shared<DbUtilities::PropValueArray>(static_cast<ULONG>(props.size()), props.data());
  return row;
}

// Display order computed directly from the contents.
void displayOrder(const RowSetContent& content, bool skip, std::vector<TableRowPtr>& out) {
  if (const auto* leaves = dynamic_cast<const LeafRowSet*>(&content)) {
    out.insert(out.end(), leaves->entries().begin(), leaves->entries().end());
    return;
  }
  // Content that is neither a leaf nor a category set makes the reference cast throw, so this
  // helper cannot list aggregations.
  for (const auto& item : dynamic_cast<const CategoryRowSet&>(content).entries()) {
    out.push_back(item.header);
    if (!skip || item.header->rowType == static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY)) {
      displayOrder(*item.child, skip, out);
    }
  }
}

template <class Iterator>
std::vector<TableRowPtr> walk(Iterator it) {
  std::vector<TableRowPtr> rows;
  // The end depends on the direction of the iterator passed in, so the same helper serves forward
  // and backward walks.
  const auto end = it.endOfWalk();
  for (; !(it == end); it.increment()) rows.push_back(*it);
  return rows;
}

// The row sets are given pointers to events. Members are destroyed in reverse order, so root goes
// first and events outlives it.
struct Tree {
  Events events;
  RowSetContentPtr root;
};

// Two category levels; the first header expanded, the inner ones mixed.
std::unique_ptr<Tree> categorised() {
  // The tree lives on the heap so that the address of events, already handed to the row sets,
  // stays the same when the result is returned.
  auto tree = std::make_unique<Tree>();
  auto root = std::make_shared<CategoryRowSet>(&tree->events, &tree->events, InstanceKey(), 0, 0, sortParams(2, 1));
  tree->root = root;
  std::uint8_t object = 1;
  // Makes 2 * 3 * 2 = 12 leaves under 2 outer and 6 inner headers, with object numbers 1 to 12.
  for (LONG first : {1, 2})
    for (LONG second : {1, 2, 3})
      for (LONG third : {1, 2}) root->addRow(leaf(object++, {first, second, third}), {}, root, false);
  // Expand one inner header and collapse one outer one.
  const auto& outer = *root->entries().begin();
  outer.header->rowType = TBL_EXPANDED_CATEGORY;
  (*dynamic_cast<const CategoryRowSet&>(*outer.child).entries().begin()).header->rowType = TBL_EXPANDED_CATEGORY;
  std::next(root->entries().begin())->header->rowType = TBL_COLLAPSED_CATEGORY;
  return tree;
}

TEST(DbTableRowSetIterators, WalksDisplayOrderBothWaysWithAndWithoutSkipping) {
  const auto tree = categorised();
  for (bool skip : {false, true}) {
    std::vector<TableRowPtr> expected;
    displayOrder(*tree->root, skip, expected);
    // Without skipping there are 2 outer headers, 6 inner ones and 12 leaves, 20 rows in all. With
    // skipping there remain the first outer header, its 3 inner headers, the 2 leaves of the
    // expanded one and the collapsed second outer header, which makes 7.
    ASSERT_EQ(expected.size(), skip ? 7u : 20u);
    EXPECT_EQ(walk(RowSetIterator(tree->root, 0, skip)), expected) << skip;
    const std::vector<TableRowPtr> backward(expected.rbegin(), expected.rend());
    EXPECT_EQ(walk(RowSetConstIterator(tree->root, 1, skip)), backward) << skip;

    // Placing by path and stepping back and forth from every row.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const RowSetIterator placed(tree->root, expected[i]->path(), skip);
      ASSERT_EQ(*placed, expected[i]) << i;
      // The iterator placed by path walks forward, so its reverse must stand on the row before it.
      const auto before = placed.reversed();
      if (i == 0) {
        EXPECT_EQ(before.position(), Position::BeforeBegin);
      } else {
        EXPECT_EQ(*before, expected[i - 1]) << i;
      }
      auto after = placed;
      after.increment();
      if (i + 1 == expected.size()) {
        EXPECT_TRUE(after == after.endOfWalk());
      } else {
        EXPECT_EQ(*after, expected[i + 1]) << i;
      }
      // For the last row this step starts at AtEnd, which tests that the way back in from the end
      // reaches the same place as the path did.
      after.decrement();
      EXPECT_TRUE(after == placed) << i;
    }
  }
}

TEST(DbTableRowSetIterators, PathsEmptyTreesAndUnsetIterators) {
  const auto tree = categorised();
  const auto& outer = *dynamic_cast<const CategoryRowSet&>(*tree->root).entries().begin();
  // A path ending at a header stands on it; a missing key at any level gives the end.
  EXPECT_EQ(*RowSetIterator(tree->root, std::deque<InstanceKey>{outer.header->instanceKey}, false), outer.header);
  EXPECT_EQ(RowSetIterator(tree->root, std::deque<InstanceKey>{InstanceKey(99)}, false).position(), Position::AtEnd);
  EXPECT_EQ(
      RowSetIterator(tree->root, std::deque<InstanceKey>{outer.header->instanceKey, InstanceKey(99)}, false).position(),
      Position::AtEnd);
  const RowSetIterator unset;
  EXPECT_EQ(*unset, nullptr);
  EXPECT_EQ(unset.position(), Position::Unset);

  Events events;
  const RowSetContentPtr leaves = std::make_shared<LeafRowSet>(&events, &events);
  const RowSetContentPtr categories =
      std::make_shared<CategoryRowSet>(&events, &events, InstanceKey(), 0, 0, sortParams(1, 1));
  // Both kinds of root must behave alike when empty, since each has its own branch in the code
  // that places the iterator.
  for (const auto& root : {leaves, categories}) {
    const RowSetIterator forward(root, 0, true);
    const RowSetConstIterator backward(root, 1, true);
    EXPECT_EQ(forward.position(), Position::AtEnd);
    EXPECT_EQ(backward.position(), Position::BeforeBegin);
    // The positions differ, yet the two are equal because an empty tree has only one place to
    // stand.
    EXPECT_TRUE(forward == backward);
    EXPECT_TRUE(forward == forward.endOfWalk());
  }
  // With one row in the tree that rule no longer applies: the first row and the place before it
  // must now be told apart.
  leaves->addRow(leaf(1, {1, 1, 1}), {}, leaves, false);
  EXPECT_FALSE(RowSetIterator(leaves, 0, true) == RowSetIterator(leaves, 1, true).endOfWalk());
}

TEST(DbTableRowSetIterators, AnInvalidDirectionIsRefused) {
  const auto tree = categorised();
  try {
    RowSetIterator(tree->root, 2, false);
    // Reached only if the constructor accepts direction 2, as the exception would otherwise have
    // left the block.
    FAIL();
  } catch (const HResultException& e) {
    EXPECT_EQ(e.getHResult(), E_INVALIDARG);
    EXPECT_NE(std::wstring(e.message()).find(L"Invalid direction: 2"), std::wstring::npos);
  }
}

}  // namespace
