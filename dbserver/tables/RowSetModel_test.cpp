// Random sequences of adds, changes, erasures, expansions and collapses on whole rowsets
// (leaf, one- and two-level category and aggregated trees, with multi-valued instance
// rows among them), compared after every step with a model that rebuilds the table from
// scratch. The same sequences run with a notification queue: each step is one table
// operation whose notifications, delivered through the real engine, are applied by a
// client-side model that must then show the visible table.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/tables/RowSet.h"
#include "dbserver/tables/testing/RecordingTable.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using DbTableRow::TableRowCategory;
using DbTableRow::TableRowLeaf;
using DbTableRow::TableRowPtr;
using DbTableRowSet::RowSet;
using DbTableRowSetIterators::RowSetConstIterator;

// Rows are grouped by the first of these columns, and the groups are ordered by their greatest
// value in the second. Both are used by aggregated shapes only.
constexpr ULONG kGroupColumn = PROP_TAG(PT_LONG, 0x6010);
constexpr ULONG kMaxColumn = PROP_TAG(PT_LONG, 0x6011);
constexpr ULONG kColumns[3] = {PROP_TAG(PT_LONG, 0x6001), PROP_TAG(PT_LONG, 0x6002), PROP_TAG(PT_LONG, 0x6003)};
// The row kinds in a Line. They keep a category header and a group header apart even when all
// their other fields agree.
constexpr int kLeaf = 0, kCategory = 1, kGroup = 2;

// One tree layout under test. With groups over two categories there are three header levels, so an
// expanded count of 2 opens the groups and the first category level and leaves the second closed.
// The group order has an effect only with aggregation.
struct Shape {
  const char* name;
  bool aggregation;
  ULONG groupOrder;
  ULONG categories;  // category levels, the aggregation groups not counted
  ULONG expanded;    // as the client gives it, the aggregation counted
};

// Lays the sort order out in ULONG words: three counts, then the tag and order of each column. An
// aggregated shape has five columns and takes 3 + 2 * 5 = 13 words. Its two leading columns form a
// single header level, so the category count rises by one and not by two.
DbTableSortParamsPtr sortParams(const Shape& shape) {
  std::vector<SSortOrder> columns;
  if (shape.aggregation) {
    columns.push_back({kGroupColumn, shape.groupOrder});
    columns.push_back({kMaxColumn, TABLE_SORT_CATEG_MAX});
  }
  for (ULONG column : kColumns) columns.push_back({column, TABLE_SORT_ASCEND});
  std::vector<ULONG> words(3 + 2 * columns.size());
  auto& set = *reinterpret_cast<SSortOrderSet*>(words.data());
  set.cSorts = static_cast<ULONG>(columns.size());
  set.cCategories = shape.categories + (shape.aggregation ? 1 : 0);
  set.cExpanded = shape.expanded;
  std::copy(columns.begin(), columns.end(), set.aSort);
  return DbTableSortParams::create(&set, DbTableSortParams::kImplicitNone);
}

// The values of one row, used on both sides: makeRow turns them into keys for the tree, while
// Model keeps them as they are. The sort vector must hold three values, since makeRow indexes all
// of them.
struct Values {
  LONG group = 0, max = 0;
  std::vector<LONG> sort;  // three values
  bool unread = false;
};

using RowId = std::pair<int, int>;  // object, instance

// The object number is cut to one byte, so numbers must stay within 0 to 255 to remain distinct.
// The sequences use 1 to 80; 255 is kept for an object that is never in the table.
GUID objectGuid(int object) {
  GUID guid{};
  guid.Data4[7] = static_cast<BYTE>(object);
  return guid;
}

DbUtilities::PropValueArrayPtr oneValue(ULONG tag, LONG value) {
  const SPropValue prop{tag, 0, {.l = value}};
  return std::make_shared<DbUtilities::PropValueArray>(1, &prop);
}

