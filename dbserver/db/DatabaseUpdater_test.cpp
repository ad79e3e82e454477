// Upgrades of older cache databases: the chain of scripts between two versions, the
// runs from the oldest databases this build upgrades to the images' schema, script
// pieces, version mismatches, the preset named properties and the store repairs.

#include "dbserver/db/DatabaseUpdater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include <algorithm>
#include <functional>
#include <regex>
#include <utility>
#include "common/HResultException.h"
#include "comsupport/GlobalObjectId.h"
#include "config/Version/VersionComparator.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/db/testing/SchemaCatalog.h"
#include "platform/hresults.h"
#include "platform/resources/Resources.h"

namespace {

using namespace vesk::testing;
using Lines = std::vector<std::string>;
using Entry = DatabaseUpdater::ScriptEntry;

// Stands in for the name cache: it writes nothing to the transaction, records the arguments it is
// called with and returns whatever the test put into moves and tags. With both left empty, the
// updater sees no renumbered name and no mapped identifier.
class RecordingNames : public DbUpdaterNames {
 public:
  std::vector<DbIdentifierMove> insertPresetNamedProps(DbTransaction&, int version) override {
    inserted.push_back(version);
    return moves;
  }
  // The property set is ignored, so a test can check which numeric names were asked for but not
  // under which set.
  std::vector<ULONG> getIdsFromNumericName(const Guid& set, LONG id) override {
    asked.push_back(id);
    return tags;
  }
  std::vector<int> inserted;
  std::vector<LONG> asked;
  std::vector<ULONG> tags;
  std::vector<DbIdentifierMove> moves;
};

// Every object of a database's schema, one per line.
Lines catalogueOf(const std::string& path) {
  SqlSession session(path, "");
  SchemaCatalog catalog(session);
  Lines lines;
  for (const Lines& part :
       {catalog.relations(), catalog.tableColumns(), catalog.viewColumns(), catalog.indices(), catalog.constraints(),
        catalog.triggers(), catalog.generators(), catalog.exceptions(), catalog.roleGrants(), catalog.functions(),
        catalog.domains(), catalog.collations(), catalog.procedures()}) {
    lines.insert(lines.end(), part.begin(), part.end());
  }
  return lines;
}

std::string databaseFromResource(const wchar_t* resource, const char* name) {
  useEngineRoot();
  const std::string path = testDatabasePath(name);
  DbUtilities::loadDatabaseFromResource(resource, utf::utf8ToWide(path), true);
  return path;
}

// Test scripts for versions no carried script starts from.
const char16_t* const kScriptNames[] = {u"UPGRADE-STORE-91-1-91-2", u"UPGRADE-STORE-91-2-14-30",
                                        u"UPGRADE-STORE-92-1-92-2", u"UPGRADE-STORE-92-2-14-30",
                                        u"UPGRADE-STORE-93-3-14-30"};
// A piece ends at a caret and text after the last caret is not run. The second and fifth scripts
// have no caret, so they execute nothing and only move the version on. The fourth names a table
// that does not exist, so that it fails.
const std::string kScripts[] = {
    // The commit piece makes the new table usable by the statement after it; the
    // capitalised form is not a commit piece.
    "create table UPGRADE_PROBE (A integer)^\n  commit \t^insert into UPGRADE_PROBE values (1)^ trailing text",
    "-- comment only",
    "create table UPGRADE_KEPT (A integer)^",
    "insert into NO_SUCH_TABLE values (1)^",
    "-- the store repairs follow",
};

void addTestScripts() {
  // The fixture's constructor calls this for every test, but the static initialiser registers the
  // scripts just once per process.
  static const bool added = [] {
    for (std::size_t i = 0; i < std::size(kScripts); ++i)
      vesk::resources::add(RT_RCDATA, kScriptNames[i], kScripts[i].data(), kScripts[i].size());
    return true;
  }();
  (void)added;
}

// Gives each test its own pools, recording name cache and updater. Tests prepare a database file
// through a plain session, register it with the pools and then run the updater on a pooled
// connection.
class DatabaseUpdaterTest : public ::testing::Test {
 protected:
  DatabaseUpdaterTest()
      : logger(boost::make_shared<DbRecordingLogger>()),
        pools(boost::make_shared<DbConnectionPoolsWrapper>(logger)),
        names(boost::make_shared<RecordingNames>()),
        updater(names) {
    addTestScripts();
  }

