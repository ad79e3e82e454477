/*
 * Pins down the exact select texts and the split of requested ids between the object and property
 * tables. The tests take catalogues by object type code, run buildSelect on small maps of ids and
 * compare the text, the columns and the remaining ids. The texts are compared literally, blanks
 * included, so a change of spacing in the select expressions has to be made here too.
 */
#include "dbserver/props/ObjectColumnCatalog.h"

#include <gtest/gtest.h>

namespace {

TEST(ObjectColumnCatalog, SelectTextsOfTextColumnsAndTheDeliveryTime) {
  // The map orders the ids, so the columns come out as 0x0037, 0x0042, 0x0E06 however they are
  // written here. Three flags start as true to show that buildSelect resets them.
  std::map<USHORT, bool> requested{{0x0E06, true}, {0x0037, true}, {0x0042, false}, {0x1000, true}};
  std::vector<ObjectColumnCatalog::Column> columns;
  std::string sql;
  std::vector<ULONG> remaining;
  ObjectColumnCatalog::forObjectType(2).buildSelect(requested, columns, sql, remaining);
  EXPECT_EQ(sql,
            "select x0037001F, long_x0037001F, flags_x0037001F , x0042001f, long_x0042001f, flags_x0042001f , "
            "delivery_time, delivery_time as long_delivery_time, case when (delivery_time is null OR softdeleted = "
            "'T') THEN 2 ELSE 0 END as flags_delivery_time from object where object_version = ?");
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].propId, 0x0037);
  EXPECT_EQ(columns[0].columnName, "x0037001F");
  EXPECT_EQ(columns[0].propType, 31u);
  EXPECT_EQ(columns[2].columnName, "delivery_time");
  EXPECT_EQ(columns[2].propType, 64u);
  EXPECT_EQ(remaining, std::vector<ULONG>{0x1000});
  for (const auto& [id, found] : requested) EXPECT_FALSE(found) << id;
}

TEST(ObjectColumnCatalog, OtherKindsHaveNoDeliveryTimeColumn) {
  // Compares addresses: both message codes must share one catalogue, not merely equal ones.
  EXPECT_EQ(&ObjectColumnCatalog::forObjectType(3), &ObjectColumnCatalog::forObjectType(2));
  for (int kind : {0, 1, 4, 5, 6}) {
    const ObjectColumnCatalog& catalog = ObjectColumnCatalog::forObjectType(kind);
    // Seven is the number of text columns; an eighth entry would mean that the delivery time had
    // slipped in.
    EXPECT_EQ(catalog.entries().size(), 7u) << kind;
    std::map<USHORT, bool> requested{{0x0E06, false}, {0x0E04, false}};
    std::vector<ObjectColumnCatalog::Column> columns;
    std::string sql;
    std::vector<ULONG> remaining;
    catalog.buildSelect(requested, columns, sql, remaining);
    EXPECT_EQ(sql, "select x0e04001f, long_x0e04001f, flags_x0e04001f from object where object_version = ?");
    EXPECT_EQ(remaining, std::vector<ULONG>{0x0E06});
  }
  std::map<USHORT, bool> outside{{0x3001, false}, {0x0E06, false}};
  std::vector<ObjectColumnCatalog::Column> columns;
  // Filled beforehand to show that the text is cleared, not just left alone, when no id is an
  // object column.
  std::string sql = "left over";
  std::vector<ULONG> remaining;
  ObjectColumnCatalog::forObjectType(1).buildSelect(outside, columns, sql, remaining);
  EXPECT_TRUE(sql.empty());
  EXPECT_TRUE(columns.empty());
  EXPECT_EQ(remaining, (std::vector<ULONG>{0x0E06, 0x3001}));
}

TEST(ObjectColumnCatalog, PropertySelectByIds) {
  std::string sql = "left over";
  ObjectColumnCatalog::buildPropertySelectByIds({}, sql);
  EXPECT_TRUE(sql.empty());
  // The ids need not be sorted: only their count shapes the text, three ids giving three
  // placeholders.
  ObjectColumnCatalog::buildPropertySelectByIds({0x1000, 0x3001, 0x0E06}, sql);
  EXPECT_EQ(sql,
            "select * from property where object_version = ? and prop_id in (?, ?, ?) order by object_version, "
            "prop_id, mv_index");
}

}  // namespace
