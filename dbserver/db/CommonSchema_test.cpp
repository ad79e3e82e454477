// The common database as its image makes it: every object of its schema, and the
// behaviour of its triggers and procedures.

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

// Puts an expected list into byte order, so that it can be written down in whatever order reads
// best.
Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Sixteen raw bytes, the length of T_GUID. In SQL text the same value is a hex literal of 32
// digits: std::string(32, 'A') inside x'...' equals kGuidA.
const std::string kGuidA(16, '\xAA');
const std::string kGuidB(16, '\xBB');
const std::string kGuidC(16, '\xCC');

class CommonSchemaTest : public ::testing::Test {
 protected:
  CommonSchemaTest() : path(databaseFromImage(SchemaImage::Common, "base.fdb")), session(path, "CLIENT") {}

  // Returns the error text of a statement that should be refused. If it goes through, the text is
  // "no failure", so a HasSubstr check on the expected name fails.
  std::string failure(const std::string& sql) {
    return failureOf([&] { session.exec(sql); });
  }

  // Adds rows without committing, which is left to the caller.
  void insertNamedProperties(int count) {
    auto insert = session.prepare("insert into named_property (guid, property_id) values (?, ?)");
    for (int i = 0; i < count; ++i) {
      insert->Set(1, kGuidA);
      // The number runs on across calls. Starting again from 1 would repeat a GUID and number
      // pair, which UNQ1_NAMED_PROPERTY refuses.
      insert->Set(2, nextPropertyId++);
      insert->Execute();
    }
  }

  std::int32_t nextPropertyId = 1;

  // Has to stay ahead of session: members are initialised in the order of declaration, and session
  // opens the file named here.
  std::string path;
  SqlSession session;
};

