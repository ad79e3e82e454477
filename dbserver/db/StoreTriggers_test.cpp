// What the store database's triggers, keys, checks and views do on inserts,
// updates and deletes made by client connections and by the synchronizator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserver/db/testing/SchemaDatabases.h"

namespace {

using namespace vesk::testing;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;
using Rows = std::vector<Lines>;

// The 16 bytes of an object id as an SQL literal; ids are told apart by their first byte.
std::string id(int n) {
  static const char* digits = "0123456789ABCDEF";
  // Only the low eight bits of n are used, so ids stay distinct for 0 to 255 and 256 would give
  // the same id as 0. Example: id(10) starts with 0A, and the 30 zeros after it fill up the 32 hex
  // digits of 16 bytes.
  std::string text = "x'";
  text += digits[(n >> 4) & 0xF];
  text += digits[n & 0xF];
  return text + std::string(30, '0') + "'";
}
// The same id as a query returns it, to be compared with rows inserted through id(). Both have to
// lay out the bytes alike: idBytes(2) is the byte 2 and 15 zero bytes. The count constructor is
// needed because a plain C string would end at the first zero.
std::string idBytes(int n) { return std::string(1, static_cast<char>(n)) + std::string(15, '\0'); }

// GoogleTest builds the fixture anew for each test, so each one asks for its database again and
// can use the same low version numbers. The sync connection has the synchronizator's role and sets
// up the rows. Tests that compare roles open a second connection to the same path as CLIENT.
class StoreTriggersTest : public ::testing::Test {
 protected:
  StoreTriggersTest() : path(databaseFromImage(SchemaImage::Store, "store.fdb")), sync(path, "SYNCHRONIZATOR") {}

  // An object row with the given version, id number, type, parent version (0 for
  // none) and visibility.
  static std::string insertObject(int version, int idNumber, const char* type, int parent, bool visible = true) {
    // Names only the columns a caller has to supply. IS_NEW, NESTED_CHANGED and SOFTDELETED are
    // "not null" without a default, so the insert depends on the triggers to fill them. Example:
    // insertObject(4, 4, "at", 0, false) ends in "'at', null, 'F')".
    return "insert into object (object_version, id, object_type, parent_version, is_visible) values (" +
           std::to_string(version) + ", " + id(idNumber) + ", '" + type + "', " +
           (parent == 0 ? std::string("null") : std::to_string(parent)) + ", '" + (visible ? "T" : "F") + "')";
  }

  // The store (version 1) with its root folder (version 2).
  void makeStoreAndRoot() {
    // The store row names itself as its parent: CHK1_OBJECT demands a parent for type 'st', and
    // the foreign key accepts the row being inserted. The root folder has to come second, as its
    // parent key needs version 1 to exist.
    sync.exec(insertObject(1, 1, "st", 1));
    sync.exec(insertObject(2, 2, "fo", 1));
  }

  // Sorted by version and not by position in the tree, so that a folder keeps its place in the
  // expected rows when the tree is rearranged.
  Rows intervals() {
    return sync.rows("select folder_version, left_index, right_index from folder_counts order by folder_version");
  }

