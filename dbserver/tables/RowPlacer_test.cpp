/*
 * These tests drive a RowPlacer against a real RowSet sorted by one long column. They check the
 * duplicate rule and the counts across several batches, then how a refused row surfaces and how a
 * placer ends without finish.
 */
#include "dbserver/tables/RowPlacer.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <memory>
#include <vector>

#include "common/HResultException.h"
#include "dbserver/tables/RowSet.h"
#include "dbserver/tables/testing/RecordingTable.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using DbTableRow::TableRowLeaf;
using DbTableRowSet::RowPlacer;
using DbTableRowSet::RowSet;

constexpr ULONG kColumn = PROP_TAG(PT_LONG, 0x6001);

DbTableSortParamsPtr byValue() {
  // Three words for the counts of the sort order set and two for its single SSortOrder. The vector
  // zeroes them, so there are no categories.
  std::vector<ULONG> words(3 + 2);
  auto& set = *reinterpret_cast<SSortOrderSet*>(words.data());
  set.cSorts = 1;
  set.aSort[0] = SSortOrder{kColumn, TABLE_SORT_ASCEND};
  return DbTableSortParams::create(&set, DbTableSortParams::kImplicitNone);
}

// The object number is copied into the id's bytes, so equal numbers give equal instance keys and
// different numbers different ones; the value serves only as the sort key.
std::shared_ptr<TableRowLeaf> leaf(int object, LONG value) {
  GUID guid{};
  std::memcpy(guid.Data4, &object, sizeof object);
  auto row = std::make_shared<TableRowLeaf>(0, 0, Guid(guid), 1, 0, 0);
  const SPropValue props[1] = {{kColumn, 0, {.l = value}}};
  row->sortKeys = std::make_shared<DbUtilities::PropValueArray>(1, props);
  return row;
}

// The row set keeps a reference to the bookmarks, so it is declared after them and destroyed
// first.
struct Rows {
  boost::shared_ptr<tablesTesting::RecordingLogger> log = boost::make_shared<tablesTesting::RecordingLogger>();
  DbTableBookmarks bookmarks;
  RowSet rowSet{log, bookmarks, nullptr, byValue()};
};

// Batches of 3,000 rows, the second repeating every object of the first with other values:
// the first row of each object stays, in sort order, and both counts are right.
TEST(RowPlacerTest, PlacesEveryBatchAndKeepsTheFirstRowOfEachObject) {
  constexpr int kBatch = 3000;
  Rows rows;
  RowPlacer placer(rows.rowSet);
  for (int batch = 0; batch < 3; ++batch) {
    RowPlacer::Batch rowsOfBatch;
    for (int i = 0; i < kBatch; ++i) {
      // Batch 0 has objects 0 to 2999, batch 1 the same objects with value -1, and batch 2 objects
      // 6000 to 8999: 6000 distinct rows and 3000 duplicates.
      const int object = batch == 1 ? i : batch * kBatch + i;
      rowsOfBatch.push_back(leaf(object, batch == 1 ? -1 : object));
    }
    ASSERT_TRUE(placer.push(std::move(rowsOfBatch)));
  }
  const auto counts = placer.finish();
  EXPECT_EQ(counts.distinct, 2u * kBatch);
  EXPECT_EQ(counts.duplicates, static_cast<ULONG>(kBatch));
  ASSERT_EQ(rows.rowSet.getTotalRowCount(), 2u * kBatch);
  // Starting at -1 also catches a duplicate that replaced its first row, since its value -1 is not
  // greater.
  LONG previous = -1;
  for (auto it = rows.rowSet.cbegin(); !(it == rows.rowSet.cend()); it.increment()) {
    const LONG value = (*(*it)->sortKeys)[0].Value.l;
    EXPECT_GT(value, previous);
    previous = value;
  }
}

// A row the levels refuse fails the placing: finish raises the level's error, later
// batches are refused, and a placer left without finish stops its helper on destruction.
TEST(RowPlacerTest, AFailedRowIsRaisedByFinish) {
  Rows rows;
  auto refused = leaf(1, 1);
  refused->rowType = static_cast<std::int32_t>(TBL_EXPANDED_CATEGORY);
  RowPlacer placer(rows.rowSet);
  ASSERT_TRUE(placer.push({leaf(0, 0), refused, leaf(2, 2)}));
  try {
    placer.finish();
    ADD_FAILURE() << "finish raised nothing";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_INVALIDARG);
  }
  // The helper is joined by now; the push is refused because the recorded failure stays set after
  // finish has raised it.
  EXPECT_FALSE(placer.push({leaf(3, 3)}));

  Rows other;
  {
    RowPlacer unfinished(other.rowSet);
    for (int batch = 0; batch < 20; ++batch) {
      RowPlacer::Batch many;
      for (int i = 0; i < 1000; ++i) many.push_back(leaf(batch * 1000 + i, i));
      unfinished.push(std::move(many));
    }
  }
  // How many rows were placed before the destructor emptied the queue depends on timing, so only
  // the upper bound can be checked.
  EXPECT_LE(other.rowSet.getTotalRowCount(), 20000u);
}

}  // namespace
