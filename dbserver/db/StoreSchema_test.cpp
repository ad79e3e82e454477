// The store database as its image makes it: every table, view, index, constraint,
// trigger, generator, exception, role, domain and external function of its schema,
// and what the triggers, keys and views do for client connections and for the
// synchronizator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbserver/db/testing/SchemaCatalog.h"
#include "dbserver/db/testing/SchemaDatabases.h"

namespace {

using namespace vesk::testing;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;
using Rows = std::vector<Lines>;

// Takes its argument by value, so the caller's list keeps its order and a braced list can be
// passed directly. Strings compare by character code: a line that starts with a dash comes before
// one that starts with a letter, and digits come before capitals.
Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The separator is written only once some text is there, so {"A", "B"} gives "A, B" with no comma
// at either end, and an empty list gives an empty string.
std::string joined(const Lines& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The seven strings kept on the object row, by property tag.
const Lines kInlineTags = {"X0037001F", "X0E04001F", "X0E03001F", "X0C1F001F", "X0C1A001F", "X0065001F", "X0042001F"};

// Gives the 36 columns of the object row: 14 fixed ones, three for each of the seven tags, and one
// at the end. The order is that of the OBJECT lines in expectedTableColumns, and
// expectedViewColumns uses it for the two views that show the whole row. A new column in the
// middle of the table has to go to the same place in both functions.
Lines objectColumnNames() {
  Lines names = {"OBJECT_VERSION", "ID",          "OBJECT_TYPE", "PARENT_VERSION", "IS_NEW",        "NESTED_CHANGED",
                 "SOFTDELETED",    "IS_VISIBLE",  "UNREAD",      "DELETION_TIME",  "DELIVERY_TIME", "PROPS_CHANGED",
                 "HAS_MOVED",      "IPM_LOCATION"};
  // The three columns of a tag stand side by side, not grouped by kind: X0037001F, LONG_X0037001F,
  // FLAGS_X0037001F, and then the next tag. Reordering kInlineTags therefore changes the expected
  // column order as well.
  for (const std::string& tag : kInlineTags) {
    names.push_back(tag);
    names.push_back("LONG_" + tag);
    names.push_back("FLAGS_" + tag);
  }
  // This column follows the tag columns in the table, so it can't move into the list at the top.
  names.push_back("SOFTDELETE_TIME");
  return names;
}

// Each line holds a column's table, name, domain or type, null rule and default. Tables come in
// alphabetical order, but columns keep their order within the table, so sorting the result would
// break the comparison. The test compares the vectors element by element: a column added in the
// wrong place fails just as a missing one does.
Lines expectedTableColumns() {
  Lines lines = {
      "EVENT_MEETING_PROPS.MESSAGE_ID T_OBJECT_ID not null",
      "EVENT_MEETING_PROPS.GOID T_BINARY not null",
      "EVENT_MEETING_PROPS.START_TIME T_NUMBER not null",
      "EVENT_MEETING_PROPS.SEQ T_NUMBER not null",
      "EVENT_MEETING_PROPS.ORIGINAL_UID T_BINARY",
      "FOLDER_COUNTS.FOLDER_VERSION T_OBJECT_VERSION_ID not null",
      "FOLDER_COUNTS.CONTENT_COUNT INTEGER not null default 0",
      "FOLDER_COUNTS.UNREAD_COUNT INTEGER not null default 0",
      "FOLDER_COUNTS.ASSOC_COUNT INTEGER not null default 0",
      "FOLDER_COUNTS.LEFT_INDEX INTEGER",
      "FOLDER_COUNTS.RIGHT_INDEX INTEGER",
      "INDEXED_IDS.OBJECT_VERSION T_OBJECT_VERSION_ID not null",
      "INFO.VERSION_OF_TABLES T_DB_VERSION not null default '14'",
      "INFO.VERSION_OF_PROCEDURES T_DB_VERSION not null default '30'",
      "INFO.SCHEDULED_CLEANUP T_OBJECT_VERSION_ID not null default 0",
      "INFO.SCHEDULED_STATS_UPDATE T_EVENT_ID not null default 100",
      "INFO.FAILED_CONV_ORB_VERSION T_STRING",
      "INFO.FAILED_CONV_BOUNDARY T_OBJECT_VERSION_ID default null",
      "INFO.ATTACH_CLEANUP T_OBJECT_VERSION_ID not null default 0",
      "INFO.PROTECTION INTEGER not null default 0",
      "OBJECT.OBJECT_VERSION T_OBJECT_VERSION_ID not null",
      "OBJECT.ID T_OBJECT_ID not null",
      "OBJECT.OBJECT_TYPE T_OBJECT_TYPE not null",
      "OBJECT.PARENT_VERSION T_OBJECT_VERSION_ID",
      "OBJECT.IS_NEW T_BOOLEAN not null",
      "OBJECT.NESTED_CHANGED T_BOOLEAN not null",
      "OBJECT.SOFTDELETED T_BOOLEAN not null",
      "OBJECT.IS_VISIBLE T_BOOLEAN not null",
      "OBJECT.UNREAD T_BOOLEAN not null default 'F'",
      "OBJECT.DELETION_TIME T_OBJECT_TIMESTAMP",
      "OBJECT.DELIVERY_TIME T_NUMBER",
      "OBJECT.PROPS_CHANGED INTEGER",
      "OBJECT.HAS_MOVED INTEGER",
      "OBJECT.IPM_LOCATION INTEGER",
  };
  // The flags column has no "not null" here, because a row without the string may leave its flags
  // null. The link between the two is kept by the INTEG_ checks in expectedConstraints, which look
  // at the short string column and not at the LONG_ one.
  for (const std::string& tag : kInlineTags) {
    lines.push_back("OBJECT." + tag + " T_STRING");
    lines.push_back("OBJECT.LONG_" + tag + " T_STRING_BLOB");
    lines.push_back("OBJECT.FLAGS_" + tag + " T_PROP_FLAGS");
  }
  // The second half is a list of its own because the loop's lines belong in the middle of OBJECT.
  // Its first entry is the last OBJECT column and has to follow the tags directly.
  const Lines rest = {
      "OBJECT.SOFTDELETE_TIME T_NUMBER",
      "POSTPONED_CLEANUPS.ID T_OBJECT_ID not null",
      "POSTPONED_SYNCHRONIZATION.MESSAGE_SID T_OBJECT_SID not null",
      "POSTPONED_SYNCHRONIZATION.MEETING_GOID T_BINARY",
      "POSTPONED_SYNCHRONIZATION.TIME_STAMP T_NUMBER not null",
      "PROPERTY.OBJECT_VERSION T_OBJECT_VERSION_ID not null",
      "PROPERTY.PROP_ID T_PROP_IDENTIFIER not null",
      "PROPERTY.MV_INDEX T_INDEX not null default 0",
      "PROPERTY.PROP_TYPE T_PROP_TYPE not null",
      "PROPERTY.FLAGS T_PROP_FLAGS not null",
      "PROPERTY.NUMBER T_NUMBER",
      "PROPERTY.REAL_NUMBER T_REAL_NUMBER",
      "PROPERTY.STRING T_STRING",
      "PROPERTY.LONG_STRING T_STRING_BLOB",
      "PROPERTY.BINARY T_BINARY",
      "PROPERTY.LONG_BINARY T_BINARY_BLOB",
      "RECIPIENT.OBJECT_VERSION T_OBJECT_VERSION_ID not null",
      "RECIPIENT.X30000003 T_NUMBER not null",
      "RECIPIENT.X3002001F T_STRING",
      "RECIPIENT.X3001001F T_STRING",
      "RECIPIENT.X3003001F T_STRING",
      "RECIPIENT.X0FFF0102 T_BIGGER_BINARY",
      "RECIPIENT.X0C150003 T_NUMBER",
      "RECIPIENT.X300B0102 T_BINARY",
      "RECIPIENT.X39000003 T_NUMBER",
      "RECIPIENT.X0E0F000B T_NUMBER",
      "RECIPIENT.X39FF001F T_STRING",
      "RECIPIENT.X5FF6001F T_STRING",
      "RECIPIENT.X5FF70102 T_BIGGER_BINARY",
      "RECIPIENT.X3A710003 T_NUMBER",
      "RECIPIENT.X3A40000B T_NUMBER",
      "RECIPIENT.X39FE001F T_STRING",
      "RECIPIENT.X3A20001F T_STRING",
      "RECIPIENT.X0FF90102 T_BINARY",
      "RECIPIENT.X5FFF0003 T_NUMBER",
      "RECIPIENT.X5FFD0003 T_NUMBER",
      "RECIPIENT.X00320040 T_NUMBER",
      "RECIPIENT.X1001001F T_STRING",
      "RECIPIENT.X5FFA001F T_STRING",
      "SCHEDULED_CLEANUPS.ID T_OBJECT_ID not null",
      "SEARCH_RESULTS.FOLDER_ID T_OBJECT_ID not null",
      "SEARCH_RESULTS.PARENT_ID T_OBJECT_ID not null",
      "SEARCH_RESULTS.RESULT_ID T_OBJECT_ID not null",
      "SEARCH_RESULTS.UNREAD T_BOOLEAN not null",
      "SID.OBJECT_VERSION T_OBJECT_VERSION_ID not null",
      "SID.SID T_OBJECT_SID not null",
      "STORE.STORE_GUID T_GUID not null",
      "STORE.ROOT_GUID T_GUID not null",
      "STORE.PROVIDER_GUID T_GUID not null",
      "STORE.MDB_GUID T_GUID not null",
      "STORE.NAMESPACE_GUID T_GUID not null",
      "STORE.STORE_VERSION T_OBJECT_VERSION_ID not null",
      "STORE.STORE_OWNER T_STRING",
      "STORE.MAPPING_SIGNATURE T_GUID not null",
      "STORE.STORE_BASE INTEGER not null",
      "STORE.IPM_ROOT_GUID T_GUID",
      "STORE.PROTECTION INTEGER not null default 0",
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

// Gives one line per view, sorted by view name, with the columns in the order the view returns
// them. Only names are compared here. What tells the views with equal columns apart is the rows
// they let through, and that takes queries under both roles.
Lines expectedViewColumns() {
  const std::string objectColumns = joined(objectColumnNames());
  // This view has an order of its own, so objectColumnNames can't serve it: ID comes before
  // OBJECT_VERSION, and PARENT_VERSION moves to the end among the parent's columns. IS_VISIBLE,
  // DELETION_TIME, IPM_LOCATION and SOFTDELETE_TIME are not part of it. With 10 leading columns,
  // 21 for the tags and 4 for the parent it has 35.
  Lines withParent = {"ID",        "OBJECT_VERSION", "OBJECT_TYPE",    "IS_NEW",
                      "HAS_MOVED", "PROPS_CHANGED",  "NESTED_CHANGED", "SOFTDELETED",
                      "UNREAD",    "DELIVERY_TIME"};
  for (const std::string& tag : kInlineTags) {
    withParent.push_back(tag);
    withParent.push_back("LONG_" + tag);
    withParent.push_back("FLAGS_" + tag);
  }
  for (const char* name : {"PARENT_ID", "PARENT_VERSION", "PARENT_TYPE", "PARENT_SOFTDELETED"})
    withParent.push_back(name);
  // Neighbouring literals without a comma between them form one string, as in the
  // PROPERTY_BY_VERSION_BARE_VIEW entry. A comma added there would split the view's line in two
  // and shift every later element.
  return {
      "OBJECT_ALL_VIEW: " + objectColumns,
      "OBJECT_AS_PARENT_VIEW: PARENT_VERSION, PARENT_ID, PARENT_TYPE",
      "OBJECT_VISIBLE_VIEW: " + objectColumns,
      "OBJECT_WITH_PARENT_VIEW: " + joined(withParent),
      "PROPERTY_BY_VERSION_BARE_VIEW: OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS, NUMBER, REAL_NUMBER, "
      "STRING, LONG_STRING, BINARY, LONG_BINARY",
      "SUBFOLDER_IDS: SUPER_ID, SUB_ID",
  };
}

// Each line gives name, kind, table and then the columns or the condition, with a dash where no
// name is shown. The two foreign keys cascade on update and on delete, so renumbering or deleting
// an object row reaches its children and its SID row. CHK1_OBJECT lets only 'at' and 'em' rows go
// without a parent, which is why even a store row has to name one.
Lines expectedConstraints() {
  // PROTECTION defaults to 0 in both INFO and STORE, so its unique key holds each table to one row
  // as long as inserts leave the column out.
  Lines lines = {
      "- UNIQUE INFO (PROTECTION)",
      "- UNIQUE POSTPONED_SYNCHRONIZATION (MESSAGE_SID)",
      "- UNIQUE STORE (PROTECTION)",
      "CHK1_FOLDER_COUNTS CHECK FOLDER_COUNTS check (content_count >= 0 and unread_count >= 0 and assoc_count >= 0)",
      "CHK1_OBJECT CHECK OBJECT check (parent_version is not null or object_type in ('at', 'em'))",
      "CHK1_PROPERTY CHECK PROPERTY check ((bin_and(prop_type, 0x1000) = 0x1000 or mv_index = 0) and mv_index >= 0)",
      "FK_OBJECT_PARENT FOREIGN KEY OBJECT (PARENT_VERSION) references OBJECT CASCADE/CASCADE",
      "FK_SID_OBJECT FOREIGN KEY SID (OBJECT_VERSION) references OBJECT CASCADE/CASCADE",
      "PK_INDEXED_IDS PRIMARY KEY INDEXED_IDS (OBJECT_VERSION)",
      "PK_MESSAGE_ID PRIMARY KEY EVENT_MEETING_PROPS (MESSAGE_ID)",
      "PK_OBJECT PRIMARY KEY OBJECT (OBJECT_VERSION)",
      "PK_PROPERTY PRIMARY KEY PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX)",
      "PK_RECIPIENT PRIMARY KEY RECIPIENT (OBJECT_VERSION, X30000003)",
      "PK_SEARCH_RESULTS PRIMARY KEY SEARCH_RESULTS (FOLDER_ID, RESULT_ID)",
      "PK_SID PRIMARY KEY SID (OBJECT_VERSION)",
      "UNQ_FOLDER_COUNTS UNIQUE FOLDER_COUNTS (FOLDER_VERSION)",
  };
  // INTEG_20 to INTEG_26: an inline string always has its flags.
  for (std::size_t i = 0; i < kInlineTags.size(); ++i) {
    // The number follows the tag's place in kInlineTags: index 0 gives "INTEG_20 CHECK OBJECT
    // check (X0037001F is null or FLAGS_X0037001F is not null)" and index 6 gives INTEG_26 for
    // X0042001F. Firebird numbers unnamed constraints itself, so another unnamed constraint
    // created ahead of these can shift the names.
    lines.push_back("INTEG_" + std::to_string(20 + i) + " CHECK OBJECT check (" + kInlineTags[i] +
                    " is null or FLAGS_" + kInlineTags[i] + " is not null)");
  }
  // The generated lines were appended at the end but belong between the FK_ and PK_ ones. The
  // catalog's list is compared as it comes, so the expectation has to be in full order.
  return sorted(lines);
}

// Name and message text are both compared, so rewording a message in the schema means changing it
// here too. The entries are in alphabetical order, and the test doesn't sort either side.
const Lines kExceptions = {
    "EX_ARGUMENT: Invalid argument",
    "EX_DB_CORRUPTED: Database corrupted",
    "EX_DENY: Operation not permitted",
    "EX_NO_OBJECT: Object not found",
    "EX_NO_PARENT: Parent object not found",
    "EX_NO_PROPERTY: Property being set is missing",
    "EX_OBJECT_CHANGED: Object has changed since it was opened",
    "EX_OBJECT_DELETED: Object no longer exists",
    "EX_OBJECT_EXISTS: Attempt to create existing object",
    "EX_TEST: Test exception",
    "EX_UNEXPECTED: Unexpected error",
};

// Compares whole lists, so an object too many fails the test just as a missing one does. The
// checks are EXPECT and not ASSERT: after a schema change one run reports every part that differs.
TEST(StoreSchema, ImageHoldsTheSchema) {
  SqlSession session(databaseFromImage(SchemaImage::Store, "store.fdb"), "SYNCHRONIZATOR");
  SchemaCatalog catalog(session);
  // Tables and views share one list sorted by name, with the kind as the last word. A table
  // replaced by a view of the same name would therefore show up here.
  EXPECT_EQ(catalog.relations(), (Lines{
                                     "EVENT_MEETING_PROPS table",
                                     "FOLDER_COUNTS table",
                                     "INDEXED_IDS table",
                                     "INFO table",
                                     "OBJECT table",
                                     "OBJECT_ALL_VIEW view",
                                     "OBJECT_AS_PARENT_VIEW view",
                                     "OBJECT_VISIBLE_VIEW view",
                                     "OBJECT_WITH_PARENT_VIEW view",
                                     "POSTPONED_CLEANUPS table",
                                     "POSTPONED_SYNCHRONIZATION table",
                                     "PROPERTY table",
                                     "PROPERTY_BY_VERSION_BARE_VIEW view",
                                     "RECIPIENT table",
                                     "SCHEDULED_CLEANUPS table",
                                     "SEARCH_RESULTS table",
                                     "SID table",
                                     "STORE table",
                                     "SUBFOLDER_IDS view",
                                 }));
  EXPECT_EQ(catalog.tableColumns(), expectedTableColumns());
  EXPECT_EQ(catalog.viewColumns(), expectedViewColumns());
  // The indexes behind primary, unique and foreign keys are not in this list; those keys are
  // covered by the constraints below. The prefix of an index name doesn't tell its table:
  // OBJECT_IDX_MEETING_GOID, for one, lies on POSTPONED_SYNCHRONIZATION, so go by the part after
  // ON.
  EXPECT_EQ(catalog.indices(), (Lines{
                                   "FOLDER_COUNDS_IDX_LR_INDEX ON FOLDER_COUNTS (LEFT_INDEX, RIGHT_INDEX)",
                                   "FOLDER_COUNDS_IDX_R_INDEX ON FOLDER_COUNTS (RIGHT_INDEX)",
                                   "OBJECT_IDX_DELIVERY_DESC ON OBJECT (DELIVERY_TIME) descending",
                                   "OBJECT_IDX_ID ON OBJECT (ID)",
                                   "OBJECT_IDX_MEETING_GOID ON POSTPONED_SYNCHRONIZATION (MEETING_GOID)",
                                   "OBJECT_IDX_MEETING_PROPS_GOID ON EVENT_MEETING_PROPS (GOID)",
                                   "OBJECT_IDX_TYPE ON OBJECT (OBJECT_TYPE)",
                                   "SID_IDX_SID ON SID (SID)",
                               }));
  EXPECT_EQ(catalog.constraints(), expectedConstraints());
  // Both sides are sorted, so the entries can stand here in a readable order. The position is part
  // of each line because it sets the firing order: on an insert into OBJECT, OBJECT_BI runs first,
  // then OBJECT_BI_FOLDER_INDEX, then OBJECT_BIU_PROPERTIES.
  EXPECT_EQ(sorted(catalog.triggers()), sorted({
                                            "OBJECT_BI OBJECT before insert position 0",
                                            "OBJECT_BI_FOLDER_INDEX OBJECT before insert position 1",
                                            "OBJECT_BIU_PROPERTIES OBJECT before insert or update position 2",
                                            "OBJECT_BU OBJECT before update position 0",
                                            "OBJECT_BU_FOLDER_INDEX OBJECT before update position 1",
                                            "OBJECT_BD OBJECT before delete position 0",
                                            "PROPERTY_BI PROPERTY before insert or update position 0",
                                        }));
  // These are current values, not just names, so they hold only for a fresh copy of the image.
  // Firebird doesn't take a generator back on rollback, so a statement that draws a number must
  // not run before this line.
  EXPECT_EQ(catalog.generators(), (Lines{"GEN_CHANGE_ID = 0", "GEN_EVENT_ID = 1", "GEN_MOVE_ID = 0",
                                         "GEN_OBJECT_NUMBER = 1", "GEN_OBJECT_VERSION = 1"}));
  EXPECT_EQ(catalog.exceptions(), kExceptions);
  EXPECT_EQ(catalog.roleGrants(), (Lines{"CLIENT granted to QXVJ", "SYNCHRONIZATOR granted to QXVJ"}));
  // A domain's rules apply to each column that uses it. T_BOOLEAN refuses null and anything but
  // 'T' and 'F', and T_OBJECT_TYPE refuses codes outside its six, so the tables need no checks of
  // their own for that.
  EXPECT_EQ(catalog.domains(), (Lines{
                                   "T_BIGGER_BINARY VARCHAR(1024) CHARACTER SET OCTETS",
                                   "T_BINARY VARCHAR(255) CHARACTER SET OCTETS",
                                   "T_BINARY_BLOB BLOB SUB_TYPE 0 SEGMENT SIZE 1000",
                                   "T_BOOLEAN CHAR(1) CHARACTER SET ASCII not null check (value in ('T', 'F'))",
                                   "T_DB_VERSION VARCHAR(32) CHARACTER SET OCTETS",
                                   "T_EVENT_ID BIGINT",
                                   "T_GUID CHAR(16) CHARACTER SET OCTETS",
                                   "T_INDEX INTEGER",
                                   "T_NUMBER BIGINT",
                                   "T_OBJECT_ID CHAR(16) CHARACTER SET OCTETS",
                                   "T_OBJECT_SID VARCHAR(50) CHARACTER SET OCTETS not null",
                                   "T_OBJECT_TIMESTAMP TIMESTAMP",
                                   "T_OBJECT_TYPE CHAR(2) CHARACTER SET ASCII not null check (value in ('st', 'fo', "
                                   "'me', 'am', 'at', 'em'))",
                                   "T_OBJECT_VERSION_ID BIGINT",
                                   "T_PROPERTY_ID INTEGER",
                                   "T_PROPERTY_NAME VARCHAR(256) CHARACTER SET UTF8 COLLATE UNICODE",
                                   "T_PROPTAG INTEGER",
                                   "T_PROP_FLAGS SMALLINT",
                                   "T_PROP_IDENTIFIER SMALLINT",
                                   "T_PROP_TYPE SMALLINT",
                                   "T_REAL_NUMBER DOUBLE PRECISION",
                                   "T_STRING VARCHAR(255) CHARACTER SET UTF8 COLLATE UNICODE",
                                   "T_STRING_BLOB BLOB SUB_TYPE 1 SEGMENT SIZE 500 CHARACTER SET UTF8",
                                   "T_TIMESTAMP TIMESTAMP",
                               }));
  // Shared by the four functions that take text this way. Where " null" follows the type, Firebird
  // passes an SQL null on as a null pointer; without it the function gets an empty value and can't
  // tell the two apart.
  const std::string utf8Text = "CSTRING(1020) CHARACTER SET UTF8";
  // The entry point and module are compared because Firebird finds the native function by them,
  // and they need not resemble the SQL name: ORDER_TO_INITIAL_VERSION enters at
  // CacheUdf_order_to_version. "returns parameter 3" means that the result is delivered through
  // the third argument, so the argument order matters for the result too.
  EXPECT_EQ(
      catalog.functions(),
      (Lines{
          "BINSTRLEN(VARCHAR(255) CHARACTER SET OCTETS by descriptor) returns INTEGER by value entry "
          "CacheUdf_binstrlen in CacheUdf",
          "BIN_XAND(INTEGER, INTEGER) returns INTEGER by value entry CacheUdf_bin_xand in CacheUdf",
          "BLOBLEN(BLOB) returns INTEGER by value entry CacheUdf_bloblen in CacheUdf",
          "BLOB_MATCHES(BLOB, " + utf8Text + " null) returns INTEGER by value entry CacheUdf_blob_matches in CacheUdf",
          "CHANGES_COMBINE(INTEGER, INTEGER, CHAR(1) CHARACTER SET ASCII, CHAR(1) CHARACTER SET ASCII) returns "
          "BIGINT by value entry CacheUdf_changes_combine in CacheUdf",
          "CREATE_GUID(CHAR(16) CHARACTER SET OCTETS) returns parameter 1 entry CacheUdf_create_guid in CacheUdf",
          "CREATE_XID_KEY(BIGINT, CSTRING(16) CHARACTER SET OCTETS, VARCHAR(22) CHARACTER SET OCTETS) returns "
          "parameter 3 entry CacheUdf_create_xid_key in CacheUdf",
          "GETFILETIMENOW(BIGINT by descriptor) returns parameter 1 entry CacheUdf_getFileTimeNow in CacheUdf",
          "LOWER_PART(BIGINT) returns INTEGER by value entry CacheUdf_lower_part in CacheUdf",
          "MBSTRLEN(CSTRING(8191) CHARACTER SET UTF8) returns INTEGER by value entry CacheUdf_mbstrlen in "
          "CacheUdf",
          "NUMBER_AS_BIN_STRING(BIGINT, SMALLINT, VARCHAR(8) CHARACTER SET OCTETS) returns parameter 3 entry "
          "CacheUdf_number_as_b_string in CacheUdf",
          "ORDER_TO_INITIAL_VERSION(BIGINT) returns BIGINT by value entry CacheUdf_order_to_version in CacheUdf",
          "PROPERTY_MATCHES(" + utf8Text + " null, BLOB, " + utf8Text +
              " null) returns INTEGER by value entry CacheUdf_property_matches in CacheUdf",
          "STRING_MATCHES(" + utf8Text + " null, " + utf8Text +
              " null) returns INTEGER by value entry CacheUdf_string_matches in CacheUdf",
          "SUBJECT_GET_PREFIX(" + utf8Text +
              ", VARCHAR(1020) CHARACTER SET UTF8) returns parameter 2 entry CacheUdf_subject_get_prefix in "
              "CacheUdf",
      }));

  // Each variable starts with a value other than the expected one, forcedWrites with true, so the
  // checks can't pass unless Info fills them in. The null pointers in the call stand for figures
  // this test doesn't ask for.
  int pageSize = 0, buffers = 0, sweepInterval = 0;
  bool forcedWrites = true;
  session.database()->Info(nullptr, nullptr, &pageSize, nullptr, &buffers, &sweepInterval, &forcedWrites, nullptr,
                           nullptr);
  EXPECT_EQ(pageSize, 8192);
  EXPECT_EQ(buffers, 900);
  EXPECT_EQ(sweepInterval, 20000);
  EXPECT_FALSE(forcedWrites);
  EXPECT_EQ(session.database()->Dialect(), 3);
  // Names in the system tables are padded with blanks to the column's width, so they are trimmed
  // before they are compared with the bare text.
  EXPECT_EQ(session.value("select trim(rdb$character_set_name) from rdb$database"), "ASCII");
  EXPECT_EQ(session.value("select trim(mon$owner) from mon$database"), "QXVJ");
}

}  // namespace
