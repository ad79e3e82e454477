/*
 * Checks the bookmarks against real rowset trees built in memory. Helpers make sort parameters and
 * leaf rows with chosen keys, and a tree wrapper supplies the finder that the bookmarks use to
 * locate a removed row. The tests cover the standard bookmarks, the choice of a fallback in a tree
 * with a collapsed category, and the renewal of a fallback whose own row is removed.
 */
#include "dbserver/tables/DbTableBookmarks.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dbserver/tables/testing/SilentRowSetOwner.h"
#include "platform/mapi/MapiProfileInterfaces.h"

namespace {

using DbTableRow::TableRowLeaf;
using DbTableRow::TableRowPtr;
using namespace DbTableRowSet;
using DbTableRowSetIterators::RowSetConstIterator;

// The first column is the category in the grouped test, the second orders the leaves within it.
// Leaf sort keys must follow the same order.
constexpr ULONG kColumns[2] = {PROP_TAG(PT_LONG, 0x6001), PROP_TAG(PT_LONG, 0x6002)};

DbTableSortParamsPtr sortParams(ULONG categories) {
  // Room for the variable-length set: three counters and two sort orders of two ULONGs each, 3 + 2
  // * 2 = 7 words.
  std::vector<ULONG> words(3 + 2 * 2);
  auto& set = *reinterpret_cast<SSortOrderSet*>(words.data());
  set.cSorts = 2;
  set.cCategories = categories;
  // All categories start expanded; a test that needs a collapsed one changes the header row
  // itself.
  set.cExpanded = categories;
  for (ULONG i = 0; i < 2; ++i) set.aSort[i] = SSortOrder{kColumns[i], TABLE_SORT_ASCEND};
  return DbTableSortParams::create(&set, DbTableSortParams::kImplicitNone);
}

using Events = tablesTesting::SilentRowSetOwner;

std::shared_ptr<TableRowLeaf> leaf(std::uint8_t object, LONG category, LONG value) {
  GUID guid{};
  // The last byte alone tells the objects apart, so leaves made with different numbers get
  // different instance keys.
  guid.Data4[7] = object;
  auto row = std::make_shared<TableRowLeaf>(0, 0, Guid(guid), 1, 0, 0);
  const SPropValue props[2] = {{kColumns[0], 0, {.l = category}}, {kColumns[1], 0, {.l = value}}};
  row->sortKeys = std::make_shared<DbUtilities::PropValueArray>(2, props);
  return row;
}

// The rows in display order, hidden ones included, and a finder over them.
struct Tree {
  Events events;
  RowSetContentPtr root;