// A change is made as a new row with the same object and instance, not by editing the old one,
// because moveRow takes both. The aggregation keys are set for aggregated shapes only.
TableRowPtr makeRow(const RowId& id, const Values& values, bool aggregation, std::int64_t version) {
  auto row = std::make_shared<TableRowLeaf>(0, 0, Guid(objectGuid(id.first)), version, id.second, 0);
  std::vector<SPropValue> props;
  for (std::size_t i = 0; i < 3; ++i) props.push_back(SPropValue{kColumns[i], 0, {.l = values.sort[i]}});
  row->sortKeys = std::make_shared<DbUtilities::PropValueArray>(3, props.data());
  if (aggregation) {
    row->aggregationCategoryKeys = oneValue(kGroupColumn, values.group);
    row->aggregationKeys = oneValue(kMaxColumn, values.max);
  }
  row->unread = values.unread;
  return row;
}

// One displayed row: depth, kind, object and instance of a leaf, the values of a header
// (a group's value, or the category values down to its level), its counts, whether it
// is expanded, and a group's representative value.
using Line = std::tuple<std::int32_t, int, int, int, std::vector<LONG>, ULONG, ULONG, bool, LONG>;

// Null keys give an empty list, so a caller that then asks for at(0) gets an exception instead of
// a read past the end.
std::vector<LONG> valuesOf(const DbUtilities::PropValueArrayPtr& keys) {
  std::vector<LONG> out;
  for (ULONG i = 0; keys && i < keys->count(); ++i) out.push_back((*keys)[i].Value.l);
  return out;
}

// Reduces a row of the tree to the same tuple that Model::display makes, so that both sides
// compare directly. A header with sort keys is a category level, one without them is a group.
// Fields that do not apply to a kind hold fixed zeros, and the model has to fill them in the same
// way.
Line lineOf(const DbTableRow::TableRow& row) {
  if (row.rowType == static_cast<std::int32_t>(TBL_LEAF_ROW)) {
    return {row.depth, kLeaf, row.objectId.get().Data4[7], row.instance, {}, 0, 0, false, 0};
  }
  const auto& header = static_cast<const TableRowCategory&>(row);
  const bool expanded = row.rowType == static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY);
  if (row.sortKeys && row.sortKeys->count() > 0) {
    return {row.depth, kCategory, 0, 0, valuesOf(row.sortKeys), header.contentCount, header.unreadCount, expanded, 0};
  }
  return {row.depth,
          kGroup,
          0,
          0,
          valuesOf(row.aggregationCategoryKeys),
          header.contentCount,
          header.unreadCount,
          expanded,
          valuesOf(row.aggregationKeys).at(0)};
}

// The table rebuilt from its rows: headers appear for the values present, counted from
// the rows below them; a header keeps its expanded state while it exists.
struct Model {
  Shape shape;
  // Changed by the test beside the rowset. After rows are added or changed, sync must run before
  // display, which looks up each header's state with at and throws when a header has no entry.
  std::map<RowId, Values> rows;
  // A header by its values: the group's value first (aggregated trees), then the
  // category values down to its level.
  std::map<std::vector<LONG>, bool> expanded;

  // A row is hidden when some header above it is collapsed; a collapsed header does not hide
  // itself.
  struct Shown {
    Line line;
    bool hidden;
    RowId row;  // leaf rows only
  };

