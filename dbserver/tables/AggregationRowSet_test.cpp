#include "dbserver/tables/AggregationRowSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "dbserver/tables/LeafRowSet.h"
#include "dbserver/tables/RowSet.h"
#include "dbserver/tables/testing/RecordingTable.h"
#include "dbserver/tables/testing/SilentRowSetOwner.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using DbTableRow::TableRowLeaf;
using DbTableRow::TableRowPtr;
using DbTableRowSet::AggregationRowSet;
using DbTableRowSet::RowSet;

constexpr ULONG kGroupColumn = PROP_TAG(PT_LONG, 0x6010);
constexpr ULONG kMaxColumn = PROP_TAG(PT_LONG, 0x6011);
constexpr ULONG kColumn = PROP_TAG(PT_LONG, 0x6001);

DbTableSortParamsPtr grouped(ULONG order) {
  std::vector<ULONG> words(3 + 2 * 3);
  auto& set = *reinterpret_cast<SSortOrderSet*>(words.data());
  set.cSorts = 3;
  set.cCategories = 1;
  set.cExpanded = 1;
  set.aSort[0] = {kGroupColumn, order};
  set.aSort[1] = {kMaxColumn, TABLE_SORT_CATEG_MAX};
  set.aSort[2] = {kColumn, TABLE_SORT_ASCEND};
  return DbTableSortParams::create(&set, DbTableSortParams::kImplicitNone);
}

DbUtilities::PropValueArrayPtr oneValue(ULONG tag, LONG value) {
  const SPropValue prop{tag, 0, {.l = value}};
  return std::make_shared<DbUtilities::PropValueArray>(1, &prop);
}

// A row of a group with its aggregation value; it sorts by its object number.
TableRowPtr row(std::uint8_t object, LONG group, LONG max) {
  GUID guid{};
  guid.Data4[7] = object;
  auto leaf = std::make_shared<TableRowLeaf>(0, 0, Guid(guid), 1, 0, 0);
  leaf->sortKeys = oneValue(kColumn, object);
  leaf->aggregationCategoryKeys = oneValue(kGroupColumn, group);
  leaf->aggregationKeys = oneValue(kMaxColumn, max);
  return leaf;
}

// An aggregated rowset with a notification queue; names rows for the events it saw.
class Groups : public ::testing::Test {
 protected:
  explicit Groups(ULONG order = TABLE_SORT_ASCEND)
      : params(grouped(order)),
        queue(std::make_shared<DbTableNotifications>(table, lock, params)),
        rowSet(table.log, bookmarks, queue, params) {
    queue->advise(sink.get(), true);
  }

