// Random sequences of adds, changes, erasures, expansions and collapses on leaf, one- and
// two-level category trees, compared after every step with a model that rebuilds the
// display from scratch.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "dbserver/tables/CategoryRowSet.h"
#include "dbserver/tables/DbTableRowSetIterators.h"
#include "dbserver/tables/LeafRowSet.h"
#include "dbserver/tables/testing/SilentRowSetOwner.h"

namespace {

using DbTableRow::TableRowCategory;
using DbTableRow::TableRowLeaf;
using DbTableRow::TableRowPtr;
using namespace DbTableRowSet;
using DbTableRowSetIterators::RowSetConstIterator;

constexpr ULONG kColumns[3] = {PROP_TAG(PT_LONG, 0x6001), PROP_TAG(PT_LONG, 0x6002), PROP_TAG(PT_LONG, 0x6003)};

using Events = tablesTesting::SilentRowSetOwner;

DbTableSortParamsPtr sortParams(ULONG categories, ULONG expanded) {
  // Room for the three counters of the sort order set and two ULONGs for each of its three sort
  // orders.
  std::vector<ULONG> words(3 + 2 * 3);
  auto& set = *reinterpret_cast<SSortOrderSet*>(words.data());
  set.cSorts = 3;
  set.cCategories = categories;
  set.cExpanded = expanded;
  for (ULONG i = 0; i < 3; ++i) set.aSort[i] = SSortOrder{kColumns[i], TABLE_SORT_ASCEND};
  return DbTableSortParams::create(&set, DbTableSortParams::kImplicitNone);
}

struct Values {
  std::vector<LONG> sort;  // three values
  bool unread = false;
};

// The object number goes into the last GUID byte, where lineOf reads it back. It must not be 0,
// which stands for a header in a Line.
std::shared_ptr<TableRowLeaf> makeRow(std::uint8_t object, const Values& values) {
  GUID guid{};
  guid.Data4[7] = object;
  auto row = std::make_shared<TableRowLeaf>(0, 0, Guid(guid), 1, 0, 0);
  std::vector<SPropValue> props;
  for (std::size_t i = 0; i < 3; ++i) props.push_back(SPropValue{kColumns[i], 0, {.l = values.sort[i]}});
  row->sortKeys = std::make_shared<DbUtilities::PropValueArray>(3, props.data());
  row->unread = values.unread;
  return row;
}

std::vector<LONG> valuesOf(const DbTableRow::TableRow& row) {
  std::vector<LONG> out;
  for (ULONG i = 0; i < row.sortKeys->count(); ++i) out.push_back((*row.sortKeys)[i].Value.l);
  return out;
}

// One displayed row: depth, the object (0 for a header), the category values of a
// header, its counts and whether it is expanded.
using Line = std::tuple<std::int32_t, int, std::vector<LONG>, ULONG, ULONG, bool>;

Line lineOf(const DbTableRow::TableRow& row) {
  if (row.rowType == static_cast<std::int32_t>(TBL_LEAF_ROW)) {
    return {row.depth, row.objectId.get().Data4[7], {}, 0, 0, false};
  }
  const auto& header = static_cast<const TableRowCategory&>(row);
  return {row.depth,          0,
          valuesOf(row),      header.contentCount,
          header.unreadCount, row.rowType == static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY)};
}

// The expected state, kept as plain values without any tree. Display and counts are worked out
// anew on each call, so an error in the tree's incremental updates cannot be repeated here.
struct Model {
  ULONG categories = 0, expanded = 0;
  std::map<int, Values> rows;
  // A key is the prefix of values down to the header's level: {1} for an outer header, {1, 2} for
  // the one with value 2 inside it.
  std::map<std::vector<LONG>, bool> headerExpanded;  // by category values