  // A database of the kind, its version row at the given versions (the defaults when
  // negative), in the profile's pools.
  void addDatabase(bool store, const std::string& path, int tables = -1, int procedures = -1) {
    {
      // The inner scope commits and closes this session before the file is handed to the pools. A
      // procedures argument has an effect only when tables is not negative.
      SqlSession session(path, "");
      session.exec(infoInsert(store, 0));
      if (tables >= 0) {
        session.exec("update " + infoTable(store) + " set version_of_tables = '" + std::to_string(tables) +
                     "', version_of_procedures = '" + std::to_string(procedures) + "'");
      }
      session.commit();
    }
    // The common database is registered under a default Guid and the store under storeGuid.
    // connection() looks them up by the same keys.
    pools->addPool(store ? storeGuid : Guid(), utf::utf8ToWide(path));
  }
  boost::shared_ptr<DbConnection> connection(bool store) {
    return pools->getDbConnection(store ? storeGuid : Guid(), true, true);
  }
  std::string versionOf(bool store) {
    int tables = 0;
    int procedures = 0;
    // The fixture's flag means store while this function's flag means common, hence the negation.
    readDatabaseVersion(connection(store), !store, tables, procedures);
    return std::to_string(tables) + "-" + std::to_string(procedures);
  }
  // Returns S_OK when the work finishes without throwing. The text is filled only for an
  // HResultException and otherwise keeps its old value, while any other standard exception still
  // yields its translated code.
  HRESULT failureOf(const std::function<void()>& work, std::wstring* text = nullptr) {
    try {
      work();
    } catch (const std::exception& e) {
      if (const auto* failure = dynamic_cast<const HResultException*>(&e); failure && text) *text = failure->message();
      return DbUtilities::exceptionToHResult(e);
    }
    return S_OK;
  }
  int checkStore(int& tables, int& procedures) {
    return updater.checkDatabaseVersion(connection(true), false, tables, procedures);
  }