  // The groups in display order, each as its group value and representative value.
  std::vector<std::pair<LONG, LONG>> groups() const {
    std::vector<std::pair<LONG, LONG>> out;
    for (const auto& item : root().entries().get<1>()) {
      out.push_back({(*item.header->aggregationCategoryKeys)[0].Value.l, (*item.header->aggregationKeys)[0].Value.l});
    }
    return out;
  }
  const AggregationRowSet& root() const { return dynamic_cast<const AggregationRowSet&>(*rowSet.root()); }
  TableRowPtr header(LONG group) const {
    for (const auto& item : root().entries()) {
      if ((*item.header->aggregationCategoryKeys)[0].Value.l == group) return item.header;
    }
    return nullptr;
  }
  std::string name(const std::string& key) const {
    if (key.empty()) return "top";
    for (auto it = rowSet.cbegin(); !(it == rowSet.cend()); it.increment()) {
      if ((*it)->instanceKey.toBytes() != key) continue;
      if ((*it)->rowType == static_cast<std::int32_t>(TBL_LEAF_ROW))
        return std::to_string((*it)->objectId.get().Data4[7]);
      return "G" + std::to_string((*(*it)->aggregationCategoryKeys)[0].Value.l);
    }
    return "gone";
  }
  // The events of one operation, as "modified G2 after top", sorted.
  std::vector<std::string> events(const std::function<void()>& work) {
    sink->clear();
    {
      DbTableNotifications::TableGuard guard(queue);
      work();
      guard.finish();
    }
    std::vector<std::string> out;
    for (const auto& batch : sink->batches()) {
      for (const auto& seen : batch) {
        const char* what = seen.event == TABLE_ROW_ADDED     ? "added "
                           : seen.event == TABLE_ROW_DELETED ? "deleted "
                                                             : "modified ";
        out.push_back(what + name(seen.index) + (seen.event == TABLE_ROW_DELETED ? "" : " after " + name(seen.prior)));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  tablesTesting::RecordingTable table;
  CLock lock;
  DbTableSortParamsPtr params;
  std::shared_ptr<DbTableNotifications> queue;
  ComPtr<ComObject<tablesTesting::RecordingSink>> sink = tablesTesting::RecordingSink::create();
  DbTableBookmarks bookmarks;
  RowSet rowSet;
};

using Names = std::vector<std::string>;
using Order = std::vector<std::pair<LONG, LONG>>;

TEST_F(Groups, TheGreatestRowStandsForItsGroupAndMovesIt) {
  const auto five = row(1, 1, 5), nine = row(2, 1, 9), seven = row(3, 2, 7);
  events([&] {
    for (const auto& r : {five, nine, seven}) rowSet.addRow(r);
  });
  EXPECT_EQ(groups(), (Order{{2, 7}, {1, 9}}));

  // The 9-row goes: the group falls to 5, moves to the top and reports its rows there.
  // (A prior row announced later in the batch gives way to its own prior: applied in
  // order, row 1 goes to the top, then its header before it.)
  EXPECT_EQ(events([&] { rowSet.eraseRow(nine->instanceKey); }),
            (Names{"deleted gone", "modified 1 after top", "modified G1 after top"}));
  EXPECT_EQ(groups(), (Order{{1, 5}, {2, 7}}));

  // A row rising above its group's value but not past the next group: recomputed, not
  // moved, nothing reported for the group's rows.
  const auto six = row(1, 1, 6);
  EXPECT_EQ(events([&] { rowSet.moveRow(five, six); }), (Names{"modified 1 after G1"}));
  EXPECT_EQ(groups(), (Order{{1, 6}, {2, 7}}));

  // Past it: the group moves below the other one.
  const auto eight = row(1, 1, 8);
  EXPECT_EQ(events([&] { rowSet.moveRow(six, eight); }), (Names{"modified 1 after 3", "modified G1 after 3"}));
  EXPECT_EQ(groups(), (Order{{2, 7}, {1, 8}}));

  // Another group value: deleted from its group (which goes) and added to the new one,
  // which the client sees as one move.
  const auto moved = row(1, 3, 8);
  EXPECT_EQ(events([&] { rowSet.moveRow(eight, moved); }),
            (Names{"added G3 after 3", "deleted gone", "modified 1 after G3"}));
  EXPECT_EQ(groups(), (Order{{2, 7}, {3, 8}}));
}

TEST_F(Groups, EqualValuesGoAfterEachOtherAndAFittingGroupStays) {
  const auto eight = row(3, 3, 8);
  events([&] {
    for (const auto& r : {row(1, 1, 5), row(2, 2, 5), eight}) rowSet.addRow(r);
  });
  EXPECT_EQ(groups(), (Order{{1, 5}, {2, 5}, {3, 8}}));  // a new group after the equal one

  // Group 3 falls to 5, equal to the group before it: it stays, and only its changed row
  // is reported.
  EXPECT_EQ(events([&] { rowSet.moveRow(eight, row(3, 3, 5)); }), (Names{"modified 3 after G3"}));
  EXPECT_EQ(groups(), (Order{{1, 5}, {2, 5}, {3, 5}}));

  // Group 1 rises to 9 and goes after every group of 5; the group before it now is
  // collapsed, so its header is the prior row.
  header(3)->rowType = TBL_COLLAPSED_CATEGORY;
  EXPECT_EQ(events([&] { rowSet.addRow(row(4, 1, 9)); }),
            (Names{"added 4 after G1", "modified 1 after G1", "modified G1 after G3"}));
  EXPECT_EQ(groups(), (Order{{2, 5}, {3, 5}, {1, 9}}));

  // Falling back to 5 below a group of 8, it goes after the groups of 5 again.
  events([&] { rowSet.addRow(row(5, 5, 8)); });
  events([&] { rowSet.eraseRow(row(4, 1, 9)->instanceKey); });
  EXPECT_EQ(groups(), (Order{{2, 5}, {3, 5}, {1, 5}, {5, 8}}));
}

TEST_F(Groups, ACollapsedGroupIsRecomputedFromItsHiddenRows) {
  const auto five = row(1, 1, 5), nine = row(2, 1, 9);
  events([&] {
    for (const auto& r : {five, nine, row(3, 2, 7)}) rowSet.addRow(r);
  });
  header(1)->rowType = TBL_COLLAPSED_CATEGORY;
  EXPECT_EQ(events([&] { rowSet.eraseRow(nine->instanceKey); }), (Names{"modified G1 after top"}));
  EXPECT_EQ(groups(), (Order{{1, 5}, {2, 7}}));
}

TEST(AggregationRowSet, DescendingGroupsShowTheGreatestFirstAndRowsWithoutAValueLast) {
  DbTableBookmarks bookmarks;
  RowSet rowSet(boost::make_shared<tablesTesting::RecordingLogger>(), bookmarks, nullptr, grouped(TABLE_SORT_DESCEND));
  auto none = row(4, 4, 0);
  none->aggregationKeys = std::make_shared<DbUtilities::PropValueArray>(0, nullptr);
  for (const auto& r : {row(1, 1, 5), row(2, 2, 9), row(3, 3, 7), none}) rowSet.addRow(r);
  const auto& root = dynamic_cast<const AggregationRowSet&>(*rowSet.root());
  std::vector<LONG> shown;
  for (const auto& item : root.entries().get<1>()) shown.push_back((*item.header->aggregationCategoryKeys)[0].Value.l);
  EXPECT_EQ(shown, (std::vector<LONG>{2, 3, 1, 4}));
  // First and last keys follow the group values, descending too.
  EXPECT_EQ(root.firstKey(), none->instanceKey);
  EXPECT_EQ(root.lastKey(), row(1, 1, 5)->instanceKey);
}

TEST(AggregationRowSet, ChecksRefuseRowsWithoutAGroupAndEmptyGroups) {
  tablesTesting::SilentRowSetOwner owner;
  const auto level =
      std::make_shared<AggregationRowSet>(&owner, &owner, InstanceKey(), 0, -1, grouped(TABLE_SORT_ASCEND));
  const auto failure = [](const std::function<void()>& call) -> std::wstring {
    try {
      call();
    } catch (const HResultException& e) {
      return e.getHResult() == E_INVALIDARG ? e.message() : L"another error";
    }
    return L"no error";
  };
  const auto orphan = row(1, 1, 1);
  for (const auto& check : {&AggregationRowSet::checkRepresentativeSortKeyCorrectAfterAdded,
                            &AggregationRowSet::checkRepresentativeSortKeyCorrectAfterDeleted,
                            &AggregationRowSet::checkRepresentativeSortKeyCorrectAfterModified}) {
    EXPECT_NE(failure([&] { ((*level).*check)(orphan); }).find(L"Invalid row"), std::wstring::npos);
  }
  level->addRow(orphan, {}, level, false);
  AggregationRowSet::ContentItem empty = *level->entries().begin();
  empty.child = std::make_shared<DbTableRowSet::LeafRowSet>(&owner, level.get());
  EXPECT_NE(failure([&] {
              level->resetAggregationSortKey(empty);
            }).find(L"Empty aggregation group should never happen to exist."),
            std::wstring::npos);
}

}  // namespace
