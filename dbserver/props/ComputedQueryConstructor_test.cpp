/*
 * Compares whole query texts built from the real property computers, without a database. The cases
 * go from ids that add nothing, through shared and sorted pieces, to the two forms that take tags.
 * Since the full text is compared, a change to a computer's expression or to the sort order shows
 * up here.
 */
#include "dbserver/props/ComputedQueryConstructor.h"

#include <gtest/gtest.h>

#include "dbserver/props/PropertyDescriptorTables.h"

namespace {

const PropertySetTraits& folder() { return PropertySetTraits::forObjectType(1); }
const PropertySetTraits& message() { return PropertySetTraits::forObjectType(2); }

TEST(ComputedQueryConstructor, ComputersWithoutExpressionsMakeNoQuery) {
  // PR_ENTRYID, PR_RECORD_KEY, PR_OBJECT_TYPE, an id without a computer.
  EXPECT_EQ(ComputedQueryConstructor::createQuery({0x0FFF, 0x0FF9, 0x0FFE, 0x6601}, message()), "");
  EXPECT_EQ(ComputedQueryConstructor::createQuery({}, message()), "");
}

// The three folder counts are one expression string: sorted singly, assoc_count would come before
// content_count. In the message query "(select" precedes "osid.sid", which precedes
// "ov.parent_id", because "(" sorts before letters and "s" before "v". The join of
// object_as_parent_view precedes that of sid in the same way, "o" before "s".
TEST(ComputedQueryConstructor, SharedExpressionsAndJoinsComeOnceInByteOrder) {
  // Both support masks share one expression; the content counts share theirs and a join.
  EXPECT_EQ(ComputedQueryConstructor::createQuery({0x340F, 0x340D, 0x3617, 0x3602, 0x0FFF}, folder()),
            "select o.id as object_id, o.object_version as object_version, (select val from "
            "computed_get_store_support_mask(o.object_version)) as p_store_support_mask, fcount.content_count as "
            "p_content_count, fcount.unread_count as p_unread_count, fcount.assoc_count as p_assoc_count from object o "
            "left join folder_counts fcount on fcount.folder_version = o.object_version where o.object_version = ?");
  // The SID join sorts before the parent join whatever the order of the ids; the parent
  // join that two computers need comes once.
  EXPECT_EQ(ComputedQueryConstructor::createQuery({0x0E05, 0x0E09, 0xAF00}, message()),
            "select o.id as object_id, o.object_version as object_version, (select string from "
            "property_by_version_bare_view where object_version = ov.parent_version and prop_id = 12289 and prop_type "
            "= 31) as p_parent_display, osid.sid as p_sid, ov.parent_id as p_parent_id, ov.parent_type as "
            "p_parent_type from object o left join object_as_parent_view ov on ov.parent_version = o.parent_version "
            "left join sid osid on osid.object_version = o.object_version where o.object_version = ?");
}

TEST(ComputedQueryConstructor, TagFormsLookComputersUpByTheirId) {
  const ComputedQueryConstructor::ComputerMap computers{{0x3414, &PropMdbProviderComputer::instance},
                                                        {0xAF27, &PropProviderGuidComputer::instance}};
  const std::string expected =
      "select o.id as object_id, o.object_version as object_version, (select mdb_guid from store)as p_mdb_guid, "
      "(select provider_guid from store)as p_provider_guid from object o where o.object_version = ?";
  // Only the high half of a tag counts: 0x34140000 still finds 0x3414, while 0x66010003 has no
  // entry and adds nothing.
  EXPECT_EQ(ComputedQueryConstructor::createQuery(std::set<ULONG>{0xAF270102, 0x34140000, 0x66010003}, computers),
            expected);
  // The mapped values 1 and 2 have no effect; the template copies the keys into a set and calls
  // the form above.
  EXPECT_EQ(ComputedQueryConstructor::createQuery(std::map<ULONG, int>{{0xAF270102, 1}, {0x34140102, 2}}, computers),
            expected);
}

}  // namespace