// The lists are compared whole, so an object that was added to or dropped from the image fails
// here just as a changed one does. A schema change has to be entered in the matching list.
TEST_F(CommonSchemaTest, ImageHoldsTheSchema) {
  SchemaCatalog catalog(session);
  EXPECT_EQ(catalog.relations(), (Lines{"COMMON_INFO table", "NAMED_PROPERTY table", "STORES table"}));
  EXPECT_EQ(catalog.tableColumns(), (Lines{
                                        "COMMON_INFO.VERSION_OF_TABLES T_DB_VERSION not null default '7'",
                                        "COMMON_INFO.VERSION_OF_PROCEDURES T_DB_VERSION not null default '6'",
                                        "COMMON_INFO.MAPPING_SIGNATURE T_GUID not null",
                                        "COMMON_INFO.SCHEDULED_STATS_UPDATE T_NUMBER not null default 50",
                                        "COMMON_INFO.PRESET_NAMED_PROPS_VERSION INTEGER not null default 0",
                                        "COMMON_INFO.PROFILE_NAME T_STRING",
                                        "COMMON_INFO.PROTECTION INTEGER not null default 0",
                                        "NAMED_PROPERTY.ID T_PROPTAG not null",
                                        "NAMED_PROPERTY.GUID T_GUID not null",
                                        "NAMED_PROPERTY.PROPERTY_NAME T_PROPERTY_NAME",
                                        "NAMED_PROPERTY.PROPERTY_ID T_PROPERTY_ID",
                                        "NAMED_PROPERTY.PROPERTY_NAME_KEY T_PROPERTY_NAME_KEY",
                                        "STORES.STORE_GUID T_GUID not null",
                                        "STORES.STORE_BASE INTEGER not null",
                                        "STORES.PROVIDER_GUID T_GUID not null",
                                        "STORES.NAMESPACE_GUID T_GUID not null",
                                        "STORES.STORE_OWNER T_STRING",
                                        "STORES.TO_DELETE T_BOOLEAN not null default 'F'",
                                        "STORES.STORE_ORDER T_NUMBER not null",
                                        "STORES.DELETED_ORDER T_NUMBER default 0",
                                        "STORES.STORE_FLAGS INTEGER",
                                    }));
  EXPECT_EQ(catalog.indices(), (Lines{"NAMED_PROPERTY_GUID_ID ON NAMED_PROPERTY (GUID, PROPERTY_ID)",
                                      "NAMED_PROPERTY_GUID_NAME ON NAMED_PROPERTY (GUID, PROPERTY_NAME_KEY)"}));
  // Three of these carry rules that later tests rely on. UNIQUE on PROTECTION limits COMMON_INFO
  // to one row while the column keeps its default. UNQ_STORES allows a GUID again once the earlier
  // row has another DELETED_ORDER. The check lets a property have either a name or a number.
  EXPECT_EQ(catalog.constraints(),
            sorted({
                "- UNIQUE COMMON_INFO (PROTECTION)",
                "- UNIQUE STORES (STORE_ORDER)",
                "CHK1_NAMED_PROPERTY CHECK NAMED_PROPERTY check ((property_id is null and property_name is not null) "
                "or (property_id is not null and property_name is null))",
                "PK_NAMED_PROPERTY PRIMARY KEY NAMED_PROPERTY (ID)",
                "PK_STORES PRIMARY KEY STORES (NAMESPACE_GUID)",
                "UNQ1_NAMED_PROPERTY UNIQUE NAMED_PROPERTY (PROPERTY_ID, PROPERTY_NAME_KEY, GUID)",
                "UNQ_STORES UNIQUE STORES (STORE_GUID, DELETED_ORDER)",
            }));
  // Position decides the order of triggers on one event, so on an insert NAMED_PROPERTY_BI runs
  // before NAMED_PROPERTY_BIU.
  EXPECT_EQ(catalog.triggers(), (Lines{"NAMED_PROPERTY_BI NAMED_PROPERTY before insert position 0",
                                       "NAMED_PROPERTY_BIU NAMED_PROPERTY before insert or update position 1",
                                       "STORES_BU STORES before update position 0"}));
  // The generator stands one below 32768 (0x8000), where MAPI's range of named property ids
  // begins, so the first id generated is the first of that range.
  EXPECT_EQ(catalog.generators(), (Lines{"GEN_CREATED_STORES = 0", "GEN_NAMED_PROPERTY_ID = 32767"}));
  EXPECT_EQ(catalog.exceptions(), (Lines{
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
                                  }));
  EXPECT_EQ(catalog.roleGrants(), (Lines{"CLIENT granted to QXVJ", "SYNCHRONIZATOR granted to QXVJ"}));
  EXPECT_EQ(catalog.functions(), Lines{});
  EXPECT_EQ(catalog.domains(), (Lines{
                                   "T_BOOLEAN CHAR(1) CHARACTER SET ASCII not null check (value in ('T', 'F'))",
                                   "T_DB_VERSION VARCHAR(32) CHARACTER SET OCTETS",
                                   "T_GUID CHAR(16) CHARACTER SET OCTETS",
                                   "T_NUMBER BIGINT",
                                   "T_PROPERTY_ID INTEGER",
                                   "T_PROPERTY_NAME VARCHAR(256) CHARACTER SET UTF8 COLLATE UNICODE_NO_PAD",
                                   "T_PROPERTY_NAME_KEY VARCHAR(1024) CHARACTER SET OCTETS",
                                   "T_PROPTAG INTEGER",
                                   "T_STRING VARCHAR(255) CHARACTER SET UTF8 COLLATE UNICODE",
                               }));
  EXPECT_EQ(catalog.collations(), Lines{"UNICODE_NO_PAD FOR UTF8 FROM UNICODE"});
  EXPECT_EQ(catalog.procedures(),
            (Lines{
                "CREATE_NEW_STORE(STORE_ID CHAR(16) CHARACTER SET OCTETS, STORE_BASE INTEGER, PROVIDER_ID CHAR(16) "
                "CHARACTER SET OCTETS, NAMESPACE_ID CHAR(16) CHARACTER SET OCTETS, STORE_OWNER VARCHAR(255) CHARACTER "
                "SET UTF8) returns (STORE_ORDER BIGINT)",
                "GET_DATABASE_VERSION() returns (VERSION_OF_TABLES INTEGER, VERSION_OF_PROCEDURES INTEGER)",
                "GET_PRESET_NAMED_PROPS_VERSION() returns (NAMED_PROPS_VERSION INTEGER)",
                "UPDATE_STATISTICS() returns (IS_UPDATED CHAR(1) CHARACTER SET ASCII)",
            }));
}