  // The display order rebuilt from the rows; hidden lines flagged.
  std::vector<std::pair<Line, bool>> display() const {
    std::vector<std::pair<std::vector<LONG>, int>> sorted;
    for (const auto& [object, values] : rows) sorted.push_back({values.sort, object});
    // Rows with equal values fall back to the object number, so the tree has to break ties in the
    // same order.
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::pair<Line, bool>> out;
    std::vector<LONG> open;  // category values of the headers above
    for (const auto& [sort, object] : sorted) {
      // Headers shared with the previous row stay open. With two categories, open {1, 2} and a
      // next row {1, 0, 4} give common 1: header 1 stays, and a new header {1, 0} is put out
      // before the row.
      std::size_t common = 0;
      while (common < open.size() && open[common] == sort[common]) ++common;
      open.resize(common);
      for (std::size_t level = common; level < categories; ++level) {
        open.push_back(sort[level]);
        // A header counts the leaf rows at any depth below it, not the headers between, by
        // matching its prefix against every row.
        ULONG count = 0, unread = 0;
        for (const auto& [other, values] : rows) {
          if (std::equal(open.begin(), open.end(), values.sort.begin())) {
            ++count;
            unread += values.unread ? 1 : 0;
          }
        }
        // Only the headers above this one decide whether it shows, so a collapsed header is itself
        // visible while what lies below it is hidden.
        out.push_back({Line{static_cast<std::int32_t>(level), 0, open, count, unread, headerExpanded.at(open)},
                       !visible(open, level)});
      }
      out.push_back({Line{static_cast<std::int32_t>(categories), object, {}, 0, 0, false}, !visible(open, categories)});
    }
    return out;
  }
  // Whether every header above depth is expanded.
  bool visible(const std::vector<LONG>& open, std::size_t depth) const {
    for (std::size_t level = 0; level < depth; ++level) {
      if (!headerExpanded.at(std::vector<LONG>(open.begin(), open.begin() + level + 1))) return false;
    }
    return true;
  }
  // Headers appear for new category values and go with their last row.
  void sync() {
    // Built afresh so that a header whose last row left is forgotten. If its value comes back, it
    // starts in the default state again: expanded when its level is below the expanded count.
    std::map<std::vector<LONG>, bool> kept;
    for (const auto& [object, values] : rows) {
      for (std::size_t level = 0; level < categories; ++level) {
        std::vector<LONG> key(values.sort.begin(), values.sort.begin() + level + 1);
        const auto found = headerExpanded.find(key);
        kept[key] = found != headerExpanded.end() ? found->second : level < expanded;
      }
    }
    headerExpanded = std::move(kept);
  }
};

// Checks the tree from several sides: walks in both directions with and without hidden rows,
// lookup by path, row counts and the end keys.
void compare(const Model& model, const RowSetContentPtr& root, const std::string& step) {
  const auto expected = model.display();
  std::vector<Line> all, shown;
  for (const auto& [line, hidden] : expected) {
    all.push_back(line);
    if (!hidden) shown.push_back(line);
  }
  for (bool skip : {false, true}) {
    std::vector<Line> forward, backward;
    std::vector<TableRowPtr> rows;
    for (RowSetConstIterator it(root, 0, skip); !(it == it.endOfWalk()); it.increment()) {
      forward.push_back(lineOf(**it));
      rows.push_back(*it);
    }
    // The second argument 1 starts at the last row and walks up, so the result is reversed before
    // it is compared with the forward walk.
    for (RowSetConstIterator it(root, 1, skip); !(it == it.endOfWalk()); it.increment()) {
      backward.push_back(lineOf(**it));
    }
    std::reverse(backward.begin(), backward.end());
    ASSERT_EQ(forward, skip ? shown : all) << step << " skip " << skip;
    ASSERT_EQ(backward, forward) << step << " skip " << skip;
    // Each row met is looked up by its own path and must give the very same row object. Hidden
    // rows are covered in the pass with skip off.
    for (const auto& row : rows) {
      ASSERT_EQ(*RowSetConstIterator(root, row->path(), skip), row) << step;
    }
  }
  // Both counts include headers as well as leaf rows.
  EXPECT_EQ(root->totalRowCount(), all.size()) << step;
  EXPECT_EQ(root->visibleRowCount(), shown.size()) << step;
  std::vector<std::pair<std::vector<LONG>, int>> sorted;
  for (const auto& [object, values] : model.rows) sorted.push_back({values.sort, object});
  std::sort(sorted.begin(), sorted.end());
  if (sorted.empty()) {
    EXPECT_TRUE(root->firstKey().isEmpty() && root->lastKey().isEmpty()) << step;
    EXPECT_TRUE(root->isEmpty()) << step;
  } else {
    // The expected end keys are those of leaf rows even in a category tree, where the first line
    // displayed is a header.
    GUID first{}, last{};
    first.Data4[7] = static_cast<std::uint8_t>(sorted.front().second);
    last.Data4[7] = static_cast<std::uint8_t>(sorted.back().second);
    EXPECT_EQ(root->firstKey(), InstanceKey(first, 0)) << step;
    EXPECT_EQ(root->lastKey(), InstanceKey(last, 0)) << step;
  }
}

