// Placing 100,000 leaf rows, added in random order, into a leaf level and into a
// category level with 1,000 categories, then walking each in display order, beside
// std::sort of the same rows by the same comparison. The same through whole rowsets
// (the row index and row events on top of the levels), and into 1,000 aggregation
// groups.
//
//   build-release/bin/dbserver_bench --benchmark_filter=RowSetLevels

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dbserver/tables/CategoryRowSet.h"
#include "dbserver/tables/DbTableRowSetIterators.h"
#include "dbserver/tables/LeafRowSet.h"
#include "dbserver/tables/RowSet.h"

namespace {

using namespace DbTableRowSet;

constexpr int kRows = 100000;
constexpr LONG kCategories = 1000;
constexpr ULONG kColumns[2] = {PROP_TAG(PT_LONG, 0x6001), PROP_TAG(PT_LONG, 0x6002)};
constexpr ULONG kMaxColumn = PROP_TAG(PT_LONG, 0x6003);

class Events : public IRowEvents, public IRowSetParent {
 public:
  void onRowAdded(const DbTableRow::TableRowPtr&) override {}
  void onRowErased(const DbTableRow::TableRowPtr&) override {}
  void onRowModified(const DbTableRow::TableRowPtr&, const DbTableRow::TableRowPtr&) override {}
  ULONG nextCategoryNumber() override { return ++counter_; }
  void appendPath(std::deque<InstanceKey>&) const override {}
  void onChildChanged(const std::weak_ptr<DbTableRow::TableRow>&, std::int32_t, std::int32_t) override {}

 private:
  ULONG counter_ = 0;
};

DbTableSortParamsPtr sortParams(ULONG categories) {
  std::vector<ULONG> words(3 + 2 * 2);
  auto& set = *reinterpret_cast<SSortOrderSet*>(words.data());
  set.cSorts = 2;
  set.cCategories = categories;
  set.cExpanded = categories;
  for (ULONG i = 0; i < 2; ++i) set.aSort[i] = SSortOrder{kColumns[i], TABLE_SORT_ASCEND};
  return DbTableSortParams::create(&set, DbTableSortParams::kImplicitNone);
}

// Groups by the first column, ordered by the greatest value of the third, then the rows
// of a group by their own value.
DbTableSortParamsPtr groupParams() {
  std::vector<ULONG> words(3 + 2 * 3);
  auto& set = *reinterpret_cast<SSortOrderSet*>(words.data());
  set.cSorts = 3;
  set.cCategories = 1;
  set.cExpanded = 1;
  set.aSort[0] = SSortOrder{kColumns[0], TABLE_SORT_ASCEND};
  set.aSort[1] = SSortOrder{kMaxColumn, TABLE_SORT_CATEG_MAX};
  set.aSort[2] = SSortOrder{kColumns[1], TABLE_SORT_ASCEND};
  return DbTableSortParams::create(&set, DbTableSortParams::kImplicitNone);
}

// Rows in random order: a category value and a value of their own.
std::vector<DbTableRow::TableRowPtr> makeRows() {
  std::mt19937 random(59);
  std::vector<DbTableRow::TableRowPtr> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    GUID guid{};
    std::memcpy(guid.Data4, &i, sizeof i);
    auto row = std::make_shared<DbTableRow::TableRowLeaf>(0, 0, Guid(guid), 1, 0, 0);
    const SPropValue props[2] = {{kColumns[0], 0, {.l = static_cast<LONG>(random() % kCategories)}},
                                 {kColumns[1], 0, {.l = static_cast<LONG>(random())}}};
    row->sortKeys = std::make_shared<DbUtilities::PropValueArray>(2, props);
    row->aggregationCategoryKeys = std::make_shared<DbUtilities::PropValueArray>(1, props);
    const SPropValue max{kMaxColumn, 0, {.l = static_cast<LONG>(random() % 100000)}};
    row->aggregationKeys = std::make_shared<DbUtilities::PropValueArray>(1, &max);
    rows.push_back(std::move(row));
  }
  return rows;
}

const std::vector<DbTableRow::TableRowPtr>& rows() {
  static const auto made = makeRows();
  return made;
}