  std::size_t headerLevels() const { return shape.categories + (shape.aggregation ? 1 : 0); }
  // The header path of a row, outermost first.
  std::vector<LONG> pathOf(const Values& values) const {
    // All paths of one shape have the same length, which display relies on when it compares one
    // row's path with the next.
    std::vector<LONG> path;
    if (shape.aggregation) path.push_back(values.group);
    for (ULONG level = 0; level < shape.categories; ++level) path.push_back(values.sort[level]);
    return path;
  }
  // The rows in table order: the groups by their greatest value, then the sort values,
  // then object and instance.
  std::vector<RowId> ordered() const {
    // The first pass finds the greatest value of each group. emplace leaves an existing entry
    // alone, so further rows of the group can only raise it.
    std::map<LONG, LONG> greatest;
    for (const auto& [id, values] : rows) {
      auto [it, inserted] = greatest.emplace(values.group, values.max);
      if (!inserted) it->second = std::max(it->second, values.max);
    }
    const bool descending = shape.groupOrder == TABLE_SORT_DESCEND;
    std::vector<std::pair<std::tuple<LONG, std::vector<LONG>, RowId>, RowId>> keyed;
    for (const auto& [id, values] : rows) {
      // Negation turns the ascending sort into a descending one: greatest values 40 and 90 become
      // -40 and -90, and the group with 90 comes first. The group's own value is not in the key,
      // so two groups with equal greatest values would mix their rows; the test draws distinct
      // values to prevent that.
      const LONG group = shape.aggregation ? (descending ? -greatest[values.group] : greatest[values.group]) : 0;
      keyed.push_back({{group, values.sort, id}, id});
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<RowId> out;
    for (const auto& [key, id] : keyed) out.push_back(id);
    return out;
  }

  // Goes through the rows in table order and writes a header line wherever the path departs from
  // that of the row before. Counts and greatest values are taken afresh from all rows for each
  // header, so they cannot share an error with counts that are kept up step by step.
  std::vector<Shown> display() const {
    std::vector<Shown> out;
    std::vector<LONG> open;
    for (const RowId& id : ordered()) {
      const Values& values = rows.at(id);
      const std::vector<LONG> path = pathOf(values);
      // Headers shared with the previous row stay open. With {1, 2} open and {1, 0} as the next
      // path, common becomes 1: open is cut to {1}, and one new header is written at level 1.
      std::size_t common = 0;
      while (common < open.size() && open[common] == path[common]) ++common;
      open.assign(path.begin(), path.begin() + static_cast<long>(common));
      for (std::size_t level = common; level < path.size(); ++level) {
        open.push_back(path[level]);
        ULONG count = 0, unread = 0;
        LONG greatest = 0;
        for (const auto& [other, otherValues] : rows) {
          const auto otherPath = pathOf(otherValues);
          // A row lies below the header when its path begins with the values in open.
          if (!std::equal(open.begin(), open.end(), otherPath.begin())) continue;
          greatest = count == 0 ? otherValues.max : std::max(greatest, otherValues.max);
          ++count;
          unread += otherValues.unread ? 1 : 0;
        }
        const bool group = shape.aggregation && level == 0;
        // In an aggregated tree level 0 is the group, so the header at level 1 shows one sort
        // value; without aggregation it shows two.
        std::vector<LONG> headerValues =
            group ? std::vector<LONG>{path[0]}
                  : std::vector<LONG>(values.sort.begin(),
                                      values.sort.begin() + static_cast<long>(level + 1) - (shape.aggregation ? 1 : 0));
        // The path in open ends with this very header, so only the levels above it are asked
        // whether it is hidden, while its own state goes into the line.
        out.push_back({Line{static_cast<std::int32_t>(level), group ? kGroup : kCategory, 0, 0, headerValues, count,
                            unread, expanded.at(open), group ? greatest : 0},
                       !visible(open, level),
                       {}});
      }
      out.push_back({Line{static_cast<std::int32_t>(path.size()), kLeaf, id.first, id.second, {}, 0, 0, false, 0},
                     !visible(path, path.size()), id});
    }
    return out;
  }
  // Asks the first depth headers of the path: a header at level 1 depends on level 0 alone, a leaf
  // on all of them. At depth 0 nothing is looked up and the row is visible.
  bool visible(const std::vector<LONG>& path, std::size_t depth) const {
    for (std::size_t level = 0; level < depth; ++level) {
      if (!expanded.at(std::vector<LONG>(path.begin(), path.begin() + static_cast<long>(level + 1)))) return false;
    }
    return true;
  }
  // Rebuilds the header states from the rows present. A header that still has rows keeps its
  // state, and one that lost its last row is forgotten. A header without a state starts expanded
  // when its level is below the expanded count, so one that disappears and later comes back starts
  // anew.
  void sync() {
    std::map<std::vector<LONG>, bool> kept;
    for (const auto& [id, values] : rows) {
      const auto path = pathOf(values);
      for (std::size_t level = 0; level < path.size(); ++level) {
        std::vector<LONG> key(path.begin(), path.begin() + static_cast<long>(level + 1));
        const auto found = expanded.find(key);
        kept[key] = found != expanded.end() ? found->second : level < shape.expanded;
      }
    }
    expanded = std::move(kept);
  }
  // A header's model key from the tree's header row.
  std::vector<LONG> keyOf(const DbTableRow::TableRow& header) const {
    // The sort keys of a category header leave out the group, so in an aggregated tree the group's
    // value comes first and is fetched from the group header. That header is held weakly and must
    // still exist here.
    if (header.sortKeys && header.sortKeys->count() > 0) {
      std::vector<LONG> key;
      if (shape.aggregation) key.push_back(valuesOf(header.aggregationHead.lock()->aggregationCategoryKeys).at(0));
      const auto values = valuesOf(header.sortKeys);
      key.insert(key.end(), values.begin(), values.end());
      return key;
    }
    return valuesOf(header.aggregationCategoryKeys);
  }
};

std::string lineText(const Line& line) { return testing::PrintToString(line); }

InstanceKey keyOf(const RowId& id) { return InstanceKey(objectGuid(id.first), static_cast<ULONG>(id.second)); }

// Checks the ways of reading the rowset against one display of the model: walks in both
// directions, lookups, counts, end keys and the object index. A failed ASSERT leaves only this
// function, so the caller must ask for failures afterwards.
void compare(const Model& model, RowSet& rowSet, const std::string& step) {
  const auto expected = model.display();
  std::vector<Line> all, shown;
  for (const auto& line : expected) {
    all.push_back(line.line);
    if (!line.hidden) shown.push_back(line.line);
  }
  const auto& root = rowSet.root();
  std::vector<TableRowPtr> rows;
  // Without skip a walk gives hidden rows too; with it, visible rows only. The walk started with 1
  // goes from the end, so its result is turned round before the comparison.
  for (bool skip : {false, true}) {
    std::vector<Line> forward, backward;
    for (RowSetConstIterator it(root, 0, skip); !(it == it.endOfWalk()); it.increment()) {
      forward.push_back(lineOf(**it));
      // Taken from the full walk, so that the lookups below are tried on hidden rows as well.
      if (!skip) rows.push_back(*it);
    }
    for (RowSetConstIterator it(root, 1, skip); !(it == it.endOfWalk()); it.increment()) {
      backward.push_back(lineOf(**it));
    }
    std::reverse(backward.begin(), backward.end());
    ASSERT_EQ(forward, skip ? shown : all) << step << " skip " << skip;
    ASSERT_EQ(backward, forward) << step << " skip " << skip;
  }
  std::vector<Line> fromBegin;
  for (auto it = rowSet.cbegin(); !(it == rowSet.cend()); it.increment()) fromBegin.push_back(lineOf(**it));
  ASSERT_EQ(fromBegin, shown) << step;

  for (const auto& row : rows) {
    const bool visible = row->isVisible();
    // A path leads to its row even when the row is hidden and skip is set, whereas the key lookup
    // below gives null for a hidden row.
    for (bool skip : {false, true}) ASSERT_EQ(*RowSetConstIterator(root, row->path(), skip), row) << step;
    ASSERT_EQ(*rowSet.findConst(row->instanceKey, false), row) << step;
    ASSERT_EQ(*rowSet.find(row->instanceKey, false), row) << step;
    ASSERT_EQ(*rowSet.findConst(row->instanceKey, true), visible ? row : nullptr) << step;
    ASSERT_TRUE(rowSet.containsRow(row->instanceKey, false)) << step;
    ASSERT_EQ(rowSet.containsRow(row->instanceKey, true), visible) << step;
  }
  EXPECT_FALSE(rowSet.containsRow(keyOf({255, 0}), false)) << step;
  EXPECT_TRUE(rowSet.find(keyOf({255, 0}), false) == rowSet.end()) << step;
  EXPECT_EQ(rowSet.getTotalRowCount(), all.size()) << step;
  EXPECT_EQ(rowSet.getVisibleRowCount(), shown.size()) << step;
  EXPECT_EQ(rowSet.rowCount(), all.size()) << step;

  // First and last keys follow the order of the groups' values, not the display.
  std::map<std::tuple<LONG, std::vector<LONG>, RowId>, RowId> byGroupValue;
  const bool descending = model.shape.groupOrder == TABLE_SORT_DESCEND;
  for (const auto& [id, values] : model.rows) {
    // Say the groups 0 and 1 are ascending and have the greatest values 90 and 40. Group 1 is then
    // displayed first, yet firstKey must come from group 0.
    const LONG group = model.shape.aggregation ? (descending ? -values.group : values.group) : 0;
    byGroupValue[{group, values.sort, id}] = id;
  }
  if (byGroupValue.empty()) {
    EXPECT_TRUE(root->firstKey().isEmpty() && root->lastKey().isEmpty()) << step;
  } else {
    // Within the first (last) group, the first (last) row in sort order.
    const auto& first = byGroupValue.begin()->first;
    const auto& last = byGroupValue.rbegin()->first;
    EXPECT_EQ(root->firstKey(), keyOf(std::get<2>(first))) << step;
    EXPECT_EQ(root->lastKey(), keyOf(std::get<2>(last))) << step;
  }

  // The object index must give exactly the instances the model knows. They are gathered in a set,
  // so the order in which it gives them is left open.
  std::map<int, std::set<int>> objects;
  for (const auto& [id, values] : model.rows) objects[id.first].insert(id.second);
  for (const auto& [object, instances] : objects) {
    std::set<int> found;
    for (auto [it, end] = rowSet.rowsOfObject(Guid(objectGuid(object))); it != end; ++it) found.insert((*it)->instance);
    ASSERT_EQ(found, instances) << step << " object " << object;
  }
  const auto none = rowSet.rowsOfObject(Guid(objectGuid(255)));
  EXPECT_TRUE(none.first == none.second) << step;
}

// The client's copy of the visible table, kept by the notifications: the instance keys
// in display order and the value each row was sent with.
class ClientTable {
 public:
  // Reads the visible rows in display order, as a client does after a change that sends it no
  // notifications.
  void reload(const RowSet& rowSet, const tablesTesting::RecordingTable& table) {
    rows_.clear();
    for (auto it = rowSet.cbegin(); !(it == rowSet.cend()); it.increment()) {
      rows_.push_back({(*it)->instanceKey.toBytes(), table.valueOf(**it)});
    }
  }
  // Applies one batch; false with a reason when a notification does not fit.
  bool apply(const std::vector<tablesTesting::SeenNotification>& batch, std::string& failure) {
    // The order within a batch matters, because a notification may name a row placed by an earlier
    // one as its prior. A failure leaves the rows partly updated, so the caller must stop there.
    for (const auto& seen : batch) {
      const auto at = position(seen.index);
      switch (seen.event) {
        case TABLE_ROW_ADDED:
          if (at != rows_.end()) return fail(failure, "added twice", seen);
          if (!insertAfter(seen.prior, {seen.index, seen.value})) return fail(failure, "unknown prior", seen);
          break;
        case TABLE_ROW_DELETED:
          if (at == rows_.end()) return fail(failure, "deleted unknown row", seen);
          rows_.erase(at);
          break;
        case TABLE_ROW_MODIFIED:
          if (at == rows_.end()) return fail(failure, "modified unknown row", seen);
          // The row is taken out before its new place is looked for: with A, B, C and A modified
          // after C, the result is B, C, A. A notification that names the row itself as its prior
          // therefore fails. The erasure invalidates the iterator, so insertAfter searches again.
          rows_.erase(at);
          if (!insertAfter(seen.prior, {seen.index, seen.value})) return fail(failure, "unknown prior", seen);
          break;
        default: return fail(failure, "unexpected event", seen);
      }
    }
    return true;
  }
  const std::vector<std::pair<std::string, LONGLONG>>& rows() const { return rows_; }

