// The search indexes over a real store: made once and kept for the process, one already
// in the database taken as made, a failing one refused at once afterwards, and the probe
// for properties that no object holds.

#include "dbserver/search/SearchIndexes.h"

#include <gtest/gtest.h>

#include "dbserver/db/DbTransaction.h"
#include "dbserver/search/testing/SearchFolderFixture.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using namespace vesk::testing;
using namespace searchIndexes;

class SearchIndexesTest : public SearchFolderFixture {
 protected:
  void run(const std::string& sql) {
    DbTransaction transaction(storeConnection(false));
    transaction.executeImmediate(sql);
    transaction.commit();
  }
};

TEST_F(SearchIndexesTest, TheExpressions) {
  EXPECT_EQ(changedObjectExpression("oc."),
            "iif(oc.is_new = 'T' or coalesce(oc.has_moved, 0) <> 0 or coalesce(oc.props_changed, 0) <> 0 or "
            "oc.nested_changed = 'T', 1, 0)");
  EXPECT_EQ(propertyKeyExpression(""), "prop_id * 2 + iif(long_string is null, 0, 1)");
}

TEST_F(SearchIndexesTest, EachIndexIsMadeOnceAndKeptForTheProcess) {
  // What is made is kept for the process under the store's id, so every run of the test
  // keys its entries by store ids of its own; the database is the fixture's fresh one.
  const Guid madeFor = Guid::create();
  const Guid another = Guid::create();
  EXPECT_FALSE(indexExists(*folder_, kChangedObjectIndex));
  EXPECT_TRUE(ensureChangedObjectIndex(*folder_, madeFor));
  EXPECT_TRUE(indexExists(*folder_, kChangedObjectIndex));
  EXPECT_TRUE(ensurePropertyIndex(*folder_, madeFor));
  EXPECT_TRUE(
      ensureSearchIndex(*folder_, madeFor, kSubjectIndex, kSubjectExpression, kSubjectMadeText, kSubjectFailedText));
  EXPECT_TRUE(indexExists(*folder_, kSubjectIndex));
  // Known as made: the database is not asked again.
  run(std::string("drop index ") + kChangedObjectIndex);
  EXPECT_TRUE(ensureChangedObjectIndex(*folder_, madeFor));
  EXPECT_FALSE(indexExists(*folder_, kChangedObjectIndex));
  // Another store has its own entries.
  EXPECT_TRUE(ensureSearchIndex(*folder_, another, kChangedObjectIndex,
                                "object computed by (" + changedObjectExpression("") + ")", "made", "failed"));
  EXPECT_TRUE(indexExists(*folder_, kChangedObjectIndex));
}

TEST_F(SearchIndexesTest, AnIndexInTheDatabaseIsTakenAndAFailureIsFinal) {
  const Guid madeFor = Guid::create();
  run("create index test_existing_idx on object computed by (object_type)");
  EXPECT_TRUE(
      ensureSearchIndex(*folder_, madeFor, "test_existing_idx", "object computed by (no_such_column)", "m", "f"));
  EXPECT_FALSE(
      ensureSearchIndex(*folder_, madeFor, "test_failing_idx", "object computed by (no_such_column)", "m", "f"));
  EXPECT_FALSE(ensureSearchIndex(*folder_, madeFor, "test_failing_idx", "object computed by (object_type)", "m", "f"));
  EXPECT_FALSE(indexExists(*folder_, "test_failing_idx"));
}

TEST_F(SearchIndexesTest, PropertiesHeldByNoObject) {
  SPropValue number{};
  number.ulPropTag = PROP_TAG(PT_LONG, 0x6701);
  number.Value.l = 1;
  store(number);
  number.ulPropTag = PROP_TAG(PT_LONG, 0x8001);
  store(number);
  DbTransaction transaction(storeConnection(false));
  std::set<short> absent;
  findPropertiesHeldByNoObject(transaction, {0x6701, 0x6702, short(0x8001), short(0x8002)}, absent);
  EXPECT_EQ(absent, (std::set<short>{0x6702, short(0x8002)}));
}

}  // namespace
