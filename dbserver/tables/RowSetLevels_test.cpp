/*
 * Drives single trees of LeafRowSet and CategoryRowSet directly, without a rowset around them, and
 * checks both the resulting row order and the events each operation sends out. A test builds sort
 * parameters, hands one Recorder to the root as event sink and as parent, then adds, moves or
 * erases hand-made leaf rows. Recorder turns each event into a short string, and walk flattens the
 * tree into the same kind of names, so expectations are plain lists. Because take empties the
 * recorded events, each check covers only what happened since the previous take. The Recorder is
 * declared before the root, so it outlives the tree that was given its address.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "dbserver/tables/CategoryRowSet.h"
#include "dbserver/tables/LeafRowSet.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using DbTableRow::TableRowCategory;
using DbTableRow::TableRowLeaf;
using DbTableRow::TableRowLeafPtr;
using DbTableRow::TableRowPtr;
using namespace DbTableRowSet;

constexpr ULONG kColumns[3] = {PROP_TAG(PT_LONG, 0x6001), PROP_TAG(PT_LONG, 0x6002), PROP_TAG(PT_LONG, 0x6003)};

// Builds the variable-length SSortOrderSet inside a vector of ULONGs, which gives it the right
// alignment: three words for the counts and two for the tag and order of each column. Three
// columns thus take 3 + 2 * 3 = 9 words. The pointer from get is valid only as long as this object
// lives.
class SortOrder {
 public:
  SortOrder(std::vector<SSortOrder> columns, ULONG categories, ULONG expanded) : words_(3 + 2 * columns.size()) {
    auto& set = *reinterpret_cast<SSortOrderSet*>(words_.data());
    set.cSorts = static_cast<ULONG>(columns.size());
    set.cCategories = categories;
    set.cExpanded = expanded;
    for (std::size_t i = 0; i < columns.size(); ++i) set.aSort[i] = columns[i];
  }
  const SSortOrderSet* get() const { return reinterpret_cast<const SSortOrderSet*>(words_.data()); }

 private:
  std::vector<ULONG> words_;
};

// Three ascending columns, the first categories of them.
DbTableSortParamsPtr threeColumns(ULONG categories, ULONG expanded) {
  // The temporary SortOrder lives until the end of the full expression, so its pointer stays valid
  // for the whole call of create.
  return DbTableSortParams::create(
      SortOrder({{kColumns[0], TABLE_SORT_ASCEND}, {kColumns[1], TABLE_SORT_ASCEND}, {kColumns[2], TABLE_SORT_ASCEND}},
                categories, expanded)
          .get(),
      DbTableSortParams::kImplicitNone);
}

// The object number goes into the last byte of an otherwise zero GUID, where Recorder::name reads
// it back. Fewer values than sort columns may be given, even none; values[i] belongs to
// kColumns[i], so more than three would read past that array.
TableRowLeafPtr leaf(std::uint8_t object, std::vector<LONG> values, bool unread = false) {
  GUID guid{};
  guid.Data4[7] = object;
  auto row = std::make_shared<TableRowLeaf>(0, 0, Guid(guid), 1, 0, 0);
  std::vector<SPropValue> props;
  for (std::size_t i = 0; i < values.size(); ++i) props.push_back(SPropValue{kColumns[i], 0, {.l = values[i]}});
  row->sortKeys = std::make_shared<DbUtilities::PropValueArray>(static_cast<ULONG>(props.size()), props.data());
  row->unread = unread;
  return row;
}

// A copy of a row with other values, as a changed object gives.
TableRowLeafPtr changed(const TableRowLeafPtr& row, std::vector<LONG> values, bool unread) {
  // Reusing the object number gives the new row the instance key of the old one, which
  // onRowModified checks.
  return leaf(row->objectId.get().Data4[7], std::move(values), unread);
}

// The rowset's side: records each reported row as "added 1", "modified c1 3/1" (a
// header with its counts) or "erased 7".
class Recorder : public IRowEvents, public IRowSetParent {
 public:
  void onRowAdded(const TableRowPtr& row) override { events.push_back("added " + name(*row)); }
  void onRowErased(const TableRowPtr& row) override { events.push_back("erased " + name(*row)); }
  void onRowModified(const TableRowPtr& oldRow, const TableRowPtr& newRow) override {
    EXPECT_EQ(oldRow->instanceKey, newRow->instanceKey);
    events.push_back("modified " + name(*newRow));
  }
  // Numbers start at 1 for each Recorder, so headers are named in the order they are made, not in
  // display order.
  ULONG nextCategoryNumber() override { return ++counter; }
  // The recorder stands above the root and adds no key, so the path of a row begins with its
  // outermost header.
  void appendPath(std::deque<InstanceKey>&) const override {}
  void onChildChanged(const std::weak_ptr<DbTableRow::TableRow>&, std::int32_t, std::int32_t) override {}

  static std::string name(const DbTableRow::TableRow& row) {
    if (row.rowType == static_cast<std::int32_t>(TBL_LEAF_ROW)) {
      return std::to_string(row.objectId.get().Data4[7]);
    }
    // A row that is not a leaf is taken to be a header without a check, so no other kind may be
    // passed in.
    const auto& header = static_cast<const TableRowCategory&>(row);
    return "c" + std::to_string(row.categoryNumber) + " " + std::to_string(header.contentCount) + "/" +
           std::to_string(header.unreadCount);
  }
  std::vector<std::string> take() { return std::exchange(events, {}); }

  std::vector<std::string> events;
  ULONG counter = 0;
};

// The rows of a tree in display order, hidden ones included, as names with depths.
void walk(const RowSetContent& content, std::vector<std::string>& out) {
  // A leaf level ends the recursion. Anything else must be a category level: the reference cast
  // below throws std::bad_cast if it is not.
  if (const auto* leaves = dynamic_cast<const LeafRowSet*>(&content)) {
    for (const auto& row : leaves->entries()) out.push_back(std::to_string(row->depth) + ":" + Recorder::name(*row));
    return;
  }
  for (const auto& item : dynamic_cast<const CategoryRowSet&>(content).entries()) {
    // The header comes before the rows of its child, and the sign shows its state, + for expanded
    // and - for collapsed. The child is walked in both states, which is how hidden rows get into
    // the list.
    out.push_back(std::to_string(item.header->depth) + ":" + Recorder::name(*item.header) +
                  (item.header->rowType == static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY) ? "+" : "-"));
    walk(*item.child, out);
  }
}

std::vector<std::string> walk(const RowSetContent& content) {
  std::vector<std::string> out;
  walk(content, out);
  return out;
}

using Names = std::vector<std::string>;

// Gives S_OK when the action returns normally. An exception of another type passes through and
// fails the test.
HRESULT failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const HResultException& e) {
    return e.getHResult();
  }
  return S_OK;
}

TEST(RowSetLevels, ALeafLevelKeepsSortOrderAndReportsEachChangeOnce) {
  Recorder recorder;
  const auto root = std::make_shared<LeafRowSet>(&recorder, &recorder, InstanceKey(), 0, 0, threeColumns(0, 0));
  const auto a = leaf(1, {5, 0}), b = leaf(2, {1, 0}), c = leaf(3, {5, 0});
  for (const auto& row : {a, b, c}) root->addRow(row, {}, root, false);
  EXPECT_EQ(walk(*root), (Names{"0:2", "0:1", "0:3"}));  // equal values: the object id decides
  // Events follow the order of the calls, not the order of display.
  EXPECT_EQ(recorder.take(), (Names{"added 1", "added 2", "added 3"}));
  EXPECT_EQ(root->firstKey(), b->instanceKey);
  EXPECT_EQ(root->lastKey(), c->instanceKey);
  EXPECT_EQ(root->findEntry(a->instanceKey), a);
  EXPECT_EQ(a->owner.lock(), root);

  // The value goes from 1 to 9, so the row moves from the front to the end, yet this is reported
  // as one modification and not as an erasure and an addition.
  const auto movedB = changed(b, {9, 0}, true);
  root->moveRow(b, movedB, {}, root);
  EXPECT_EQ(walk(*root), (Names{"0:1", "0:3", "0:2"}));
  EXPECT_EQ(recorder.take(), (Names{"modified 2"}));
  EXPECT_EQ(root->findEntry(b->instanceKey), movedB);

  root->eraseRow(a, false);
  root->eraseRow(a, false);  // no longer there: nothing
  EXPECT_EQ(recorder.take(), (Names{"erased 1"}));
  EXPECT_EQ(root->totalRowCount(), 2u);
  EXPECT_EQ(root->visibleRowCount(), 2u);

  // Only leaf rows belong to a leaf level.
  const auto header = std::make_shared<TableRowCategory>(TBL_EXPANDED_CATEGORY, 0, 1);
  // The header borrows a key that is in the level, so the erasure is refused for the row's type
  // and not because the key is unknown.
  header->instanceKey = c->instanceKey;
  EXPECT_EQ(failure([&] { root->addRow(header, {}, root, false); }), E_INVALIDARG);
  EXPECT_EQ(failure([&] { root->eraseRow(header, false); }), E_INVALIDARG);
  EXPECT_TRUE(recorder.take().empty());

  // With true the rows are erased silently: the event list is still empty below.
  root->eraseRow(c, true);
  root->eraseRow(movedB, true);
  EXPECT_TRUE(root->isEmpty());
  EXPECT_TRUE(root->firstKey().isEmpty());
  EXPECT_TRUE(recorder.take().empty());
}

TEST(RowSetLevels, TheUnsortedLeafRootTakesRowsInAStableOrder) {
  Recorder recorder;
  const auto root = std::make_shared<LeafRowSet>(&recorder, &recorder);
  const auto a = leaf(1, {}), b = leaf(2, {});
  root->addRow(a, {}, root, false);
  root->addRow(b, {}, root, false);
  EXPECT_EQ(root->totalRowCount(), 2u);
  EXPECT_EQ(root->findEntry(b->instanceKey), b);
  // Without sort parameters the test does not fix which row comes first, only that firstKey agrees
  // with the entries.
  EXPECT_EQ(root->firstKey(), (*root->entries().begin())->instanceKey);
}

TEST(RowSetLevels, CategoriesAreMadeCountedAndRemovedWithTheirLeaves) {
  Recorder recorder;
  const auto root = std::make_shared<CategoryRowSet>(&recorder, &recorder, InstanceKey(), 0, 0, threeColumns(2, 1));
  const auto a = leaf(1, {1, 10}, true);
  root->addRow(a, {}, root, false);
  // Header added empty, each header's counts outward, then the leaf; the inner header at
  // depth 1 starts collapsed.
  EXPECT_EQ(recorder.take(), (Names{"added c1 0/0", "added c2 0/0", "modified c2 1/1", "modified c1 1/1", "added 1"}));
  const auto b = leaf(2, {1, 10}), c = leaf(3, {1, 20}), d = leaf(4, {0, 30});
  // Row c opens a second inner header under c1. Row d opens both levels for the value 0, which
  // sorts before 1 although its header c4 was made later.
  for (const auto& row : {b, c, d}) root->addRow(row, {}, root, false);
  recorder.take();
  EXPECT_EQ(walk(*root),
            (Names{"0:c4 1/0+", "1:c5 1/0-", "2:4", "0:c1 3/1+", "1:c2 2/1-", "2:1", "2:2", "1:c3 1/0-", "2:3"}));
  // Five headers and four leaves make nine rows. The three inner headers are collapsed and hide
  // all leaves, so only the five headers are visible.
  EXPECT_EQ(root->totalRowCount(), 9u);
  EXPECT_EQ(root->visibleRowCount(), 5u);
  // First and last keys are those of leaves, not of headers, and hidden leaves count.
  EXPECT_EQ(root->firstKey(), d->instanceKey);
  EXPECT_EQ(root->lastKey(), c->instanceKey);
  // The key of a header is made from its category number.
  EXPECT_EQ(a->path(), (std::deque<InstanceKey>{InstanceKey(1), InstanceKey(2), a->instanceKey}));
  EXPECT_EQ(a->depth, 2);

  // Read under the same category: unread counts fall at every level, content counts stay.
  const auto readA = changed(a, {1, 10}, false);
  root->moveRow(a, readA, {}, root);
  EXPECT_EQ(recorder.take(), (Names{"modified c2 2/0", "modified c1 3/0", "modified 1"}));

  // A new category value: deleted and added, the emptied category goes, a new one with a
  // new number comes.
  const auto movedD = changed(d, {1, 30}, false);
  root->moveRow(d, movedD, {}, root);
  // Both counts fall to zero before the empty headers go, the inner one first. The header c1
  // already stands for the value 1, so it is used again and rises from 3 to 4, and only the inner
  // header is new.
  EXPECT_EQ(recorder.take(), (Names{"erased 4", "modified c5 0/0", "modified c4 0/0", "erased c5 0/0", "erased c4 0/0",
                                    "added c6 0/0", "modified c6 1/0", "modified c1 4/0", "added 4"}));
  EXPECT_EQ(walk(*root), (Names{"0:c1 4/0+", "1:c2 2/0-", "2:1", "2:2", "1:c3 1/0-", "2:3", "1:c6 1/0-", "2:4"}));

  // Erasing a row that is not in the tree reports nothing.
  root->eraseRow(leaf(9, {1, 10}), false);
  // The row before this one has an existing category that lacks the leaf; here the category is
  // absent too, and looking for it must not create a header.
  root->eraseRow(leaf(9, {7, 10}), false);
  EXPECT_TRUE(recorder.take().empty());

  root->collapseAll();
  // Only c1 is left at the top. The total is still four headers and four leaves.
  EXPECT_EQ(root->visibleRowCount(), 1u);
  EXPECT_EQ(root->totalRowCount(), 8u);
  EXPECT_TRUE(recorder.take().empty());
  ASSERT_NE(root->findEntry(InstanceKey(1)), nullptr);
  // The header c5 went with its last leaf, and its number was not given out again: the next header
  // became c6.
  EXPECT_EQ(root->findEntry(InstanceKey(5)), nullptr);
}

TEST(RowSetLevels, TheExpandedCountDecidesHowNewHeadersStart) {
  struct Case {
    ULONG expanded;
    // A header starts expanded when its depth is below the count: with 1, the header at depth 0 is
    // open and the one at depth 1 is closed.
    Names tree;
  } cases[] = {{0, {"0:c1 1/0-", "1:c2 1/0-", "2:1"}},
               {1, {"0:c1 1/0+", "1:c2 1/0-", "2:1"}},
               {2, {"0:c1 1/0+", "1:c2 1/0+", "2:1"}}};
  for (const auto& c : cases) {
    Recorder recorder;
    const auto root =
        std::make_shared<CategoryRowSet>(&recorder, &recorder, InstanceKey(), 0, 0, threeColumns(2, c.expanded));
    root->addRow(leaf(1, {1, 1}), {}, root, false);
    EXPECT_EQ(walk(*root), c.tree) << c.expanded;
  }
  // One collapsed header over ten leaves.
  Recorder recorder;
  const auto root = std::make_shared<CategoryRowSet>(&recorder, &recorder, InstanceKey(), 0, 0, threeColumns(1, 0));
  // All ten rows share the value 1 in the only category column, so they fall under one header and
  // the second value merely orders them.
  for (std::uint8_t i = 1; i <= 10; ++i) root->addRow(leaf(i, {1, i}), {}, root, false);
  EXPECT_EQ(root->visibleRowCount(), 1u);
  EXPECT_EQ(root->totalRowCount(), 11u);
}

TEST(RowSetLevels, EachCategoryLevelBelowAggregationGroupsComparesItsOwnColumn) {
  // The aggregation pair is taken out of the effective order: the category levels below
  // the groups compare the two columns after it.
  const auto params = DbTableSortParams::create(SortOrder({{kColumns[2], TABLE_SORT_ASCEND},
                                                           {kColumns[2], TABLE_SORT_CATEG_MAX},
                                                           {kColumns[0], TABLE_SORT_ASCEND},
                                                           {kColumns[1], TABLE_SORT_ASCEND}},
                                                          3, 3)
                                                    .get(),
                                                DbTableSortParams::kImplicitNone);
  ASSERT_TRUE(params->isAggregation());
  Recorder recorder;
  // The level is made on its own at depth 1, the place below a group. The first column is 1 in all
  // three rows and gives one header; the second column then parts rows 1 and 3 from row 2. The
  // expanded count of 3 includes the group, so the headers at depths 1 and 2 both start open.
  const auto level = std::make_shared<CategoryRowSet>(&recorder, &recorder, InstanceKey(), 1, 0, params);
  for (const auto& row : {leaf(1, {1, 1}), leaf(2, {1, 2}), leaf(3, {1, 1})}) level->addRow(row, {}, level, false);
  EXPECT_EQ(walk(*level), (Names{"1:c1 3/0+", "2:c2 2/0+", "3:1", "3:3", "2:c3 1/0+", "3:2"}));
}

}  // namespace