 private:
  using Rows = std::vector<std::pair<std::string, LONGLONG>>;
  Rows::iterator position(const std::string& key) {
    return std::find_if(rows_.begin(), rows_.end(), [&](const auto& row) { return row.first == key; });
  }
  bool insertAfter(const std::string& prior, const std::pair<std::string, LONGLONG>& row) {
    // An empty prior puts the row first. A prior that is not in the table changes nothing and is
    // reported to the caller.
    if (prior.empty()) {
      rows_.insert(rows_.begin(), row);
      return true;
    }
    const auto at = position(prior);
    if (at == rows_.end()) return false;
    rows_.insert(std::next(at), row);
    return true;
  }
  static bool fail(std::string& failure, const char* what, const tablesTesting::SeenNotification& seen) {
    failure = std::string(what) + " in event " + std::to_string(seen.event);
    return false;
  }

  Rows rows_;
};

std::vector<std::pair<std::string, LONGLONG>> visibleTable(const RowSet& rowSet,
                                                           const tablesTesting::RecordingTable& table) {
  // Goes through reload, so that both sides of the comparison have the same form.
  ClientTable fresh;
  fresh.reload(rowSet, table);
  return fresh.rows();
}

std::string batchText(const std::vector<std::vector<tablesTesting::SeenNotification>>& batches) {
  std::string text;
  for (const auto& batch : batches) {
    for (const auto& seen : batch) {
      text += "\n" + std::to_string(seen.event) + " " + testing::PrintToString(seen.index) + " after " +
              testing::PrintToString(seen.prior) + " = " + std::to_string(seen.value);
    }
  }
  return text;
}

// The table and its lock are members, so they outlive the notification queue that run builds on
// them.
class RowSetModel : public ::testing::Test {
 protected:
  void run(const Shape& shape, unsigned seed);