  // Members are initialised in declaration order: the pools take the logger and the updater takes
  // the names. Moving a member above the one it depends on would pass it an unset pointer, and the
  // updater refuses a null name cache.
  boost::shared_ptr<DbRecordingLogger> logger;
  boost::shared_ptr<DbConnectionPoolsWrapper> pools;
  boost::shared_ptr<RecordingNames> names;
  DatabaseUpdater updater;
  Guid storeGuid = Guid::create();
};

Entry entry(int fromTables, int fromProcedures, int toTables, int toProcedures) {
  // The level and predecessor keep their default values, as they do not belong to a script's
  // identity and chainText leaves them out.
  return Entry{L"e", fromTables, fromProcedures, toTables, toProcedures};
}

Lines chainText(const std::vector<Entry>& chain) {
  Lines lines;
  for (const Entry& e : chain)
    lines.push_back(std::to_string(e.fromTables) + "-" + std::to_string(e.fromProcedures) + ">" +
                    std::to_string(e.toTables) + "-" + std::to_string(e.toProcedures));
  return lines;
}

TEST(DatabaseUpdaterChain, FollowsMatchingVersionPairs) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    Lines chain;
  };
  // Each case looks for a way from 1-1 to 2-2. Several entries share a sum with the right pair,
  // for example 2-0 with 1-1, or 1-2 with 2-1, so a search that compared only tables plus
  // procedures would accept a wrong script. The cycle case also shows that the search ends when
  // scripts lead back to the start.
  const Case cases[] = {
      {"none", {}, {}},
      {"one step", {entry(1, 1, 2, 2)}, {"1-1>2-2"}},
      {"steps given out of order", {entry(1, 2, 2, 2), entry(1, 1, 1, 2)}, {"1-1>1-2", "1-2>2-2"}},
      // Another pair of the same sum is neither a start nor a step nor the goal.
      {"same sum start", {entry(2, 0, 2, 2), entry(1, 1, 2, 2)}, {"1-1>2-2"}},
      {"same sum step", {entry(1, 1, 2, 1), entry(1, 2, 2, 2), entry(2, 1, 2, 2)}, {"1-1>2-1", "2-1>2-2"}},
      {"same sum goal only", {entry(1, 1, 3, 1)}, {}},
      {"no start", {entry(1, 2, 2, 2)}, {}},
      {"dead end", {entry(1, 1, 1, 2), entry(1, 3, 2, 2)}, {}},
      {"shortest first", {entry(1, 1, 1, 2), entry(1, 2, 2, 2), entry(1, 1, 2, 2)}, {"1-1>2-2"}},
      {"cycle", {entry(1, 1, 1, 2), entry(1, 2, 1, 1)}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(chainText(DatabaseUpdater::findUpgradeChain(c.entries, 1, 1, 2, 2)), c.chain) << c.what;
}

TEST(DatabaseUpdaterChain, CarriedScriptsJoinTheOldestVersionsToTheRequiredOnes) {
  // Pins the exact route, so a carried script that is added, renamed or dropped along the way
  // changes this list. The last pair must agree with the required versions, 7-6 here and 14-30 for
  // stores.
  EXPECT_EQ(chainText(DatabaseUpdater::findUpgradeChain(DatabaseUpdater::collectUpgradeScripts(true), 4, 4, 7, 6)),
            (Lines{"4-4>5-4", "5-4>5-5", "5-5>5-6", "5-6>6-6", "6-6>7-6"}));
  EXPECT_EQ(chainText(DatabaseUpdater::findUpgradeChain(DatabaseUpdater::collectUpgradeScripts(false), 11, 19, 14, 30)),
            (Lines{"11-19>12-22", "12-22>12-23", "12-23>13-23", "13-23>13-24", "13-24>13-25", "13-25>13-26",
                   "13-26>14-26", "14-26>14-27", "14-27>14-28", "14-28>14-29", "14-29>14-30"}));
  EXPECT_EQ(chainText(DatabaseUpdater::findUpgradeChain(DatabaseUpdater::collectUpgradeScripts(false), 14, 28, 14, 30)),
            (Lines{"14-28>14-29", "14-29>14-30"}));
}

TEST(DatabaseUpdaterChain, NullNameCacheIsRefused) {
  try {
    DatabaseUpdater updater({});
    FAIL();
  } catch (const HResultException& e) {
    EXPECT_EQ(e.getHResult(), E_INVALIDARG);
  }
}

TEST_F(DatabaseUpdaterTest, CommonDatabaseAtFourFourReachesTheImageSchema) {
  const std::string path = databaseFromResource(L"DBSERVERCOMMONBASELINE", "base.fdb");
  const Lines image = catalogueOf(databaseFromImage(SchemaImage::Common, "image.fdb"));
  // Guards the comparison at the end: if the baseline already matched the image, equal catalogues
  // afterwards would prove nothing about the scripts.
  ASSERT_NE(catalogueOf(path), image);
  {
    SqlSession session(path, "");
    session.exec(infoInsert(false, 0));
    // Two rows whose property set the upgrade replaces. Their identifiers, 44823 and 32800, must
    // survive, because the check below expects the same two identifiers under one new set.
    session.exec(
        "insert into NAMED_PROPERTY (ID, GUID, PROPERTY_ID) values (44823, x'00000000000000000000000000000001', 1)");
    session.exec(
        "insert into NAMED_PROPERTY (ID, GUID, PROPERTY_ID) "
        "values (32800, x'0820060000000000C000000000000046', 34112)");
    session.commit();
  }
  pools->addPool(Guid(), utf::utf8ToWide(path));
  int tables = 0;
  int procedures = 0;
  // The first call returns 1 and reports 4-4, the versions found before the upgrade. The second
  // returns 0 and reports 7-6, which shows that the new versions were stored and that no script
  // runs twice.
  EXPECT_EQ(updater.checkDatabaseVersion(connection(false), true, tables, procedures), 1);
  EXPECT_EQ(tables, 4);
  EXPECT_EQ(procedures, 4);
  EXPECT_EQ(versionOf(false), "7-6");
  EXPECT_EQ(updater.checkDatabaseVersion(connection(false), true, tables, procedures), 0);
  EXPECT_EQ(tables, 7);
  EXPECT_EQ(procedures, 6);
  pools->clear();

  {
    SqlSession session(path, "");
    EXPECT_EQ(session.rows("select ID, GUID from NAMED_PROPERTY order by ID"),
              (std::vector<Lines>{
                  {"32800", std::string("\xF6\x34\x79\x4A\x3D\x8E\x5D\x4C\xB4\xCA\x71\xA3\x43\xDC\x85\x37", 16)},
                  {"44823", std::string("\xF6\x34\x79\x4A\x3D\x8E\x5D\x4C\xB4\xCA\x71\xA3\x43\xDC\x85\x37", 16)}}));
    // The upgrade also removes the source text of procedures and triggers. The system flag
    // condition leaves out the triggers that the engine defines itself.
    EXPECT_EQ(session.value("select count(*) from rdb$procedures where rdb$procedure_source is not null"), "0");
    EXPECT_EQ(
        session.value("select count(*) from rdb$triggers where rdb$system_flag = 0 and rdb$trigger_source is not null"),
        "0");
  }
  EXPECT_EQ(catalogueOf(path), image);
}

// Brings a common database at 4-4 to the given versions with the carried scripts, as
// the builds of those versions left it.
void upgradeCommonTo(const std::string& path, int tables, int procedures) {
  SqlSession session(path, "");
  // Must match the whole piece, with only white space around a lower-case commit. Any other piece
  // goes to the engine as a statement.
  static const std::regex commitPiece(R"(^\s*commit\s*$)");
  for (const Entry& script :
       DatabaseUpdater::findUpgradeChain(DatabaseUpdater::collectUpgradeScripts(true), 4, 4, tables, procedures)) {
    DWORD size = 0;
    const auto* data = static_cast<const char*>(DbUtilities::getResourceData(script.name, size, true));
    const std::string text(data, size);
    // Each turn takes the text between two carets. The loop ends when no further caret is found,
    // so a tail after the last one is dropped, as the updater does with the test scripts.
    for (std::size_t start = 0, end = 0; (end = text.find('^', start)) != std::string::npos; start = end + 1) {
      const std::string piece = text.substr(start, end - start);
      if (std::regex_match(piece, commitPiece)) {
        session.commit();
      } else {
        session.exec(piece);
      }
    }
    // The version is written in the same transaction as the script's last statements, so the
    // commit below stores both together.
    session.exec("update common_info set version_of_tables = '" + std::to_string(script.toTables) +
                 "', version_of_procedures = '" + std::to_string(script.toProcedures) + "'");
    session.commit();
  }
}

TEST_F(DatabaseUpdaterTest, EveryOlderCommonDatabaseKeepsItsNamesAndTellsNamesApartByEveryCodeUnit) {
  const Lines image = catalogueOf(databaseFromImage(SchemaImage::Common, "image.fdb"));
  // The brackets make trailing spaces visible in the compared rows. A row that has only a numeric
  // name shows null there, since joining text with null gives null.
  const std::string names = "select id, guid, '[' || property_name || ']', property_id from named_property order by id";
  const std::string set = "x'" + std::string(32, 'A') + "'";
  // These are the starting pairs of the carried common scripts, so the upgrade is entered at each
  // step of the chain. For 4-4 the helper has no script to run and the baseline is used as loaded.
  for (const auto& [tables, procedures] : {std::pair{4, 4}, {5, 4}, {5, 5}, {5, 6}, {6, 6}}) {
    const std::string version = std::to_string(tables) + "-" + std::to_string(procedures);
    const std::string path = databaseFromResource(L"DBSERVERCOMMONBASELINE", ("base-" + version + ".fdb").c_str());
    upgradeCommonTo(path, tables, procedures);
    std::vector<Lines> before;
    {
      SqlSession session(path, "");
      session.exec(infoInsert(false, 0));
      // No identifier is given, so the generator hands them out: 32768 for Keywords, 32769 for the
      // name with a trailing space, 32770 for the accented one and 32771 for the numeric name that
      // follows.
      for (const char* name : {"Keywords", "Trailing ", "caf\xC3\xA9"})
        session.exec("insert into named_property (guid, property_name) values (" + set + ", '" + name + "')");
      session.exec("insert into named_property (guid, property_id) values (" + set + ", 34080)");
      session.commit();
      before = session.rows(names);
    }
    pools->addPool(Guid(), utf::utf8ToWide(path));
    int foundTables = 0;
    int foundProcedures = 0;
    EXPECT_EQ(updater.checkDatabaseVersion(connection(false), true, foundTables, foundProcedures), 1) << version;
    EXPECT_EQ(std::to_string(foundTables) + "-" + std::to_string(foundProcedures), version);
    EXPECT_EQ(versionOf(false), "7-6") << version;
    // The pool is removed as well as cleared, because the next round registers another file under
    // the same default Guid.
    pools->clear();
    pools->removePool(Guid());

    // The generator keeps the identifiers handed out; the rest is the image's schema.
    Lines upgraded = catalogueOf(path);
    // The image's generator stands at 32767 and four rows were added, which gives 32771. Setting
    // this one line back lets the rest of the catalogue be compared whole.
    const auto generator = std::find(upgraded.begin(), upgraded.end(), "GEN_NAMED_PROPERTY_ID = 32771");
    ASSERT_NE(generator, upgraded.end()) << version;
    *generator = "GEN_NAMED_PROPERTY_ID = 32767";
    EXPECT_EQ(upgraded, image) << version;
    SqlSession session(path, "");
    EXPECT_EQ(session.rows(names), before) << version;
    // These differ from the kept names only in trailing spaces, and each insert must succeed as a
    // separate name. They take the identifiers 32772 to 32774.
    for (const char* name : {"Keywords ", "Trailing", "Trailing  "})
      session.exec("insert into named_property (guid, property_name) values (" + set + ", '" + name + "')");
    EXPECT_EQ(session.value("select count(*) from named_property where property_name starting with 'Keywords'"), "2")
        << version;
    // A comparison that ignored trailing spaces would also find the older row 32769 and return
    // that as the smallest identifier. Getting 32773 shows that only the exact name matches.
    EXPECT_EQ(session.value("select min(id) from named_property where property_name = 'Trailing'"), "32773") << version;
    // The rows kept are keyed by their bytes, and names that the text's collation holds
    // equal to them are names of their own.
    EXPECT_EQ(session.value("select count(*) from named_property where property_name_key is distinct from "
                            "cast(property_name as varchar(1024) character set octets)"),
              "0")
        << version;
    // The accented name is now spelled with a combining mark, the second name ends in a zero-width
    // space and the third differs in case.
    for (const char* name : {"cafe\xCC\x81", "Keywords\xE2\x80\x8B", "keywords"})
      session.exec("insert into named_property (guid, property_name) values (" + set + ", '" + name + "')");
    // The key holds the bytes of the single-character spelling, so it must find the row kept from
    // before the upgrade, 32770, and not the one just added with a combining mark.
    EXPECT_EQ(session.value("select id from named_property where guid = " + set +
                            " and property_name_key = x'636166C3A9' and property_id is null"),
              "32770")
        << version;
    // Four rows from before the upgrade, three that differ in spaces and three that differ in code
    // units make ten, so no insert was lost or merged.
    EXPECT_EQ(session.value("select count(*) from named_property"), "10") << version;
  }
}

TEST_F(DatabaseUpdaterTest, OldCommonDatabasesNeedMigration) {
  // Tables version 3 is below the oldest upgradable one. The procedures version is already the
  // required 6, so it is the tables version alone that leads to the refusal.
  addDatabase(false, databaseFromImage(SchemaImage::Common, "base.fdb"), 3, 6);
  int tables = 0;
  int procedures = 0;
  std::wstring text;
  EXPECT_EQ(failureOf([&] { updater.checkDatabaseVersion(connection(false), true, tables, procedures); }, &text),
            VESK_E_REQUIRED_MIGRATION);
  EXPECT_THAT(text, ::testing::EndsWith(L": Common database file from older VESK version found"));
}

TEST_F(DatabaseUpdaterTest, StoreDatabaseAtElevenNineteenReachesTheImageSchema) {
  const std::string path = databaseFromResource(L"DBSERVERSTOREBASELINE", "store.fdb");
  const Lines image = catalogueOf(databaseFromImage(SchemaImage::Store, "image.fdb"));
  ASSERT_NE(catalogueOf(path), image);
  // No versions are passed, so the row keeps the baseline's own defaults, which the check below
  // finds to be 11-19.
  addDatabase(true, path);
  int tables = 0;
  int procedures = 0;
  EXPECT_EQ(checkStore(tables, procedures), 1);
  EXPECT_EQ(tables, 11);
  EXPECT_EQ(procedures, 19);
  EXPECT_EQ(versionOf(true), "14-30");
  EXPECT_EQ(checkStore(tables, procedures), 0);
  pools->clear();
  {
    SqlSession session(path, "");
    EXPECT_EQ(session.value("select count(*) from rdb$procedures where rdb$procedure_source is not null"), "0");
    EXPECT_EQ(
        session.value("select count(*) from rdb$triggers where rdb$system_flag = 0 and rdb$trigger_source is not null"),
        "0");
  }
  EXPECT_EQ(catalogueOf(path), image);
}

TEST_F(DatabaseUpdaterTest, StoreDatabaseAtFourteenTwentyEightRunsTheLastTwoScripts) {
  const std::string path = databaseFromImage(SchemaImage::Store, "store.fdb");
  // The schema is already the final one and only the version row is set back. The last two scripts
  // must therefore run over objects that exist in their final form and leave the catalogue
  // unchanged.
  addDatabase(true, path, 14, 28);
  int tables = 0;
  int procedures = 0;
  EXPECT_EQ(checkStore(tables, procedures), 1);
  EXPECT_EQ(versionOf(true), "14-30");
  pools->clear();
  EXPECT_EQ(catalogueOf(path), catalogueOf(databaseFromImage(SchemaImage::Store, "image.fdb")));
}

TEST_F(DatabaseUpdaterTest, CommitPiecesAndCommentOnlyScripts) {
  const std::string path = databaseFromImage(SchemaImage::Store, "store.fdb");
  // From 91-1 the chain runs the script with the commit piece and then the one holding only a
  // comment, which still has to bring the version to 14-30.
  addDatabase(true, path, 91, 1);
  int tables = 0;
  int procedures = 0;
  EXPECT_EQ(checkStore(tables, procedures), 1);
  EXPECT_EQ(versionOf(true), "14-30");
  pools->clear();
  SqlSession session(path, "");
  // One row proves that the table was committed before the insert was run and that the insert
  // itself was committed.
  EXPECT_EQ(session.value("select count(*) from UPGRADE_PROBE"), "1");
}

TEST_F(DatabaseUpdaterTest, VersionWithoutScriptsFailsNamingTheVersions) {
  addDatabase(true, databaseFromImage(SchemaImage::Store, "store.fdb"), 94, 1);
  int tables = 0;
  int procedures = 0;
  std::wstring text;
  EXPECT_EQ(failureOf([&] { checkStore(tables, procedures); }, &text), VESK_E_DB_VERSION);
  // With no script starting at 94-1 nothing runs, so the version achieved equals the original one,
  // and the stored row must stay as it was.
  EXPECT_THAT(text, ::testing::EndsWith(
                        L": Database version mismatch: originally 94.1, achieved upgrade to 94.1, required 14.30"));
  EXPECT_EQ(versionOf(true), "94-1");
}

TEST_F(DatabaseUpdaterTest, FailingScriptKeepsTheScriptsBeforeIt) {
  const std::string path = databaseFromImage(SchemaImage::Store, "store.fdb");
  addDatabase(true, path, 92, 1);
  int tables = 0;
  int procedures = 0;
  EXPECT_NE(failureOf([&] { checkStore(tables, procedures); }), S_OK);
  // The first script was committed together with its version 92-2 before the second one failed.
  // Both the version and the table created by the first script therefore remain, and a later
  // attempt would start from 92-2.
  EXPECT_EQ(versionOf(true), "92-2");
  pools->clear();
  SqlSession session(path, "");
  EXPECT_EQ(session.value("select count(*) from rdb$relations where rdb$relation_name = 'UPGRADE_KEPT'"), "1");
}

const std::string kClassId("\x04\x00\x00\x00\x82\x00\xE0\x00\x74\xC5\xB7\x10\x1A\x82\xE0\x08", 16);

// A calendar global object id around data, with an instance date and a creation time.
std::string globalObjectId(const std::string& data) {
  std::string size;
  for (int i = 0; i < 4; ++i) size += static_cast<char>((data.size() >> (8 * i)) & 0xFF);
  return kClassId + std::string("\x07\xE8\x05\x11", 4) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) +
         std::string(8, '\0') + size + data;
}