TEST_F(CommonSchemaTest, DatabaseProperties) {
  int pageSize = 0, buffers = 0, sweepInterval = 0;
  // Starts as true so that the EXPECT_FALSE below proves the value was read from the database. The
  // sizes start at 0 for the same reason.
  bool forcedWrites = true;
  // Null is passed for each value this test has no use for.
  session.database()->Info(nullptr, nullptr, &pageSize, nullptr, &buffers, &sweepInterval, &forcedWrites, nullptr,
                           nullptr);
  EXPECT_EQ(pageSize, 8192);
  EXPECT_EQ(buffers, 900);
  EXPECT_EQ(sweepInterval, 20000);
  EXPECT_FALSE(forcedWrites);
  EXPECT_EQ(session.database()->Dialect(), 3);
  EXPECT_EQ(session.value("select trim(rdb$character_set_name) from rdb$database"), "ASCII");
  EXPECT_EQ(session.value("select trim(mon$owner) from mon$database"), "QXVJ");
  EXPECT_EQ(session.value("select current_role from rdb$database"), "CLIENT");
  // A second attachment to the same file, opened under the other role while the first is still
  // connected.
  EXPECT_EQ(SqlSession(path, "SYNCHRONIZATOR").value("select current_role from rdb$database"), "SYNCHRONIZATOR");
}

TEST_F(CommonSchemaTest, SingleInfoRowWithItsDefaults) {
  // With COMMON_INFO still empty the two procedures differ: the version one raises an exception,
  // the preset one answers 0.
  EXPECT_THAT(failure("execute procedure get_database_version"), HasSubstr("EX_UNEXPECTED"));
  EXPECT_EQ(session.rows("execute procedure get_preset_named_props_version"), (std::vector<Lines>{{"0"}}));

  auto insert = session.prepare("insert into common_info (mapping_signature, profile_name) values (?, ?)");
  insert->Set(1, kGuidA);
  // The bytes C3 A9 are an e acute in UTF-8, and the name must come back with those same bytes.
  insert->Set(2, std::string("Profile \xC3\xA9"));
  insert->Execute();
  // Only the signature and the profile name were given; the other five values come from the column
  // defaults.
  EXPECT_EQ(session.rows("select version_of_tables, version_of_procedures, mapping_signature, "
                         "scheduled_stats_update, preset_named_props_version, profile_name, protection "
                         "from common_info"),
            (std::vector<Lines>{{"7", "6", kGuidA, "50", "0", "Profile \xC3\xA9", "0"}}));
  EXPECT_EQ(session.rows("execute procedure get_database_version"), (std::vector<Lines>{{"7", "6"}}));
  EXPECT_EQ(session.rows("execute procedure get_preset_named_props_version"), (std::vector<Lines>{{"0"}}));

  insert->Set(1, kGuidB);
  // The signature is a new one, but PROTECTION takes its default 0 again and collides with the
  // first row. That is what keeps the table to a single row.
  EXPECT_THAT(failureOf([&] { insert->Execute(); }), HasSubstr("PROTECTION"));
}

TEST_F(CommonSchemaTest, NamedPropertiesByNameOrNumber) {
  session.exec("insert into named_property (guid, property_name) values (x'" + std::string(32, 'A') + "', 'Keywords')");
  session.exec("insert into named_property (guid, property_id) values (x'" + std::string(32, 'A') + "', 34080)");
  // An id given in the statement is kept. The two rows before it had none and took 32768 and 32769
  // from the generator.
  session.exec("insert into named_property (id, guid, property_id) values (44800, x'" + std::string(32, 'B') + "', 1)");
  EXPECT_EQ(session.rows("select id from named_property order by id"),
            (std::vector<Lines>{{"32768"}, {"32769"}, {"44800"}}));

  // The first statement gives neither number nor name, the second gives both; the check constraint
  // refuses each.
  const std::string refused[] = {
      "insert into named_property (guid) values (x'" + std::string(32, 'C') + "')",
      "insert into named_property (guid, property_id, property_name) values (x'" + std::string(32, 'C') + "', 1, 'x')",
  };
  for (const std::string& sql : refused) EXPECT_THAT(failure(sql), HasSubstr("CHK1_NAMED_PROPERTY")) << sql;
}