  // Has to stay ahead of sync: members are built in the order of their declaration, and sync opens
  // the database through path.
  std::string path;
  SqlSession sync;
};

// A row written by the synchronizator gets IS_NEW 'F' and flags 0, one written by a client gets
// 'T' and flags 1. The later updates show that the flag follows whoever writes the row last, not
// whoever created it.
TEST_F(StoreTriggersTest, ChangeMarksAndFlagsFollowTheRole) {
  makeStoreAndRoot();
  sync.exec(insertObject(3, 3, "me", 2));
  sync.exec("insert into property (object_version, prop_id, prop_type, number) values (3, 3591, 3, 0)");
  // The client works in a transaction of its own and sees the store, the root folder and message 3
  // only once they are committed. Without this its inserts under parent 2 would fail on the
  // foreign key.
  sync.commit();

  SqlSession client(path, "CLIENT");
  // Sets a string without its flags, which the INTEG_ check would refuse if the flags stayed null.
  // The row gets through because the trigger fills in 1 before it is stored.
  client.exec(
      "insert into object (object_version, id, object_type, parent_version, is_visible, x0037001f) "
      "values (4, " +
      id(4) + ", 'me', 2, 'T', 'Hello')");
  client.exec("insert into property (object_version, prop_id, prop_type, number) values (4, 3591, 3, 1)");
  // Values given explicitly are kept.
  client.exec(
      "insert into object (object_version, id, object_type, parent_version, is_visible, is_new, has_moved, "
      "props_changed, nested_changed, softdeleted, flags_x0037001f) "
      "values (5, " +
      id(5) + ", 'me', 2, 'T', 'F', 7, 8, 'T', 'T', 2)");
  const std::string marks =
      "select object_version, is_new, has_moved, props_changed, nested_changed, softdeleted, unread, "
      "flags_x0037001f, flags_x0e04001f, flags_x0e03001f, flags_x0c1f001f, flags_x0c1a001f, flags_x0065001f, "
      "flags_x0042001f from object where object_version >= 3 order by object_version";
  // Row 5 mixes both sources: the values it was given stay, such as 7, 8 and flags 2, while the
  // six flags it left out become 1 as in row 4.
  const Rows expected = {
      {"3", "F", "0", "0", "F", "F", "F", "0", "0", "0", "0", "0", "0", "0"},
      {"4", "T", "0", "0", "F", "F", "F", "1", "1", "1", "1", "1", "1", "1"},
      {"5", "F", "7", "8", "T", "T", "F", "2", "1", "1", "1", "1", "1", "1"},
  };
  EXPECT_EQ(client.rows(marks), expected);
  client.commit();
  // The client's commit publishes rows 4 and 5, and sync ends its own transaction before it looks
  // for them.
  sync.commit();
  EXPECT_EQ(sync.rows(marks), expected);
  EXPECT_EQ(client.rows("select object_version, flags from property order by object_version"),
            (Rows{{"3", "0"}, {"4", "1"}}));

  // An update that clears a flag has it set again by the writer's role.
  client.exec("update object set flags_x0042001f = null where object_version = 3");
  client.exec("update property set flags = null where object_version = 3");
  // The two connections write different rows, 3 and 4, because both transactions are still open
  // and a write to the same row would conflict. For the same reason each result is read back
  // through the connection that wrote it.
  sync.exec("update object set flags_x0037001f = null where object_version = 4");
  EXPECT_EQ(client.value("select flags_x0042001f from object where object_version = 3"), "1");
  EXPECT_EQ(client.value("select flags from property where object_version = 3"), "1");
  EXPECT_EQ(sync.value("select flags_x0037001f from object where object_version = 4"), "0");
}

// Runs each query under both roles on the same committed rows. Message 3 is ordinary, 4 is
// soft-deleted and 5 is invisible, so each missing row points to one condition of a view.
TEST_F(StoreTriggersTest, ClientsSeeNeitherSoftDeletedObjectsNorDeletedProperties) {
  makeStoreAndRoot();
  sync.exec(insertObject(3, 3, "me", 2));
  sync.exec(insertObject(4, 4, "me", 2));
  sync.exec(insertObject(5, 5, "me", 2, false));
  sync.exec("update object set softdeleted = 'T' where object_version = 4");
  // The three properties of message 3 differ in their flags: 0 stays visible to a client, 2 and 3
  // do not.
  sync.exec("insert into property (object_version, prop_id, prop_type, number, flags) values (3, 1, 3, 1, 0)");
  sync.exec("insert into property (object_version, prop_id, prop_type, number, flags) values (3, 2, 3, 1, 2)");
  sync.exec("insert into property (object_version, prop_id, prop_type, number, flags) values (3, 3, 3, 1, 3)");
  sync.commit();
  SqlSession client(path, "CLIENT");

  struct Case {
    std::string query;
    Rows client;
    Rows synchronizator;
  };
  // Soft deletion hides a row from clients only, while invisibility hides it from both roles, and
  // only in some views: OBJECT_ALL_VIEW still shows row 5. OBJECT_AS_PARENT_VIEW shows even the
  // soft-deleted row 4 to a client. The condition "> 2" leaves out the store and the root folder.
  const Case cases[] = {
      {"select object_version from object_all_view where object_version > 2 order by 1",
       {{"3"}, {"5"}},
       {{"3"}, {"4"}, {"5"}}},
      {"select object_version from object_visible_view where object_version > 2 order by 1", {{"3"}}, {{"3"}, {"4"}}},
      {"select object_version, parent_id, parent_version, parent_type, parent_softdeleted "
       "from object_with_parent_view where object_version > 2 order by 1",
       {{"3", idBytes(2), "2", "fo", "F"}},
       {{"3", idBytes(2), "2", "fo", "F"}, {"4", idBytes(2), "2", "fo", "F"}}},
      {"select prop_id, flags from property_by_version_bare_view order by 1",
       {{"1", "0"}},
       {{"1", "0"}, {"2", "2"}, {"3", "3"}}},
      {"select parent_version, parent_id, parent_type from object_as_parent_view where parent_version = 4",
       {{"4", idBytes(4), "me"}},
       {{"4", idBytes(4), "me"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(client.rows(c.query), c.client);
    EXPECT_EQ(sync.rows(c.query), c.synchronizator);
  }
}

// A folder lies inside another when its left and right index fall within the other's. The triggers
// keep these numbers up to date on insert and on a change of parent, so the test follows one tree
// through both and compares all rows after each step.
TEST_F(StoreTriggersTest, FolderTreeAsNestedIntervals) {
  makeStoreAndRoot();
  // The first folder gets 0 and 1. The store row has no entry, since it is not a folder.
  EXPECT_EQ(intervals(), (Rows{{"2", "0", "1"}}));
  sync.exec(insertObject(3, 3, "fo", 2));
  sync.exec(insertObject(4, 4, "fo", 2));
  // A second folder under the same parent takes the parent's right index and
  // widens the parent's interval by 2.
  EXPECT_EQ(intervals(), (Rows{{"2", "0", "5"}, {"3", "1", "2"}, {"4", "3", "4"}}));
  sync.exec(insertObject(5, 5, "fo", 3));
  // Folder 3 held 1 to 2, so folder 5 takes its right index 2 and ends at 3. Every index from 2
  // upwards moves by 2: folder 3 now ends at 4, folder 4 goes from 3 and 4 to 5 and 6, and the
  // root ends at 7.
  EXPECT_EQ(intervals(), (Rows{{"2", "0", "7"}, {"3", "1", "4"}, {"4", "5", "6"}, {"5", "2", "3"}}));
  // Messages have no counters and do not shift the tree.
  sync.exec(insertObject(6, 6, "me", 3));
  EXPECT_EQ(intervals().size(), 4u);
  // Message 6 was just put into folder 3 and content_count is still 0: inserting an object doesn't
  // touch the counters.
  EXPECT_EQ(sync.rows("select content_count, unread_count, assoc_count from folder_counts where folder_version = 3"),
            (Rows{{"0", "0", "0"}}));

  // Moving folder 3 with its child under folder 4: the subtree lands at the end
  // of folder 4's interval, the hole at the old place stays.
  sync.exec("update object set parent_version = 4 where object_version = 3");
  // The subtree of folder 3 held 1 to 4, four numbers. It moves to folder 4's old right index 6, a
  // shift of 5, so folder 3 gets 6 to 9 and folder 5 gets 7 to 8. Folder 4 and the root grow by 4,
  // to 10 and 11. The numbers 1 to 4 are now unused, so code that reads the tree can't count on
  // indexes without gaps.
  EXPECT_EQ(intervals(), (Rows{{"2", "0", "11"}, {"3", "6", "9"}, {"4", "5", "10"}, {"5", "7", "8"}}));
  // The view pairs each folder with itself and with the folders below it at any depth. After the
  // move folder 4 therefore has 3 and 5 under it, while folder 3 keeps only itself and 5.
  EXPECT_EQ(sync.rows("select s.super_id, s.sub_id from subfolder_ids s order by 1, 2"),
            (Rows{{idBytes(2), idBytes(2)},
                  {idBytes(2), idBytes(3)},
                  {idBytes(2), idBytes(4)},
                  {idBytes(2), idBytes(5)},
                  {idBytes(3), idBytes(3)},
                  {idBytes(3), idBytes(5)},
                  {idBytes(4), idBytes(3)},
                  {idBytes(4), idBytes(4)},
                  {idBytes(4), idBytes(5)},
                  {idBytes(5), idBytes(5)}}));
  // Other updates of a folder leave the tree alone.
  sync.exec("update object set x0037001f = 'renamed' where object_version = 3");
  EXPECT_EQ(intervals(), (Rows{{"2", "0", "11"}, {"3", "6", "9"}, {"4", "5", "10"}, {"5", "7", "8"}}));
}

// An entry is made when a message or attachment is inserted invisible or turns from visible to
// invisible. It holds the object's id and not its version.
TEST_F(StoreTriggersTest, InvisibleVersionsAreListedForCleanup) {
  makeStoreAndRoot();
  sync.exec(insertObject(3, 3, "me", 2, false));  // a shadow message
  sync.exec(insertObject(4, 4, "at", 0, false));  // a shadow attachment
  sync.exec(insertObject(5, 5, "fo", 2, false));  // folders are never listed
  sync.exec(insertObject(6, 6, "am", 2));
  EXPECT_EQ(sync.rows("select id from scheduled_cleanups order by id"), (Rows{{idBytes(3)}, {idBytes(4)}}));
  // Making the message visible again doesn't take its entry off the list; it sets up the second
  // change to 'F' below.
  sync.exec("update object set is_visible = 'T' where object_version = 3");
  sync.exec("update object set is_visible = 'F' where object_version in (3, 5, 6)");
  sync.exec("update object set is_visible = 'F' where object_version = 6");  // already invisible
  // Message 3 is listed twice, once for its insert and once for the later change, so a reader of
  // the table has to cope with duplicates. Row 6 appears once although it was set to 'F' twice,
  // because the second update changed nothing.
  EXPECT_EQ(sync.rows("select id from scheduled_cleanups order by id"),
            (Rows{{idBytes(3)}, {idBytes(3)}, {idBytes(4)}, {idBytes(6)}}));
}

// The refused statements come first and leave no rows behind, so the accepted ones after them can
// use the same version numbers.
TEST_F(StoreTriggersTest, ChecksRefuseMalformedRows) {
  makeStoreAndRoot();
  // The error is a part of the message, the name of the constraint or column, so that a statement
  // refused for some other reason doesn't pass as a success.
  struct Case {
    std::string sql;
    std::string error;
  };
  // The property cases take CHK1_PROPERTY apart: type 3 lacks the bit 0x1000 and allows index 0
  // alone, while 4099 is 0x1003, has the bit and fails only on the negative index. The update of
  // folder_counts needs a row to fail on, and the root folder's insert has made one.
  const Case cases[] = {
      {insertObject(3, 3, "me", 0), "CHK1_OBJECT"},
      {insertObject(3, 3, "fo", 0), "CHK1_OBJECT"},
      {insertObject(3, 3, "xx", 2), "OBJECT_TYPE"},
      {"insert into object (object_version, id, object_type, parent_version) values (3, " + id(3) + ", 'me', 2)",
       "IS_VISIBLE"},
      {"insert into object (object_version, id, object_type, parent_version, is_visible) values (3, " + id(3) +
           ", 'me', 2, 'Y')",
       "IS_VISIBLE"},
      {insertObject(3, 3, "me", 99), "FK_OBJECT_PARENT"},
      {insertObject(2, 3, "me", 2), "PK_OBJECT"},
      {"insert into property (object_version, prop_id, prop_type, mv_index) values (2, 1, 3, 1)", "CHK1_PROPERTY"},
      {"insert into property (object_version, prop_id, prop_type, mv_index) values (2, 1, 4099, -1)", "CHK1_PROPERTY"},
      {"insert into property (object_version, prop_id, prop_type, mv_index) values (2, 1, 3, -1)", "CHK1_PROPERTY"},
      {"update folder_counts set content_count = -1", "CHK1_FOLDER_COUNTS"},
      {"insert into sid (object_version, sid) values (99, x'01')", "FK_SID_OBJECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_THAT(failureOf([&] { sync.exec(c.sql); }), HasSubstr(c.error));
  }
  // Multi-valued rows from index 1 on are accepted; single rows take index 0.
  sync.exec("insert into property (object_version, prop_id, prop_type, mv_index, number) values (2, 1, 4099, 1, 5)");
  sync.exec("insert into property (object_version, prop_id, prop_type, number) values (2, 2, 3, 5)");
  EXPECT_EQ(sync.rows("select prop_id, mv_index from property order by 1"), (Rows{{"1", "1"}, {"2", "0"}}));
  // Attachments and embedded messages may stand without a parent.
  sync.exec(insertObject(3, 3, "em", 0, false));

  // INFO and STORE keep one row each.
  sync.exec("insert into info (failed_conv_orb_version, failed_conv_boundary) values ('1.0', 0)");
  EXPECT_THAT(failureOf([&] { sync.exec("insert into info (failed_conv_orb_version) values ('2.0')"); }),
              HasSubstr("PROTECTION"));
  // Reads back the row of the first insert: the two conversion columns have the values given
  // there, the other five their defaults.
  EXPECT_EQ(sync.rows("select version_of_tables, version_of_procedures, scheduled_cleanup, scheduled_stats_update, "
                      "failed_conv_orb_version, failed_conv_boundary, attach_cleanup from info"),
            (Rows{{"14", "30", "0", "100", "1.0", "0", "0"}}));
  const std::string store =
      "insert into store (store_guid, root_guid, provider_guid, mdb_guid, namespace_guid, store_version, "
      "mapping_signature, store_base) values (" +
      id(1) + ", " + id(2) + ", " + id(7) + ", " + id(8) + ", " + id(9) + ", 1, " + id(10) + ", 1)";
  sync.exec(store);
  // Running the same statement again repeats all the ids too, but STORE has no key on them, so the
  // refusal comes from PROTECTION.
  EXPECT_THAT(failureOf([&] { sync.exec(store); }), HasSubstr("PROTECTION"));
}

// Builds a chain of folder 3, message 4, attachment 5 and embedded message 6, with message 7
// beside it under the root. Deleting 7 and then 3 has to clear the side tables for rows at every
// depth.
TEST_F(StoreTriggersTest, DeletesTakeWhatHangsOnTheRow) {
  makeStoreAndRoot();
  sync.exec(insertObject(3, 3, "fo", 2));
  sync.exec(insertObject(4, 4, "me", 3));
  sync.exec(insertObject(5, 5, "at", 4));
  sync.exec(insertObject(6, 6, "em", 5));
  sync.exec(insertObject(7, 7, "me", 2));
  // Each object but the store gets one property, so the versions left in the table at the end show
  // whose properties survived.
  for (int version = 2; version <= 7; ++version) {
    sync.exec("insert into property (object_version, prop_id, prop_type, number) values (" + std::to_string(version) +
              ", 1, 3, 1)");
  }
  sync.exec("insert into recipient (object_version, x30000003, x3001001f) values (4, 1, 'To')");
  sync.exec("insert into recipient (object_version, x30000003, x3001001f) values (6, 1, 'To')");
  sync.exec("insert into recipient (object_version, x30000003, x3001001f) values (7, 1, 'To')");
  sync.exec("insert into sid (object_version, sid) values (4, x'0401')");
  // Meeting data hangs on the message id, not on the version, and has no foreign key to OBJECT.
  // Its removal is the work of the delete trigger, which goes by the deletion time.
  sync.exec("insert into event_meeting_props (message_id, goid, start_time, seq) values (" + id(4) + ", x'01', 1, 1)");
  sync.exec("insert into event_meeting_props (message_id, goid, start_time, seq) values (" + id(7) + ", x'02', 1, 1)");
  sync.exec("update object set deletion_time = current_timestamp where object_version in (4, 7)");

  // A message without a deletion time keeps its meeting data.
  sync.exec("update object set deletion_time = null where object_version = 7");
  // Has to come after the deletion time is cleared, as the trigger looks at the row as it stands
  // when it is deleted.
  sync.exec("delete from object where object_version = 7");
  // The folder takes its whole subtree with it through the parent key.
  sync.exec("delete from object where object_version = 3");
  EXPECT_EQ(sync.rows("select object_version from object order by 1"), (Rows{{"1"}, {"2"}}));
  // PROPERTY, RECIPIENT and FOLDER_COUNTS have no foreign key to OBJECT, so these rows go through
  // the OBJECT_BD trigger, which also runs for rows deleted by the cascade. SID rows go through
  // their own key.
  EXPECT_EQ(sync.rows("select object_version from property order by 1"), (Rows{{"2"}}));
  EXPECT_EQ(sync.rows("select object_version from recipient"), Rows{});
  EXPECT_EQ(sync.rows("select object_version from sid"), Rows{});
  EXPECT_EQ(sync.rows("select folder_version from folder_counts"), (Rows{{"2"}}));
  // Message 4 still had its deletion time when the cascade reached it and lost its meeting data;
  // message 7 had none and kept it.
  EXPECT_EQ(sync.rows("select message_id from event_meeting_props"), (Rows{{idBytes(7)}}));
}

// Changing a version number relies on the update cascade of the two foreign keys. The attachment
// keeps its own version 4, and its parent_version goes from 3 to 30 along with the SID row.
TEST_F(StoreTriggersTest, NewVersionNumbersCarryOverToChildrenAndSid) {
  makeStoreAndRoot();
  sync.exec(insertObject(3, 3, "me", 2));
  sync.exec(insertObject(4, 4, "at", 3));
  sync.exec("insert into sid (object_version, sid) values (3, x'0301')");
  sync.exec("update object set object_version = 30 where object_version = 3");
  EXPECT_EQ(sync.rows("select parent_version from object where object_version = 4"), (Rows{{"30"}}));
  // The sid comes back as raw bytes, so x'0301' is compared with the two characters 3 and 1 and
  // not with hex text.
  EXPECT_EQ(sync.rows("select object_version, sid from sid"), (Rows{{"30", "\x03\x01"}}));
}

}  // namespace