class StoreRepairTest : public DatabaseUpdaterTest {
 protected:
  // A store database written by a build of procedures version 3, with calendar ids
  // in both forms and values under the generated identifier 0x8001.
  StoreRepairTest() : path(databaseFromImage(SchemaImage::Store, "store.fdb")) {
    {
      SqlSession session(path, "");
      auto insert = session.prepare(
          "insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS, BINARY) values (?, ?, 0, 258, 0, "
          "?)");
      // The first two ids contain the vCal-Uid marker, but only the first has anything after it.
      // The third carries unmarked text under the same property as the first.
      const std::pair<std::int64_t, std::int32_t> rows[] = {{1, -20703}, {2, -20702}, {3, -20703}};
      const std::string ids[] = {vCalId, plainId, globalObjectId("plain uid")};
      for (int i = 0; i < 3; ++i) {
        insert->Set(1, rows[i].first);
        insert->Set(2, rows[i].second);
        insert->Set(3, ids[i].data(), static_cast<std::int32_t>(ids[i].size()));
        insert->Execute();
      }
      // PROP_ID is a signed 16-bit value, so identifier 0x8001, which is 32769, is stored as 32769
      // - 65536 = -32767.
      session.exec(
          "insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS, NUMBER) "
          "values (4, -32767, 0, 3, 0, 7)");
      session.commit();
    }
    // Version 93-3 has a test script without statements, so the schema stays that of the image and
    // changes in the rows come from the repairs.
    addDatabase(true, path, 93, 3);
  }