  tablesTesting::RecordingTable table;
  CLock lock;
};

// Plays 100 random steps on one shape. Each step changes the rowset and the model together and
// compares them, then brings the client's rows up to date and compares those with the visible
// table. The seed fixes the whole sequence and is named in the step text, so a failing run can be
// repeated.
void RowSetModel::run(const Shape& shape, unsigned seed) {
  std::mt19937 random(seed);
  const auto params = sortParams(shape);
  const auto queue = std::make_shared<DbTableNotifications>(table, lock, params);
  const auto sink = tablesTesting::RecordingSink::create();
  const ULONG connection = queue->advise(sink.get(), true);
  DbTableBookmarks bookmarks;
  RowSet rowSet(table.log, bookmarks, queue, params);
  Model model{shape, {}, {}};
  ClientTable client;
  // The row objects now in the rowset, under the same ids as the model's rows. They are kept
  // because moveRow needs the old row beside the new one.
  std::map<RowId, TableRowPtr> live;
  std::set<LONG> maxValues;  // every row's own, so that no two groups tie
  std::int64_t version = 0;

  // Draws until it meets an unused value. Far fewer than 5000 rows are ever live, so the loop ends
  // soon, and the small range makes negating a value in the model harmless.
  const auto freshMax = [&] {
    LONG value;
    do value = static_cast<LONG>(random() % 5000);
    while (maxValues.count(value) != 0);
    maxValues.insert(value);
    return value;
  };
  // Adds an unknown id or moves a live one, then enters the row in live and its values in the
  // model. The three must change together. Releasing a replaced value from maxValues is left to
  // the caller.
  const auto put = [&](const RowId& id, const Values& values) {
    const auto row = makeRow(id, values, shape.aggregation, ++version);
    const auto found = live.find(id);
    if (found == live.end()) {
      rowSet.addRow(row);
    } else {
      rowSet.moveRow(found->second, row);
    }
    live[id] = row;
    model.rows[id] = values;
  };
  const auto erase = [&](const RowId& id) {
    // The iterator returned stands on the visible row after the erased one, if any.
    const auto before = model.display();
    const auto at = std::find_if(before.begin(), before.end(),
                                 [&](const auto& line) { return std::get<1>(line.line) == kLeaf && line.row == id; });
    std::string next;
    if (!at->hidden) {
      // The next visible line may be a header. A header that stands after the row does not count
      // it, so its text is the same before and after the erasure.
      const auto following = std::find_if(std::next(at), before.end(), [](const auto& line) { return !line.hidden; });
      if (following != before.end()) next = lineText(following->line);
    }
    const auto following = rowSet.eraseRow(keyOf(id));
    if (*following) {
      // When the erased row was hidden, this is all that is asked of the result.
      EXPECT_TRUE((*following)->isVisible());
      if (!at->hidden) {
        EXPECT_EQ(lineText(lineOf(**following)), next);
      }
    } else if (!at->hidden) {
      EXPECT_EQ(next, "");
    }
    // The value is read from the model, so this must come before the model forgets the row.
    // Afterwards another row may draw it.
    maxValues.erase(model.rows.at(id).max);
    live.erase(id);
    model.rows.erase(id);
  };

  for (int step = 0; step < 100; ++step) {
    const std::string what =
        std::string(shape.name) + " seed " + std::to_string(seed) + " step " + std::to_string(step);
    // Of the 20 outcomes 7 add, 6 change a row, 3 erase one, 1 erases a whole object, 1 adds in
    // bulk and 2 switch a header, which does nothing in a tree without header levels. An empty
    // table takes the adding branch whatever is drawn, because the other branches pick a live row.
    const unsigned action = random() % 20;
    bool reload = false;
    sink->clear();
    {
      // The guard spans all rowset calls of the step, and at most one batch is accepted for it
      // below.
      DbTableNotifications::TableGuard guard(queue);
      if (action < 7 || live.empty()) {
        // A new object, now and then shown in several rows (a multi-valued instance
        // column): the rows share all but the last sort value.
        const int object = 1 + static_cast<int>(random() % 40);
        const int instances = random() % 4 == 0 ? 1 + static_cast<int>(random() % 3) : 1;
        Values values{static_cast<LONG>(random() % 4),
                      0,
                      {static_cast<LONG>(random() % 3), static_cast<LONG>(random() % 3), 0},
                      random() % 2 == 0};
        for (int instance = 0; instance < instances && live.count({object, 0}) == 0 && live.count({object, 1}) == 0;
             ++instance) {
          if (live.count({object, instance}) != 0) break;
          values.sort[2] = static_cast<LONG>(random() % 5);
          values.max = freshMax();
          put({object, instance}, values);
        }
      } else {
        const auto chosen = std::next(live.begin(), static_cast<long>(random() % live.size()));
        const RowId id = chosen->first;
        if (action < 13) {
          Values values = model.rows[id];
          // Each case reaches another part of the tree's work: the place by the last sort value,
          // one of the first two sort values, the unread counts, the order of the groups, and the
          // move to another group. The value drawn may equal the old one, so a change without
          // effect is tried too.
          switch (random() % 5) {
            case 0: values.sort[2] = static_cast<LONG>(random() % 5); break;
            case 1: values.sort[random() % 2] = static_cast<LONG>(random() % 3); break;
            case 2: values.unread = !values.unread; break;
            case 3:
              maxValues.erase(values.max);
              values.max = freshMax();
              break;
            default:
              values.group = static_cast<LONG>(random() % 4);
              maxValues.erase(values.max);
              values.max = freshMax();
          }
          put(id, values);
        } else if (action < 16) {
          erase(id);
        } else if (action < 17) {
          // Every row of the object, found through the object index.
          std::vector<RowId> ids;
          // The ids are gathered first, because erasing changes the index that this range runs
          // over.
          for (auto [it, end] = rowSet.rowsOfObject(Guid(objectGuid(id.first))); it != end; ++it) {
            ids.push_back({id.first, (*it)->instance});
          }
          for (const RowId& each : ids) erase(each);
        } else if (action < 18) {
          // Bulk work without notifications; the client then reads the table again.
          rowSet.suspendNotifications();
          for (int i = 0; i < 3; ++i) {
            // These numbers run from 41 to 80, apart from the 1 to 40 of the single additions. One
            // that is already live is passed over, so a bulk step may add fewer than three rows.
            const int object = 41 + static_cast<int>(random() % 40);
            if (live.count({object, 0}) != 0) continue;
            put({object, 0}, Values{static_cast<LONG>(random() % 4),
                                    freshMax(),
                                    {static_cast<LONG>(random() % 3), static_cast<LONG>(random() % 3),
                                     static_cast<LONG>(random() % 5)},
                                    false});
          }
          rowSet.resumeNotifications();
          reload = true;
        } else if (model.headerLevels() > 0) {
          // The client expands or collapses a header and reads the table again.
          std::vector<TableRowPtr> headers;
          // The full walk also finds headers below collapsed ones. At least one row is live here
          // and the tree has header levels, so the list is not empty and the modulo below never
          // divides by zero.
          for (RowSetConstIterator row(rowSet.root(), 0, false); !(row == row.endOfWalk()); row.increment()) {
            if ((*row)->rowType != static_cast<std::int32_t>(TBL_LEAF_ROW)) headers.push_back(*row);
          }
          const auto& header = headers[random() % headers.size()];
          const bool expand = header->rowType == static_cast<std::int32_t>(TBL_COLLAPSED_CATEGORY);
          // The state is set on the header row itself, without a call to the rowset. The walks,
          // lookups and visible count checked by compare must all follow from it.
          header->rowType = static_cast<std::int32_t>(expand ? TBL_EXPANDED_CATEGORY : TBL_COLLAPSED_CATEGORY);
          model.expanded[model.keyOf(*header)] = expand;
          reload = true;
        }
      }
      guard.finish();
    }
    // Has to come after the step's changes and before compare, which needs a state for the headers
    // just made.
    model.sync();
    compare(model, rowSet, what);
    if (testing::Test::HasFatalFailure() || testing::Test::HasFailure()) return;

    const auto batches = sink->batches();
    ASSERT_LE(batches.size(), 1u) << what;
    if (reload) {
      ASSERT_TRUE(batches.empty()) << what << ": nothing is queued without notifications";
      client.reload(rowSet, table);
      continue;
    }
    std::string failure;
    // A step without a batch is right only if nothing visible changed, so the comparison below
    // runs in that case as well.
    if (!batches.empty()) {
      ASSERT_TRUE(client.apply(batches[0], failure)) << what << ": " << failure;
    }
    ASSERT_EQ(client.rows(), visibleTable(rowSet, table)) << what << batchText(batches);
  }
  queue->unadvise(connection);
}

TEST_F(RowSetModel, RandomSequencesMatchAModelRebuiltFromScratch) {
  // The shapes go from a plain leaf table to three header levels, with both group orders and with
  // open and closed starting states. Eight shapes, three seeds and 100 steps make 2400 steps; the
  // first failure ends the test.
  const Shape shapes[] = {
      {"leaf", false, TABLE_SORT_ASCEND, 0, 0},
      {"one category, expanded", false, TABLE_SORT_ASCEND, 1, 1},
      {"one category, collapsed", false, TABLE_SORT_ASCEND, 1, 0},
      {"two categories", false, TABLE_SORT_ASCEND, 2, 1},
      {"groups", true, TABLE_SORT_ASCEND, 0, 1},
      {"groups descending, collapsed", true, TABLE_SORT_DESCEND, 0, 0},
      {"groups over a category", true, TABLE_SORT_ASCEND, 1, 2},
      {"groups over two categories", true, TABLE_SORT_DESCEND, 2, 2},
  };
  for (const auto& shape : shapes) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      run(shape, seed);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