// A fixed seed makes a run repeatable, so the seed and step in a failure message are enough to
// reach it again.
void run(ULONG categories, ULONG expanded, unsigned seed) {
  std::mt19937 random(seed);
  Events events;
  RowSetContentPtr root;
  const auto params = sortParams(categories, expanded);
  if (categories == 0) {
    root = std::make_shared<LeafRowSet>(&events, &events, InstanceKey(), 0, 0, params);
  } else {
    root = std::make_shared<CategoryRowSet>(&events, &events, InstanceKey(), 0, 0, params);
  }
  Model model{categories, expanded, {}, {}};
  // The row objects now in the tree by object number, since changes and erasures must hand the
  // tree the row it holds.
  std::map<int, TableRowPtr> live;
  const auto randomValues = [&] {
    // The narrow ranges make equal values and shared categories frequent. The braces fix the order
    // of the draws from left to right.
    return Values{{static_cast<LONG>(random() % 3), static_cast<LONG>(random() % 3), static_cast<LONG>(random() % 5)},
                  random() % 2 == 0};
  };
  for (int step = 0; step < 150; ++step) {
    // Of ten draws, four add, three change, two erase and one toggles a header. An empty tree
    // always gets an add.
    const unsigned action = random() % 10;
    const std::string what = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    if (action < 4 || live.empty()) {
      int object = 1 + static_cast<int>(random() % 40);
      // An object already present ends the step here; nothing changed, so there is nothing to
      // compare.
      if (live.count(object) != 0) continue;
      const Values values = randomValues();
      live[object] = makeRow(static_cast<std::uint8_t>(object), values);
      root->addRow(live[object], {}, root, false);
      model.rows[object] = values;
    } else {
      auto it = std::next(live.begin(), static_cast<long>(random() % live.size()));
      const int object = it->first;
      if (action < 7) {
        Values values = model.rows[object];
        switch (random() % 3) {
          // The third value is never a category here, so this reorders a row under its headers.
          // The next case can move it to other headers, making or emptying some, and the default
          // leaves its place alone and changes only unread counts.
          case 0: values.sort[2] = static_cast<LONG>(random() % 5); break;
          case 1: values.sort[random() % 2] = static_cast<LONG>(random() % 3); break;
          default: values.unread = !values.unread;
        }
        const auto replacement = makeRow(static_cast<std::uint8_t>(object), values);
        root->moveRow(it->second, replacement, {}, root);
        // The tree now holds the replacement, so a later step has to pass this object and not the
        // old one.
        it->second = replacement;
        model.rows[object] = values;
      } else if (action < 9) {
        root->eraseRow(it->second, false);
        live.erase(it);
        model.rows.erase(object);
      } else if (categories > 0) {
        // Rows exist in this branch and each lies under a header, so the list is never empty and
        // the modulo below is valid.
        std::vector<TableRowPtr> headers;
        for (RowSetConstIterator row(root, 0, false); !(row == row.endOfWalk()); row.increment()) {
          if ((*row)->rowType != static_cast<std::int32_t>(TBL_LEAF_ROW)) headers.push_back(*row);
        }
        const auto& header = headers[random() % headers.size()];
        const bool expand = header->rowType == static_cast<std::int32_t>(TBL_COLLAPSED_CATEGORY);
        // The state is switched by writing the row type alone, with no call to the tree. The
        // comparison that follows therefore checks that walks and the visible count take it from
        // there.
        header->rowType = static_cast<std::int32_t>(expand ? TBL_EXPANDED_CATEGORY : TBL_COLLAPSED_CATEGORY);
        model.headerExpanded[valuesOf(*header)] = expand;
      }
    }
    // Must come before the comparison: display looks up every header with at(), which throws for a
    // category value not yet entered.
    model.sync();
    compare(model, root, what);
    // A failed ASSERT leaves only compare itself, so the run has to stop here on its own.
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(RowSetLevelsModel, RandomSequencesMatchAModelRebuiltFromScratch) {
  struct Shape {
    ULONG categories, expanded;
  } shapes[] = {{0, 0}, {1, 1}, {1, 0}, {2, 1}, {2, 2}};
  for (const auto& shape : shapes) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE("categories " + std::to_string(shape.categories) + " expanded " + std::to_string(shape.expanded));
      run(shape.categories, shape.expanded, seed);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
