/*
 * Checks a sorted rowset with one category level and the bookmarks that point into it. The
 * bookmark table is shared state: tests write entries straight into it or through setBookmark, and
 * bookmarkToIterator reads an entry, finds a visible row for it and rewrites the entry to where it
 * went. Erasing rows and collapsing headers between those two steps is what makes a bookmark move.
 * Collapsing is mostly done by setting rowType on a header, which hides its rows at once. The last
 * tests cover a rowset without sort order and tree levels that outlive their rowset.
 */
#include "dbserver/tables/RowSet.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbserver/tables/testing/RecordingTable.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/mapi/MapiProfileInterfaces.h"

namespace {

using DbTableRow::TableRowLeaf;
using DbTableRow::TableRowPtr;
using DbTableRowSet::RowSet;

// The first column is the category when byCategory is given 1; the second orders the leaves inside
// a category.
constexpr ULONG kColumns[2] = {PROP_TAG(PT_LONG, 0x6001), PROP_TAG(PT_LONG, 0x6002)};

// Lays the sort order set out in plain words, because its sort array has a variable length: three
// counts, then a tag and a direction for each of two sorts, 3 + 2 * 2 = 7 words. cExpanded equals
// cCategories, so new categories start expanded.
DbTableSortParamsPtr byCategory(ULONG categories) {
  std::vector<ULONG> words(3 + 2 * 2);
  auto& set = *reinterpret_cast<SSortOrderSet*>(words.data());
  set.cSorts = 2;
  set.cCategories = categories;
  set.cExpanded = categories;
  for (ULONG i = 0; i < 2; ++i) set.aSort[i] = SSortOrder{kColumns[i], TABLE_SORT_ASCEND};
  return DbTableSortParams::create(&set, DbTableSortParams::kImplicitNone);
}

// The object number goes into the last GUID byte and decides the row's identity: leaf(2, 1, 1) and
// leaf(2, 9, 9) have the same instance key although their sort values differ. The sort keys must
// stand in the order of kColumns.
std::shared_ptr<TableRowLeaf> leaf(std::uint8_t object, LONG category, LONG value) {
  GUID guid{};
  guid.Data4[7] = object;
  auto row = std::make_shared<TableRowLeaf>(0, 0, Guid(guid), 1, 0, 0);
  const SPropValue props[2] = {{kColumns[0], 0, {.l = category}}, {kColumns[1], 0, {.l = value}}};
  row->sortKeys = std::make_shared<DbUtilities::PropValueArray>(2, props);
  return row;
}

// H1 {a, b}, H2 {c, d}, H3 {e}, all expanded: display order H1 a b H2 c d H3 e.
struct Table {
  // The leaves are declared after rowSet but are ready here, since the body runs once all members
  // are built. The headers come into being through addRow, so they can only be picked up
  // afterwards, at display positions 0, 3 and 6.
  Table() : rowSet(log, bookmarks, nullptr, byCategory(1)) {
    for (const auto& row : {a, b, c, d, e}) rowSet.addRow(row);
    h1 = row(0);
    h2 = row(3);
    h3 = row(6);
  }
  // Walks the display order from the start, so headers count as positions too: 4 is c, not the
  // fifth leaf. The index must lie within the displayed rows.
  TableRowPtr row(std::size_t index) const {
    auto it = rowSet.cbegin();
    for (std::size_t i = 0; i < index; ++i) it.increment();
    return *it;
  }