  std::vector<Lines> rows(const std::string& sql) {
    // Pooled connections are cleared before the file is read through a separate session, so
    // callers must ask for a new connection afterwards.
    pools->clear();
    SqlSession session(path, "");
    return session.rows(sql);
  }

  // The explicit length of 22 is 8 for the marker, 4 for the bytes after it, 9 for the text and 1
  // for the closing zero. It must be changed together with the literal.
  const std::string vCalId = globalObjectId(std::string("vCal-Uid\x01\x00\x00\x00Mixed-Uid\0", 22));
  const std::string plainId = globalObjectId("vCal-Uid");
  std::string path;
};

TEST_F(StoreRepairTest, CalendarIdsAndPresetRowsOfOldBuildsAreRepaired) {
  // The upper half of the tag, 0x8001, is the identifier that row 4 is stored under and the lower
  // half, 3, is that row's type. The row is expected to move to 0xAF34, which is 44852 - 65536 =
  // -20684.
  names->tags = {0x80010003};
  updater.updateStoreDatabase(connection(true));
  std::string canonical;
  // The expected bytes come from the normalising function itself, so this test checks which rows
  // are rewritten and not how the canonical form is built.
  ASSERT_TRUE(GlobalObjectId::normalizeTextUid(vCalId, canonical));
  EXPECT_EQ(names->asked, (std::vector<LONG>{0x8540}));
  EXPECT_EQ(rows("select OBJECT_VERSION, PROP_ID, coalesce(BINARY, NUMBER) from PROPERTY order by OBJECT_VERSION"),
            (std::vector<Lines>{{"1", "-20703", canonical},
                                {"2", "-20702", plainId},
                                {"3", "-20703", globalObjectId("plain uid")},
                                {"4", "-20684", "7"}}));
}