  std::vector<TableRowPtr> rows() const {
    std::vector<TableRowPtr> out;
    for (RowSetConstIterator it(root, 0, false); !(it == it.endOfWalk()); it.increment()) out.push_back(*it);
    return out;
  }
  // Searches from the start and hands back the iterator at the end of the walk when the key is
  // missing, as RowFinder demands. The lambda holds this tree by pointer, so the tree must outlive
  // it.
  DbTableBookmarks::RowFinder finder() const {
    return [this](const InstanceKey& key) {
      RowSetConstIterator it(root, 0, false);
      while (!(it == it.endOfWalk()) && (*it)->instanceKey != key) it.increment();
      return it;
    };
  }
};

struct Position {
  ULONG kind;
  InstanceKey key;
  bool operator==(const Position&) const = default;
};

Position positionOf(const DbTableBookmarks::BookmarkEntry& entry) { return {entry.kind, entry.rowKey}; }
Position fallbackOf(const DbTableBookmarks::BookmarkEntry& entry) {
  // A missing fallback is reported with the bookmark number, and the comparison still goes on.
  EXPECT_TRUE(entry.hasFallback) << entry.id;
  return {entry.fallbackKind, entry.fallbackKey};
}

TEST(DbTableBookmarks, StandardBookmarksResetAndClear) {
  DbTableBookmarks bookmarks;
  EXPECT_EQ(bookmarks.size(), 3u);
  EXPECT_EQ(positionOf(bookmarks.get(BOOKMARK_BEGINNING)), (Position{DbTableBookmarks::kBegin, {}}));
  EXPECT_EQ(positionOf(bookmarks.get(BOOKMARK_CURRENT)), (Position{DbTableBookmarks::kBegin, {}}));
  EXPECT_EQ(positionOf(bookmarks.get(BOOKMARK_END)), (Position{DbTableBookmarks::kEnd, {}}));
  EXPECT_FALSE(bookmarks.get(3).valid);

  const InstanceKey row(GUID{}, 1);
  bookmarks.setRow(BOOKMARK_CURRENT, row, 2);
  bookmarks.setRow(7, row, 2);
  // The end entry is built from defaults, so the row key set just before is gone as well. The
  // count is 4: three standard bookmarks and number 7.
  bookmarks.setEnd(7);  // replaced in place
  EXPECT_EQ(bookmarks.size(), 4u);
  EXPECT_EQ(positionOf(bookmarks.get(7)), (Position{DbTableBookmarks::kEnd, {}}));

  bookmarks.reset(true);
  EXPECT_EQ(positionOf(bookmarks.get(BOOKMARK_CURRENT)), (Position{DbTableBookmarks::kRow, row}));
  EXPECT_EQ(bookmarks.get(BOOKMARK_CURRENT).rowDepth, 2u);
  bookmarks.reset(false);
  EXPECT_EQ(positionOf(bookmarks.get(BOOKMARK_CURRENT)), (Position{DbTableBookmarks::kBegin, {}}));
  // A reset touches the standard numbers alone, so the client's bookmark 7 is still there; clear()
  // below drops number 8.
  EXPECT_TRUE(bookmarks.get(7).valid);

  EXPECT_TRUE(bookmarks.erase(7).valid);
  EXPECT_FALSE(bookmarks.erase(7).valid);
  bookmarks.setBegin(8);
  bookmarks.clear();
  EXPECT_EQ(bookmarks.size(), 3u);
  EXPECT_FALSE(bookmarks.get(8).valid);
}

TEST(DbTableBookmarks, RemovedRowsGiveFallbacksToTheNextVisibleRow) {
  // H1 {a, b} expanded, H2 {c, d} collapsed, H3 {e} expanded: display order
  // H1 a b H2 (c d) H3 e.
  Tree tree;
  const auto root = std::make_shared<CategoryRowSet>(&tree.events, &tree.events, InstanceKey(), 0, 0, sortParams(1));
  tree.root = root;
  const auto a = leaf(1, 1, 1), b = leaf(2, 1, 2), c = leaf(3, 2, 1), d = leaf(4, 2, 2), e = leaf(5, 3, 1);
  for (const auto& row : {a, b, c, d, e}) root->addRow(row, {}, root, false);
  const auto rows = tree.rows();
  // Three category headers and five leaves make 8 rows, with H2 at index 3 and H3 at index 6.
  ASSERT_EQ(rows.size(), 8u);
  const TableRowPtr h2 = rows[3], h3 = rows[6];
  // Collapsing by row type leaves c and d in the tree but hidden, so the walk for a fallback has
  // to step over them.
  h2->rowType = TBL_COLLAPSED_CATEGORY;

  // For c the walk meets d, which is hidden too, and stops at H3. For e it runs off the tree, and
  // for the unknown leaf the finder is at the end from the start; both give the end.
  struct Case {
    const char* what;
    TableRowPtr removed;
    Position fallback;
  } cases[] = {
      {"next row visible", a, {DbTableBookmarks::kRow, b->instanceKey}},
      {"successors collapsed away", h2, {DbTableBookmarks::kRow, h3->instanceKey}},
      {"a hidden row", c, {DbTableBookmarks::kRow, h3->instanceKey}},
      {"the last row", e, {DbTableBookmarks::kEnd, {}}},
      {"a row not in the tree", leaf(9, 9, 9), {DbTableBookmarks::kEnd, {}}},
  };
  for (const auto& c : cases) {
    // Made anew for each case, as fallbacks of an earlier case would otherwise remain.
    DbTableBookmarks bookmarks;
    bookmarks.setRow(BOOKMARK_CURRENT, c.removed->instanceKey, 1);
    bookmarks.setRow(3, c.removed->instanceKey, 1);
    bookmarks.setRow(4, c.removed->instanceKey, 1);
    // A bookmark on H1, which no case removes, must stay without a fallback.
    bookmarks.setRow(5, rows[0]->instanceKey, 0);
    bookmarks.onRowRemoved(tree.finder(), c.removed->instanceKey);
    // Number 1 is BOOKMARK_CURRENT; it is treated like the client bookmarks 3 and 4 on the same
    // row.
    for (ULONG id : {1u, 3u, 4u}) {
      const auto entry = bookmarks.get(id);
      EXPECT_EQ(positionOf(entry), (Position{DbTableBookmarks::kRow, c.removed->instanceKey})) << c.what;
      EXPECT_EQ(fallbackOf(entry), c.fallback) << c.what << " " << id;
      bookmarks.promoteFallback(id);
      EXPECT_EQ(positionOf(bookmarks.get(id)), c.fallback) << c.what;
      EXPECT_FALSE(bookmarks.get(id).hasFallback);
    }
    EXPECT_FALSE(bookmarks.get(5).hasFallback) << c.what;
  }
  // An empty key touches nothing.
  DbTableBookmarks bookmarks;
  // The beginning bookmark has an empty row key itself and would match if empty keys were looked
  // up.
  bookmarks.onRowRemoved(tree.finder(), InstanceKey());
  EXPECT_FALSE(bookmarks.get(BOOKMARK_BEGINNING).hasFallback);
}

TEST(DbTableBookmarks, AFallbackRowRemovedInTurnIsRenewed) {
  Tree tree;
  const auto root = std::make_shared<LeafRowSet>(&tree.events, &tree.events, InstanceKey(), 0, 0, sortParams(0));
  tree.root = root;
  const auto a = leaf(1, 1, 1), b = leaf(2, 1, 2), c = leaf(3, 1, 3);
  for (const auto& row : {a, b, c}) root->addRow(row, {}, root, false);
  DbTableBookmarks bookmarks;
  bookmarks.setRow(BOOKMARK_CURRENT, a->instanceKey, 0);
  bookmarks.setRow(3, a->instanceKey, 0);
  for (const auto& row : {a, b}) {
    // Told before the row is erased, since the finder must still reach it to find its successor.
    // Removing a gives fallback b; removing b finds the entries by that fallback and moves them on
    // to c.
    bookmarks.onRowRemoved(tree.finder(), row->instanceKey);
    root->eraseRow(row, false);
  }
  for (ULONG id : {1u, 3u}) {
    EXPECT_EQ(fallbackOf(bookmarks.get(id)), (Position{DbTableBookmarks::kRow, c->instanceKey})) << id;
  }
  // With c going too, no row follows, so the fallback changes from a row to the end.
  bookmarks.onRowRemoved(tree.finder(), c->instanceKey);
  root->eraseRow(c, false);
  EXPECT_EQ(fallbackOf(bookmarks.get(3)), (Position{DbTableBookmarks::kEnd, {}}));
}

}  // namespace
