// The statement keeper of stored-property reads against a store database: which
// statements a read needs, the order of its items, the missing ids, and re-running or
// rebuilding its statements; the visible-version lookup.

#include "dbserver/props/PropertyAccessorStatementKeeper.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "dbserver/props/ObjectAccessor.h"
#include "dbserver/props/testing/StoreTransaction.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "sqlclient/IRow.h"

namespace {

using namespace vesk::testing;

using Item = std::tuple<USHORT, ULONG, std::string>;

// Stores three properties on the test object: a text kept in a column of the object row, a number
// in one property row and a list of three numbers in three rows. A full walk over their ids
// therefore gives 1 + 1 + 3 = 5 items.
class KeeperTest : public StoreTransactionTest {
 protected:
  void SetUp() override {
    StoreTransactionTest::SetUp();
    object.object = {kTestStoreId, version, 1};
    object.objectType = 0;
    std::u16string subject = u"inline subject";
    SPropValue text = propOf(PROP_TAG(PT_UNICODE, 0x0037));
    text.Value.lpszW = subject.data();
    ASSERT_EQ(store(text, 0), S_OK);
    SPropValue number = propOf(PROP_TAG(PT_LONG, 0x6001));
    number.Value.l = 5;
    ASSERT_EQ(store(number, 0), S_OK);
    LONG three[] = {1, 2, 3};
    SPropValue list = propOf(PROP_TAG(PT_MV_LONG, 0x6020));
    list.Value.MVl = {3, three};
    ASSERT_EQ(store(list, 0), S_OK);
  }

  // Prepares the keeper and reads it to the end. An empty column name marks a property row, whose
  // own prop_id must agree with the reported id.
  std::vector<Item> walk(PropertyAccessorStatementKeeper& keeper) {
    keeper.prepare(*transaction, object);
    std::vector<Item> items;
    SqlClient::IRowPtr row;
    USHORT id = 0;
    ULONG type = 0;
    std::string column;
    while (keeper.next(row, id, type, column)) {
      EXPECT_TRUE(row);
      if (column.empty()) {
        std::int16_t rowId = 0;
        EXPECT_FALSE(row->Get("prop_id", rowId));
        EXPECT_EQ(static_cast<USHORT>(rowId), id);
      }
      items.emplace_back(id, type, column);
    }
    return items;
  }

  std::vector<USHORT> missing(PropertyAccessorStatementKeeper& keeper) {
    // The id put in beforehand has to be gone afterwards, which shows that the call clears the
    // list.
    std::vector<USHORT> ids{0xFFFF};
    keeper.getMissingProperties(ids);
    return ids;
  }

  ObjectReadInfo object;
};

TEST_F(KeeperTest, InlineColumnsComeFirstThenPropertyRowsAndAbsentIdsAreMissing) {
  PropertyAccessorStatementKeeper keeper;
  // The ids go in unsorted, so the ascending order of the inline items comes from the keeper and
  // its catalog.
  for (USHORT id : {0x6099, 0x6020, 0x0E04, 0x0037, 0x6001}) keeper.addProperty(id);
  const std::vector<Item> items = walk(keeper);
  ASSERT_EQ(items.size(), 6u);
  // Inline ids in ascending order with their types and columns; display To
  // has no value here but its column was read, so it is not missing.
  EXPECT_EQ(std::get<0>(items[0]), 0x0037);
  EXPECT_EQ(std::get<1>(items[0]), PT_UNICODE);
  EXPECT_FALSE(std::get<2>(items[0]).empty());
  EXPECT_EQ(std::get<0>(items[1]), 0x0E04);
  EXPECT_EQ(items[2], Item(0x6001, 0, ""));
  // One item for each element of the list; with the two inline columns and the number this makes
  // the six counted above.
  for (int i = 3; i < 6; ++i) EXPECT_EQ(items[i], Item(0x6020, 0, ""));
  EXPECT_EQ(missing(keeper), std::vector<USHORT>{0x6099});
  EXPECT_TRUE(keeper.hasObjectStatement());
  EXPECT_TRUE(keeper.hasPropertyStatement());

  // Prepared again, the same statements run again and give the same items.
  EXPECT_EQ(walk(keeper), items);
}

TEST_F(KeeperTest, ReadsBuildOnlyTheStatementsTheirIdsNeed) {
  // Without ids neither source gets a statement, and next() gives false at the first call.
  PropertyAccessorStatementKeeper none;
  EXPECT_TRUE(walk(none).empty());
  EXPECT_FALSE(none.hasObjectStatement());
  EXPECT_FALSE(none.hasPropertyStatement());
  EXPECT_TRUE(missing(none).empty());

  PropertyAccessorStatementKeeper inlineOnly;
  inlineOnly.addProperty(0x0037);
  EXPECT_EQ(walk(inlineOnly).size(), 1u);
  EXPECT_TRUE(inlineOnly.hasObjectStatement());
  EXPECT_FALSE(inlineOnly.hasPropertyStatement());

  PropertyAccessorStatementKeeper tableOnly;
  tableOnly.addProperty(0x6001);
  EXPECT_EQ(walk(tableOnly).size(), 1u);
  EXPECT_FALSE(tableOnly.hasObjectStatement());
  EXPECT_TRUE(tableOnly.hasPropertyStatement());
}

TEST_F(KeeperTest, AnIdAddedAfterPrepareRebuildsTheStatements) {
  PropertyAccessorStatementKeeper keeper;
  keeper.addProperty(0x6001);
  keeper.prepare(*transaction, object);
  SqlClient::IRowPtr row;
  USHORT id = 0;
  ULONG type = 0;
  std::string column;
  ASSERT_TRUE(keeper.next(row, id, type, column));  // left in the middle of its rows
  // Adding this id drops the built statements, after the open rows are read out; the second id
  // finds the keeper unprepared and is just added.
  keeper.addProperty(0x6020);
  keeper.addProperty(0x0037);
  // The walk starts afresh: one inline column, one row for 0x6001 and three for 0x6020.
  EXPECT_EQ(walk(keeper).size(), 5u);
  EXPECT_TRUE(missing(keeper).empty());
}

TEST_F(KeeperTest, AMissingObjectRowGivesNoInlineItems) {
  // No object row has this version, so even the inline id, for which a row with an empty column
  // would be enough, ends up missing.
  object.object.version = version + 1000;
  PropertyAccessorStatementKeeper keeper;
  keeper.addProperty(0x0037);
  keeper.addProperty(0x6001);
  EXPECT_TRUE(walk(keeper).empty());
  EXPECT_EQ(missing(keeper), (std::vector<USHORT>{0x0037, 0x6001}));
}

TEST_F(KeeperTest, TheVisibleVersionOfAnObject) {
  ObjectAccessor accessor(profile.logger, &reporter);
  // Version 0 stands for unresolved: the lookup writes the visible version into the id, and a
  // failed one leaves the 0.
  VersionedId id{kTestStoreId, 0, 1};
  ASSERT_EQ(accessor.getVisibleObjectVersion(id, *transaction), S_OK);
  EXPECT_EQ(id.version, version);
  VersionedId unknown{lastByteGuid(0x77), 0, 1};
  EXPECT_TRUE(FAILED(accessor.getVisibleObjectVersion(unknown, *transaction)));
  EXPECT_EQ(unknown.version, 0);
}

}  // namespace