TEST_F(StoreRepairTest, PresetRowsStayWhenTheNameIsNotMapped) {
  // The recorded tags are empty here, so there is no old identifier to move from and the value
  // stays under -32767.
  updater.updateStoreDatabase(connection(true));
  EXPECT_EQ(rows("select PROP_ID from PROPERTY where OBJECT_VERSION = 4"), (std::vector<Lines>{{"-32767"}}));
}

TEST_F(DatabaseUpdaterTest, ConversionBoundaryIsResetForVersionsRatedOutsideZeroToThree) {
  struct Case {
    const char* stored;  // null: no text
    bool reset;
  };
  // Must outlive the cases, since one of them points into this string.
  const std::string own = getOwnVersion();
  // A reset clears the boundary and stores this build's version. A missing version and one rated
  // too far away are reset, while a text that cannot be parsed leaves both columns as they are.
  const Case cases[] = {{nullptr, true}, {"Orb 1.0.0 (1.0.0.1)", true}, {own.c_str(), false}, {"unparsable", false}};
  for (const Case& c : cases) {
    const std::string path =
        databaseFromImage(SchemaImage::Store, ("store" + std::to_string(&c - cases) + ".fdb").c_str());
    {
      SqlSession session(path, "");
      session.exec(infoInsert(true, 0));
      auto update = session.prepare("update INFO set FAILED_CONV_BOUNDARY = 5, FAILED_CONV_ORB_VERSION = ?");
      if (c.stored) {
        update->Set(1, std::string(c.stored));
      } else {
        update->SetNull(1);
      }
      update->Execute();
      session.commit();
    }
    // The pool is added directly because addDatabase would insert a second version row.
    pools->addPool(storeGuid, utf::utf8ToWide(path));
    updater.updateStoreDatabase(connection(true));
    pools->clear();
    pools->removePool(storeGuid);
    SqlSession session(path, "");
    // The null case is marked as reset, so the conditional never builds a string from a null
    // pointer.
    EXPECT_EQ(session.rows("select FAILED_CONV_BOUNDARY, FAILED_CONV_ORB_VERSION from INFO"),
              (std::vector<Lines>{{c.reset ? "<null>" : "5", c.reset ? own : std::string(c.stored)}}))
        << (c.stored ? c.stored : "null");
  }
}