  // The log and the bookmarks stay declared before rowSet: its constructor takes both, and members
  // are destroyed in reverse order, so the rowset goes first.
  boost::shared_ptr<tablesTesting::RecordingLogger> log = boost::make_shared<tablesTesting::RecordingLogger>();
  DbTableBookmarks bookmarks;
  RowSet rowSet;
  TableRowPtr a = leaf(1, 1, 1), b = leaf(2, 1, 2), c = leaf(3, 2, 1), d = leaf(4, 2, 2), e = leaf(5, 3, 1);
  TableRowPtr h1, h2, h3;
};

std::string hex(const InstanceKey& key) {
  std::string text;
  // Two digits and the terminating null that snprintf writes.
  char digits[3];
  for (std::size_t i = 0; i < key.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02X", key.data()[i]);
    text += digits;
  }
  return text;
}

// Runs each case on a table of its own, as the set-ups erase and collapse rows. A client bookmark
// that had to move reports MAPI_W_POSITION_CHANGED once; BOOKMARK_CURRENT moves in the same way
// but answers S_OK.
TEST(RowSetBookmarks, EachBookmarkResolvesFallsBackOrFails) {
  constexpr ULONG kClient = 3;
  struct Case {
    const char* what;
    ULONG id;
    std::function<void(Table&)> setUp;
    HRESULT expected;
    std::function<TableRowPtr(Table&)> reached;  // null: past the end
    ULONG kindAfter;                             // the bookmark's kind once used
  } cases[] = {
      {"a row present", kClient, [](Table& t) { t.bookmarks.setRow(kClient, t.b->instanceKey, 1); }, S_OK,
       [](Table& t) { return t.b; }, DbTableBookmarks::kRow},
      {"the beginning", BOOKMARK_BEGINNING, [](Table&) {}, S_OK, [](Table& t) { return t.h1; },
       DbTableBookmarks::kBegin},
      {"the end", BOOKMARK_END, [](Table&) {}, S_OK, nullptr, DbTableBookmarks::kEnd},
      {"an erased row falls back to the next one", kClient,
       [](Table& t) {
         // The bookmark has to be set before the erasure, because erasing is what gives it a
         // fallback. A bookmark set on a row that is not there is invalid instead.
         t.bookmarks.setRow(kClient, t.a->instanceKey, 1);
         t.rowSet.eraseRow(t.a->instanceKey);
       },
       MAPI_W_POSITION_CHANGED, [](Table& t) { return t.b; }, DbTableBookmarks::kRow},
      {"the cursor falls back without a warning", BOOKMARK_CURRENT,
       [](Table& t) {
         t.bookmarks.setRow(BOOKMARK_CURRENT, t.a->instanceKey, 1);
         t.rowSet.eraseRow(t.a->instanceKey);
       },
       S_OK, [](Table& t) { return t.b; }, DbTableBookmarks::kRow},
      {"two adjacent rows erased: the fallback is renewed", BOOKMARK_CURRENT,
       [](Table& t) {
         t.bookmarks.setRow(BOOKMARK_CURRENT, t.a->instanceKey, 1);
         t.rowSet.eraseRow(t.a->instanceKey);
         // The first erasure left the cursor on b, so erasing b must pass it on again. No leaf of
         // H1 remains, and the next row is H2.
         t.rowSet.eraseRow(t.b->instanceKey);
       },
       S_OK, [](Table& t) { return t.h2; }, DbTableBookmarks::kRow},
      {"a hidden row erased: its successors collapsed away", kClient,
       [](Table& t) {
         t.h2->rowType = TBL_COLLAPSED_CATEGORY;
         t.bookmarks.setRow(kClient, t.c->instanceKey, 1);
         // The next row d is hidden under the collapsed H2, so the bookmark goes past it to H3.
         t.rowSet.eraseRow(t.c->instanceKey);
       },
       MAPI_W_POSITION_CHANGED, [](Table& t) { return t.h3; }, DbTableBookmarks::kRow},
      {"the last row erased: the end", kClient,
       [](Table& t) {
         t.bookmarks.setRow(kClient, t.e->instanceKey, 1);
         // H3 loses its only leaf and goes as well, which leaves nothing after the bookmark.
         t.rowSet.eraseRow(t.e->instanceKey);
       },
       MAPI_W_POSITION_CHANGED, nullptr, DbTableBookmarks::kEnd},
      {"a row in a collapsed category", kClient,
       [](Table& t) {
         // Nothing is erased here: d is still in the tree but not displayed. The bookmark moves
         // forward to H3, not back to its own header H2.
         t.bookmarks.setRow(kClient, t.d->instanceKey, 1);
         t.h2->rowType = TBL_COLLAPSED_CATEGORY;
       },
       MAPI_W_POSITION_CHANGED, [](Table& t) { return t.h3; }, DbTableBookmarks::kRow},
      {"the cursor in a collapsed category", BOOKMARK_CURRENT,
       [](Table& t) {
         t.bookmarks.setRow(BOOKMARK_CURRENT, t.d->instanceKey, 1);
         t.h2->rowType = TBL_COLLAPSED_CATEGORY;
       },
       S_OK, [](Table& t) { return t.h3; }, DbTableBookmarks::kRow},
      {"a row in the last category, collapsed", kClient,
       [](Table& t) {
         t.bookmarks.setRow(kClient, t.e->instanceKey, 1);
         t.h3->rowType = TBL_COLLAPSED_CATEGORY;
       },
       MAPI_W_POSITION_CHANGED, nullptr, DbTableBookmarks::kEnd},
      {"a fallback row collapsed away in turn", kClient,
       [](Table& t) {
         t.bookmarks.setRow(kClient, t.a->instanceKey, 1);
         t.rowSet.eraseRow(t.a->instanceKey);  // falls back to b
         // The fallback b is now hidden too, so resolving has to skip on from it to H2.
         t.h1->rowType = TBL_COLLAPSED_CATEGORY;
       },
       MAPI_W_POSITION_CHANGED, [](Table& t) { return t.h2; }, DbTableBookmarks::kRow},
  };
  for (const auto& c : cases) {
    Table table;
    c.setUp(table);
    DbTableRowSet::RowSet::ConstIterator position;
    EXPECT_EQ(table.rowSet.bookmarkToIterator(c.id, position), c.expected) << c.what;
    // Dereferencing an iterator past the end gives null, which is how a case without a reached
    // function is compared.
    EXPECT_EQ(*position, c.reached ? c.reached(table) : nullptr) << c.what;
    const auto entry = table.bookmarks.get(c.id);
    EXPECT_EQ(entry.kind, c.kindAfter) << c.what;
    EXPECT_FALSE(entry.hasFallback) << c.what;
    // Only a row bookmark has a key to compare; at the end *position is null and must not be
    // followed.
    if (c.kindAfter == DbTableBookmarks::kRow) {
      EXPECT_EQ(entry.rowKey, (*position)->instanceKey) << c.what;
    }
    // Once moved, the bookmark stands where it went.
    DbTableRowSet::RowSet::ConstIterator again;
    EXPECT_EQ(table.rowSet.bookmarkToIterator(c.id, again), S_OK) << c.what;
    EXPECT_TRUE(again == position) << c.what;
  }
}

TEST(RowSetBookmarks, MissingBookmarksAndRowsAreInvalidWithTheirLogLines) {
  Table table;
  DbTableRowSet::RowSet::ConstIterator position;
  EXPECT_EQ(table.rowSet.bookmarkToIterator(9, position), MAPI_E_INVALID_BOOKMARK);
  // Exactly one line also shows that building the table logged nothing. Taking the lines empties
  // the log, so the next count starts from zero.
  auto lines = table.log->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            std::make_pair(logSeverity::debug, std::wstring(L"Bookmark 00000009 not found in bookmark table")));