TEST_F(CommonSchemaTest, NamesThatDifferInTrailingBlanksAreTwoNames) {
  const std::string set = "x'" + std::string(32, 'A') + "'";
  // The same word with no, one and two trailing blanks. Under a collation that pads, the three
  // would compare equal and the second insert would already be refused.
  for (const char* name : {"Keywords", "Keywords ", "Keywords  "})
    session.exec("insert into named_property (guid, property_name) values (" + set + ", '" + name + "')");
  EXPECT_THAT(failure("insert into named_property (guid, property_name) values (" + set + ", 'Keywords ')"),
              HasSubstr("UNQ1_NAMED_PROPERTY"));
  // Exactly one row matches, the second one inserted, so equality counts the trailing blank in
  // queries as well as in the unique constraint.
  EXPECT_EQ(session.rows("select id from named_property where guid = " + set + " and property_name = 'Keywords '"),
            (std::vector<Lines>{{"32769"}}));
  // Letter case counts too: 'keywords' does not find 'Keywords'.
  EXPECT_EQ(session.value("select count(*) from named_property where property_name = 'keywords'"), "0");
}

// Pairs of names (UTF-8) that differ in one code unit, although collations of the text
// hold many of them equal.
struct NamePair {
  // Appears only in failure messages, as many of the names look alike or hold invisible characters
  // when printed.
  const char* what;
  std::string first;
  std::string second;
};
// The names all go in under one GUID, so none may occur twice across the pairs. A hex escape takes
// in whatever hex digits follow it, so a byte followed by a letter from a to f needs its literal
// split in two.
const NamePair kNamePairs[] = {
    {"precomposed and decomposed e acute", "caf\xC3\xA9", "cafe\xCC\x81"},
    {"a zero-width space", "y", "y\xE2\x80\x8B"},
    {"U+0001", "z", "z\x01"},
    {"a soft hyphen", "w", "w\xC2\xAD"},
    {"A ring and the Angstrom sign", "\xC3\x85", "\xE2\x84\xAB"},
    {"letter case", "Keywords", "keywords"},
    {"a trailing blank", "Blank", "Blank "},
    {"a zero-width joiner", "an", "a\xE2\x80\x8Dn"},
    {"a combining mark", "a", "a\xCC\x88"},
    {"a control character", "c", "c\xC2\x85"},
};

TEST_F(CommonSchemaTest, NamesThatDifferInOneCodeUnitAreTwoNamesKeyedByTheirBytes) {
  auto insert = session.prepare("insert into named_property (guid, property_name) values (?, ?)");
  auto find = session.prepare(
      "select id, property_name_key from named_property where guid = ? and property_name_key = ? and property_id is "
      "null");
  // Finds a name through its key alone and returns its id. It expects a single row whose key holds
  // exactly the bytes of the name.
  const auto idOf = [&](const std::string& name) {
    find->Set(1, kGuidA);
    find->Set(2, name);
    find->Execute();
    std::vector<Lines> rows;
    while (find->Fetch()) rows.push_back(SqlSession::currentRow(find));
    EXPECT_EQ(rows.size(), 1u) << name;
    // The size check above does not stop the test, so an empty result has to be ruled out before
    // rows[0] is touched. The empty string is returned in that case.
    EXPECT_TRUE(rows.empty() || rows[0][1] == name) << name;
    return rows.empty() ? std::string() : rows[0][0];
  };
  for (const NamePair& pair : kNamePairs) {
    for (const std::string& name : {pair.first, pair.second}) {
      insert->Set(1, kGuidA);
      insert->Set(2, name);
      EXPECT_EQ(failureOf([&] { insert->Execute(); }), "no failure") << pair.what;
    }
    // Different ids show that the two names became two rows, and that each key leads to its own.
    EXPECT_NE(idOf(pair.first), idOf(pair.second)) << pair.what;
    // The second name goes in once more and must be refused, which shows that telling near-equal
    // names apart has not weakened the check for true duplicates.
    insert->Set(1, kGuidA);
    insert->Set(2, pair.second);
    EXPECT_THAT(failureOf([&] { insert->Execute(); }), HasSubstr("UNQ1_NAMED_PROPERTY")) << pair.what;
  }
  // Goes over the whole table for keys that differ from the bytes of their name. With "is distinct
  // from" a null key beside a name counts as a difference; with <> it would go unnoticed.
  EXPECT_EQ(session.value("select count(*) from named_property where property_name_key is distinct from "
                          "cast(property_name as varchar(1024) character set octets)"),
            "0");
  // The key follows the name when a row's name is changed.
  session.exec("update named_property set property_name = 'renamed' where property_name_key = x'79'");
  EXPECT_EQ(session.value("select count(*) from named_property where property_name_key = x'72656E616D6564'"), "1");
}