TEST_F(DatabaseUpdaterTest, PresetNamedPropertiesOfOldCommonDatabasesReachTheLastList) {
  for (int version : {0, 2, 5}) {
    const std::string path = databaseFromImage(SchemaImage::Common, "base.fdb");
    {
      SqlSession session(path, "");
      session.exec(infoInsert(false, 0));
      session.exec("update COMMON_INFO set PRESET_NAMED_PROPS_VERSION = " + std::to_string(version));
      session.commit();
    }
    names->inserted.clear();
    pools->addPool(Guid(), utf::utf8ToWide(path));
    updater.updateCommonDatabase(connection(false));
    // The second run must add nothing: the first stored list version 8, the current one, so the
    // recorder holds a single call with the version found at the start.
    updater.updateCommonDatabase(connection(false));
    EXPECT_EQ(names->inserted, (std::vector<int>{version}));
    pools->clear();
    pools->removePool(Guid());
    SqlSession session(path, "");
    EXPECT_EQ(session.value("select PRESET_NAMED_PROPS_VERSION from COMMON_INFO"), "8");
  }
}

TEST_F(DatabaseUpdaterTest, AllPresetsAreInsertedIntoANewCommonDatabase) {
  addDatabase(false, databaseFromImage(SchemaImage::Common, "base.fdb"));
  {
    DbTransaction transaction(connection(false), DbTransactionKind::readWrite);
    updater.addAllPresetNamedProps(transaction);
    transaction.commit();
  }
  // A version of -1 is passed for a new database, below the 0 that an upgraded baseline passes, so
  // that the first list is included too.
  EXPECT_EQ(names->inserted, (std::vector<int>{-1}));
  DbTransaction transaction(connection(false), DbTransactionKind::readOnly);
  // A read-only transaction is enough because the stored list version is already current and
  // nothing is written.
  EXPECT_FALSE(updater.addNewPresetNamedProps(transaction, false));
}