void fillAndWalk(benchmark::State& state, ULONG categories) {
  for (auto _ : state) {
    Events events;
    RowSetContentPtr root;
    if (categories == 0) {
      root = std::make_shared<LeafRowSet>(&events, &events, InstanceKey(), 0, 0, sortParams(0));
    } else {
      root = std::make_shared<CategoryRowSet>(&events, &events, InstanceKey(), 0, 0, sortParams(categories));
    }
    for (const auto& row : rows()) root->addRow(row, {}, root, false);
    std::size_t walked = 0;
    for (DbTableRowSetIterators::RowSetConstIterator it(root, 0, true); !(it == it.endOfWalk()); it.increment()) {
      ++walked;
    }
    benchmark::DoNotOptimize(walked);
  }
}

// A rowset without a notification queue, as rows are loaded.
void fillAndWalkRowSet(benchmark::State& state, const DbTableSortParamsPtr& params) {
  for (auto _ : state) {
    DbTableBookmarks bookmarks;
    DbTableRowSet::RowSet rowSet(nullptr, bookmarks, nullptr, params);
    for (const auto& row : rows()) rowSet.addRow(row);
    std::size_t walked = 0;
    for (auto it = rowSet.cbegin(); !(it == rowSet.cend()); it.increment()) ++walked;
    benchmark::DoNotOptimize(walked);
  }
}

// As a sorted table loads: leaf rows made in their sort order (two time keys, as a
// delivery time order with its implicit tie-break gives), room made, each placed unless
// its instance key is there already, the rowset and its rows freed.
void BM_RowSetLevels_LoadInOrder(benchmark::State& state) {
  std::vector<ULONG> words(3 + 2 * 2);
  auto& set = *reinterpret_cast<SSortOrderSet*>(words.data());
  set.cSorts = 2;
  for (ULONG i = 0; i < 2; ++i) set.aSort[i] = SSortOrder{PROP_TAG(PT_SYSTIME, 0x0E06), TABLE_SORT_DESCEND};
  const DbTableSortParamsPtr params = DbTableSortParams::create(&set, DbTableSortParams::kImplicitNone);
  for (auto _ : state) {
    std::vector<DbTableRow::TableRowLeafPtr> read;
    for (int i = 0; i < kRows; ++i) {
      GUID guid{};
      std::memcpy(guid.Data4, &i, sizeof i);
      auto row = std::make_shared<DbTableRow::TableRowLeaf>(0, 0, Guid(guid), i + 1, 0, 0);
      SPropValue times[2] = {{PROP_TAG(PT_SYSTIME, 0x0E06), 0, {}}, {PROP_TAG(PT_SYSTIME, 0x0E06), 0, {}}};
      times[0].Value.li.QuadPart = kRows - i;
      times[1].Value.li.QuadPart = kRows - i;
      row->sortKeys = std::make_shared<DbUtilities::PropValueArray>(2, times);
      read.push_back(std::move(row));
    }
    DbTableBookmarks bookmarks;
    DbTableRowSet::RowSet rowSet(nullptr, bookmarks, nullptr, params);
    rowSet.reserve(read.size());
    for (const auto& row : read) rowSet.addNewRow(row);
    benchmark::DoNotOptimize(rowSet.rowCount());
  }
}

void BM_RowSetLevels_LeafTree(benchmark::State& state) { fillAndWalk(state, 0); }
void BM_RowSetLevels_ThousandCategories(benchmark::State& state) { fillAndWalk(state, 1); }

void BM_RowSetLevels_StdSort(benchmark::State& state) {
  const auto params = sortParams(0);
  const auto less = params->createLessPredicate(params, 0, DbTableSortParams::kAllLevels);
  for (auto _ : state) {
    auto copy = rows();
    std::sort(copy.begin(), copy.end(), less);
    benchmark::DoNotOptimize(copy.data());
  }
}

void BM_RowSetLevels_RowSetLeafTree(benchmark::State& state) { fillAndWalkRowSet(state, sortParams(0)); }
void BM_RowSetLevels_RowSetThousandCategories(benchmark::State& state) { fillAndWalkRowSet(state, sortParams(1)); }
void BM_RowSetLevels_RowSetThousandGroups(benchmark::State& state) { fillAndWalkRowSet(state, groupParams()); }

BENCHMARK(BM_RowSetLevels_LoadInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowSetLevels_LeafTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowSetLevels_ThousandCategories)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowSetLevels_RowSetLeafTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowSetLevels_RowSetThousandCategories)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowSetLevels_RowSetThousandGroups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowSetLevels_StdSort)->Unit(benchmark::kMillisecond);

}  // namespace