TEST_F(CommonSchemaTest, DeletedStoreMakesRoomForItsGuid) {
  auto create = session.prepare("execute procedure create_new_store(?, ?, ?, ?, ?)");
  // Returns the row that the procedure gives back, which holds just the new store's order number.
  auto createStore = [&](const std::string& store, std::int32_t base, const std::string& ns) {
    create->Set(1, store);
    create->Set(2, base);
    create->Set(3, kGuidC);
    create->Set(4, ns);
    create->Set(5, std::string("owner@example.org"));
    create->Execute();
    return SqlSession::currentRow(create);
  };
  EXPECT_EQ(createStore(kGuidA, 1, kGuidB), Lines{"1"});
  // The first store with this GUID is still live, so both rows would have DELETED_ORDER 0 and
  // UNQ_STORES refuses the second. The namespace differs, so the primary key is not what stops it.
  EXPECT_THAT(failureOf([&] { createStore(kGuidA, 2, kGuidC); }), HasSubstr("UNQ_STORES"));

  session.exec("update stores set to_delete = 'T' where namespace_guid = x'" + std::string(32, 'B') + "'");
  // Marking the first store as deleted moved its DELETED_ORDER from 0 to 1, which frees the pair
  // of GUID and 0 for this one. The order is 3 and not 2 because the refused attempt used up a
  // number.
  EXPECT_EQ(createStore(kGuidA, 3, kGuidC), Lines{"3"});
  EXPECT_EQ(session.rows("select store_base, to_delete, store_order, deleted_order, store_owner, store_flags "
                         "from stores order by store_order"),
            (std::vector<Lines>{{"1", "T", "1", "1", "owner@example.org", "<null>"},
                                {"3", "F", "3", "0", "owner@example.org", "<null>"}}));
  // Only the change from 'F' to 'T' moves the order.
  session.exec("update stores set to_delete = 'T', deleted_order = 7 where store_order = 1");
  EXPECT_EQ(session.value("select deleted_order from stores where store_order = 1"), "7");
  // The T_BOOLEAN domain admits only 'T' and 'F', and the error names the column concerned.
  EXPECT_THAT(failure("update stores set to_delete = 'X'"), HasSubstr("TO_DELETE"));
}

TEST_F(CommonSchemaTest, StatisticsFollowTheNamedPropertyCount) {
  // The procedure's threshold is kept in this row, where it starts at the default of 50.
  session.exec("insert into common_info (mapping_signature) values (x'" + std::string(32, '0') + "')");
  // An index whose statistics are zero or null reads as 'unmeasured', since a null condition takes
  // the second branch of iif.
  const std::string selectivity =
      "select iif(rdb$statistics > 0, 'measured', 'unmeasured') from rdb$indices "
      "where rdb$index_name = 'NAMED_PROPERTY_GUID_ID'";
  struct Step {
    // Rows added in this step, not the total; the counts build up from step to step.
    int added;
    std::string updated;
    // The threshold after the step. An update happens once the count has reached the old
    // threshold, which then doubles until it is no longer below the count: 50 stays at 50, 51
    // gives 100, 200 gives 200, and 450 takes 200 through 400 to 800.
    std::string threshold;
    std::string statistics;
  };
  // Counts 49, 50, 51, 200 and 450 after each step.
  const Step steps[] = {{49, "F", "50", "unmeasured"},
                        {1, "T", "50", "measured"},
                        {1, "T", "100", "measured"},
                        {149, "T", "200", "measured"},
                        {250, "T", "800", "measured"}};
  for (const Step& step : steps) {
    insertNamedProperties(step.added);
    // The commits here and after the procedure keep insert, update and check in separate
    // transactions, so the statistics are read only after the work that changes them has been
    // committed.
    session.commit();
    EXPECT_EQ(session.rows("execute procedure update_statistics"), (std::vector<Lines>{{step.updated}}));
    session.commit();
    EXPECT_EQ(session.value("select scheduled_stats_update from common_info"), step.threshold);
    EXPECT_EQ(session.value(selectivity), step.statistics);
  }
}

}  // namespace