TEST_F(DatabaseUpdaterTest, InitialUpdatesBringEveryDatabaseUpToDateOnce) {
  // A null pools pointer is reported as a database error before any work is done.
  EXPECT_EQ(failureOf([&] { updater.performInitialUpdates({}); }), VESK_E_DATABASE);
  addDatabase(false, databaseFromResource(L"DBSERVERCOMMONBASELINE", "base.fdb"));
  addDatabase(true, databaseFromResource(L"DBSERVERSTOREBASELINE", "store.fdb"));
  updater.performInitialUpdates(pools);
  EXPECT_EQ(versionOf(false), "7-6");
  EXPECT_EQ(versionOf(true), "14-30");
  updater.performInitialUpdates(pools);
  // After two runs there is still one preset insertion and one lookup of a numeric name, so
  // neither the presets nor the store repair is repeated on current databases.
  EXPECT_EQ(names->inserted, (std::vector<int>{0}));
  EXPECT_EQ(names->asked.size(), 1u);
}

TEST_F(DatabaseUpdaterTest, ValuesOfNamesThatAPresetTookOverMoveInEveryStore) {
  // The stored values are the signed forms: 0x8001 is -32767 and 0xAF35 is 44853 - 65536 = -20683.
  // The second row uses the neighbouring identifier 0x8002, stored as -32766, and must not move.
  names->moves = {{0x8001, 0xAF35}};
  addDatabase(false, databaseFromImage(SchemaImage::Common, "base.fdb"));
  const std::string path = databaseFromImage(SchemaImage::Store, "store.fdb");
  {
    SqlSession session(path, "");
    session.exec(
        "insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS, NUMBER) "
        "values (4, -32767, 0, 3, 0, 7)");
    session.exec(
        "insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS, NUMBER) "
        "values (4, -32766, 0, 3, 0, 8)");
    session.commit();
  }
  addDatabase(true, path);
  updater.performInitialUpdates(pools);
  pools->clear();
  SqlSession session(path, "");
  EXPECT_EQ(session.rows("select PROP_ID, NUMBER from PROPERTY order by NUMBER"),
            (std::vector<Lines>{{"-20683", "7"}, {"-32766", "8"}}));
}

}  // namespace