  // This leaf is never added to the rowset. Its bookmark exists but has no fallback, which is
  // logged as an error, while an unknown bookmark id is only a debug line.
  const auto gone = leaf(9, 9, 9);
  table.bookmarks.setRow(3, gone->instanceKey, 1);
  EXPECT_EQ(table.rowSet.bookmarkToIterator(3, position), MAPI_E_INVALID_BOOKMARK);
  lines = table.log->take();
  ASSERT_EQ(lines.size(), 1u);
  const std::string text =
      "Bookmark 00000003 points to instance key " + hex(gone->instanceKey) + " that's not present in the table";
  EXPECT_EQ(lines[0], std::make_pair(logSeverity::error, std::wstring(text.begin(), text.end())));

  // A client bookmark made before the table was cleared is gone with it.
  table.bookmarks.setRow(4, table.a->instanceKey, 1);
  // Row a is still in the rowset; the lookup fails because the bookmark itself has gone.
  table.bookmarks.clear();
  EXPECT_EQ(table.rowSet.bookmarkToIterator(4, position), MAPI_E_INVALID_BOOKMARK);
}

TEST(RowSetBookmarks, PositionsBecomeBookmarks) {
  Table table;
  auto& rowSet = table.rowSet;
  auto& bookmarks = table.bookmarks;
  const auto kindOf = [&](ULONG id) { return bookmarks.get(id).kind; };

  // Stepping back from the first row gives a position before it, which is stored as the beginning
  // and not as a row.
  auto beforeFirst = rowSet.cbegin();
  beforeFirst.decrement();
  rowSet.setBookmark(beforeFirst, 3);
  EXPECT_EQ(kindOf(3), DbTableBookmarks::kBegin);
  rowSet.setBookmark(rowSet.cend(), 3);
  EXPECT_EQ(kindOf(3), DbTableBookmarks::kEnd);
  rowSet.setBookmark(rowSet.find(table.b->instanceKey, true), 3);
  EXPECT_EQ(bookmarks.get(3).rowKey, table.b->instanceKey);
  // One level down, because b lies under the header H1.
  EXPECT_EQ(bookmarks.get(3).rowDepth, 1u);
  // Given the first row itself, setBookmark keeps H1 as a row, so the bookmark would follow H1 and
  // not the start of the table.
  rowSet.setBookmark(rowSet.cbegin(), 3);
  EXPECT_EQ(kindOf(3), DbTableBookmarks::kRow);

  // At the edges the first row is the beginning; the last row stays a row.
  rowSet.setBookmarkAtEdges(rowSet.begin(), 4);
  EXPECT_EQ(kindOf(4), DbTableBookmarks::kBegin);
  rowSet.setBookmarkAtEdges(rowSet.find(table.e->instanceKey, true), 4);
  EXPECT_EQ(bookmarks.get(4).rowKey, table.e->instanceKey);
  rowSet.setBookmarkAtEdges(rowSet.end(), 4);
  EXPECT_EQ(kindOf(4), DbTableBookmarks::kEnd);
}

// Counts include headers. A header disappears with its last leaf, and its number is not used
// again.
TEST(RowSet, ErasingAnswersTheNextVisibleRowAndNumbersHeadersAfresh) {
  Table table;
  auto& rowSet = table.rowSet;
  EXPECT_EQ(*rowSet.eraseRow(table.a->instanceKey), table.b);
  EXPECT_TRUE(rowSet.eraseRow(table.a->instanceKey) == rowSet.end());  // no longer there
  // The successor of b is H2; collapsed, its rows are skipped.
  table.h2->rowType = TBL_COLLAPSED_CATEGORY;
  // A bookmark on c would go on to H3 after the same steps; the iterator answered here does not.
  EXPECT_EQ(*rowSet.eraseRow(table.c->instanceKey), nullptr);  // d follows, hidden
  EXPECT_TRUE(rowSet.eraseRow(table.e->instanceKey) == rowSet.end());
  EXPECT_EQ(rowSet.getTotalRowCount(), 4u);  // H1 b H2 d
  EXPECT_EQ(rowSet.getVisibleRowCount(), 3u);

  // A category made again gets a new number, so a new instance key.
  rowSet.addRow(table.e);
  // Adding e made a new header, reached through the leaf's parent. Numbers 1 to 3 went to H1, H2
  // and H3, so this one gets 4; table.h3 still holds the old header for the comparison.
  const auto header = *rowSet.findConst(table.e->parent.lock()->instanceKey, true);
  EXPECT_NE(header->instanceKey, table.h3->instanceKey);
  EXPECT_EQ(header->categoryNumber, 4u);

  rowSet.collapseAll();
  // Only the three headers still show, while rowCount keeps all six rows: H1 b H2 d, the new
  // header and e.
  EXPECT_EQ(rowSet.getVisibleRowCount(), 3u);
  EXPECT_EQ(rowSet.rowCount(), 6u);
}

TEST(RowSet, AScratchRowSetIsAnUnsortedBag) {
  DbTableBookmarks bookmarks;
  RowSet scratch(boost::make_shared<tablesTesting::RecordingLogger>(), bookmarks);
  const auto first = leaf(1, 5, 5), second = leaf(2, 1, 1), changed = leaf(2, 9, 9);
  scratch.addRow(first);
  scratch.addRow(second);
  EXPECT_EQ(scratch.getTotalRowCount(), 2u);
  // Replaces the row under the same instance key, and the lookup by object must then find only the
  // new one.
  scratch.moveRow(second, changed);
  scratch.moveRow(second, nullptr);  // nothing to do
  EXPECT_EQ(*scratch.findConst(second->instanceKey, true), changed);
  const auto rows = scratch.rowsOfObject(changed->objectId);
  ASSERT_EQ(std::distance(rows.first, rows.second), 1);
  EXPECT_EQ(*rows.first, changed);
  scratch.eraseRow(first->instanceKey);
  scratch.eraseRow(changed->instanceKey);
  EXPECT_EQ(scratch.getTotalRowCount(), 0u);
  EXPECT_EQ(scratch.rowCount(), 0u);
}

// Every level takes its index entries from the rowset's pool. A level kept after its
// rowset has gone (a row's owner, an iterator's root) still walks and ends on memory that
// is there.
TEST(RowSetMemory, LevelsKeptAfterTheirRowSetStillHoldTheirEntries) {
  DbTableRowSet::RowSetContentPtr root;
  std::weak_ptr<DbTableRowSet::RowSetContent> leaves;
  const TableRowPtr a = leaf(1, 1, 1), b = leaf(2, 1, 2);
  {
    Table table;
    root = table.rowSet.root();
    // The level that holds a and b, watched weakly so that only the root keeps it alive.
    leaves = table.a->owner;
  }
  ASSERT_FALSE(leaves.expired());
  // Three headers and five leaves, counted after the table has been destroyed.
  EXPECT_EQ(root->totalRowCount(), 8u);
  EXPECT_EQ(leaves.lock()->totalRowCount(), 2u);
  {
    boost::shared_ptr<ILogger> log;
    DbTableBookmarks bookmarks;
    auto scratch = std::make_unique<RowSet>(log, bookmarks);
    scratch->addRow(a);
    scratch->addRow(b);
    // Assigning the new root gives up the first tree, and with it the level that leaves watches.
    root = scratch->root();
    scratch.reset();
    EXPECT_EQ(root->totalRowCount(), 2u);
    // Without a sort order either row may come first.
    EXPECT_TRUE(root->firstKey() == a->instanceKey || root->firstKey() == b->instanceKey);
  }
  root.reset();
  EXPECT_TRUE(leaves.expired());
}

}  // namespace
