// Upgrades of older cache databases: the chain of scripts between two versions, the
// runs from the oldest databases this build upgrades to the images' schema, script
// pieces, version mismatches, the preset named properties and the store repairs.

#include "dbserver/db/DatabaseUpdater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include <functional>
#include "common/HResultException.h"
#include "comsupport/GlobalObjectId.h"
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

class RecordingNames : public DbUpdaterNames {
 public:
  void insertPresetNamedProps(DbTransaction&, int version) override { inserted.push_back(version); }
  std::vector<ULONG> getIdsFromNumericName(const Guid& set, LONG id) override {
    asked.push_back(id);
    return tags;
  }
  std::vector<int> inserted;
  std::vector<LONG> asked;
  std::vector<ULONG> tags;
};

// Every object of a database's schema, one per line.
Lines catalogueOf(const std::string& path) {
  SqlSession session(path, "");
  SchemaCatalog catalog(session);
  Lines lines;
  for (const Lines& part : {catalog.relations(), catalog.tableColumns(), catalog.viewColumns(), catalog.indices(),
                            catalog.constraints(), catalog.triggers(), catalog.generators(), catalog.exceptions(),
                            catalog.roleGrants(), catalog.functions(), catalog.domains(), catalog.procedures()}) {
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
const char16_t* const kScriptNames[] = {u"UPGRADE-STORE-91-1-91-2", u"UPGRADE-STORE-91-2-91-3",
                                        u"UPGRADE-STORE-92-1-92-2", u"UPGRADE-STORE-92-2-14-30",
                                        u"UPGRADE-STORE-93-3-14-30"};
const std::string kScripts[] = {
    // A commit piece makes the new table usable by the statements after it.
    "create table UPGRADE_PROBE (A integer)^\n  commit \t^insert into UPGRADE_PROBE values (1)^",
    "-- comment only^",
    "create table UPGRADE_KEPT (A integer)^",
    "insert into NO_SUCH_TABLE values (1)^",
    "-- the repairs follow^",
};

void addTestScripts() {
  static const bool added = [] {
    for (std::size_t i = 0; i < std::size(kScripts); ++i)
      vesk::resources::add(RT_RCDATA, kScriptNames[i], kScripts[i].data(), kScripts[i].size());
    return true;
  }();
  (void)added;
}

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
      SqlSession session(path, "");
      session.exec(infoInsert(store, 0));
      if (tables >= 0) {
        session.exec("update " + infoTable(store) + " set version_of_tables = '" + std::to_string(tables) +
                     "', version_of_procedures = '" + std::to_string(procedures) + "'");
      }
      session.commit();
    }
    pools->addPool(store ? storeGuid : Guid(), utf::utf8ToWide(path));
  }
  boost::shared_ptr<DbConnection> connection(bool store) {
    return pools->getDbConnection(store ? storeGuid : Guid(), true, true);
  }
  std::string versionOf(bool store) {
    int tables = 0;
    int procedures = 0;
    readDatabaseVersion(connection(store), !store, tables, procedures);
    return std::to_string(tables) + "-" + std::to_string(procedures);
  }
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

  boost::shared_ptr<DbRecordingLogger> logger;
  boost::shared_ptr<DbConnectionPoolsWrapper> pools;
  boost::shared_ptr<RecordingNames> names;
  DatabaseUpdater updater;
  Guid storeGuid = Guid::create();
};

Entry entry(int fromTables, int fromProcedures, int toTables, int toProcedures) {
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
  EXPECT_EQ(chainText(DatabaseUpdater::findUpgradeChain(DatabaseUpdater::collectUpgradeScripts(true), 4, 4, 5, 6)),
            (Lines{"4-4>5-4", "5-4>5-5", "5-5>5-6"}));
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
  {
    SqlSession session(path, "");
    session.exec(infoInsert(false, 0));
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
  EXPECT_EQ(updater.checkDatabaseVersion(connection(false), true, tables, procedures), 1);
  EXPECT_EQ(tables, 4);
  EXPECT_EQ(procedures, 4);
  EXPECT_EQ(versionOf(false), "5-6");
  EXPECT_EQ(updater.checkDatabaseVersion(connection(false), true, tables, procedures), 0);
  EXPECT_EQ(tables, 5);
  EXPECT_EQ(procedures, 6);
  pools->clear();

  {
    SqlSession session(path, "");
    EXPECT_EQ(session.rows("select ID, GUID from NAMED_PROPERTY order by ID"),
              (std::vector<Lines>{
                  {"32800", std::string("\xF6\x34\x79\x4A\x3D\x8E\x5D\x4C\xB4\xCA\x71\xA3\x43\xDC\x85\x37", 16)},
                  {"44823", std::string("\xF6\x34\x79\x4A\x3D\x8E\x5D\x4C\xB4\xCA\x71\xA3\x43\xDC\x85\x37", 16)}}));
    EXPECT_EQ(session.value("select count(*) from rdb$procedures where rdb$procedure_source is not null"), "0");
    EXPECT_EQ(
        session.value("select count(*) from rdb$triggers where rdb$system_flag = 0 and rdb$trigger_source is not null"),
        "0");
  }
  EXPECT_EQ(catalogueOf(path), catalogueOf(databaseFromImage(SchemaImage::Common, "image.fdb")));
}

TEST_F(DatabaseUpdaterTest, OldCommonDatabasesNeedMigration) {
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
  EXPECT_EQ(catalogueOf(path), catalogueOf(databaseFromImage(SchemaImage::Store, "image.fdb")));
}

TEST_F(DatabaseUpdaterTest, StoreDatabaseAtFourteenTwentyEightRunsTheLastTwoScripts) {
  const std::string path = databaseFromImage(SchemaImage::Store, "store.fdb");
  addDatabase(true, path, 14, 28);
  int tables = 0;
  int procedures = 0;
  EXPECT_EQ(checkStore(tables, procedures), 1);
  EXPECT_EQ(versionOf(true), "14-30");
  pools->clear();
  EXPECT_EQ(catalogueOf(path), catalogueOf(databaseFromImage(SchemaImage::Store, "image.fdb")));
}

TEST_F(DatabaseUpdaterTest, ScriptPiecesCommitsAndVersionsOfTheScripts) {
  addDatabase(true, databaseFromImage(SchemaImage::Store, "store.fdb"), 91, 1);
  int tables = 0;
  int procedures = 0;
  std::wstring text;
  // The commit piece and the comment-only script run; no script reaches the required
  // versions from 91-1, so nothing runs and the mismatch names all three versions.
  EXPECT_EQ(failureOf([&] { checkStore(tables, procedures); }, &text), VESK_E_DB_VERSION);
  EXPECT_THAT(text, ::testing::EndsWith(
                        L": Database version mismatch: originally 91.1, achieved upgrade to 91.1, required 14.30"));
  EXPECT_EQ(versionOf(true), "91-1");

  std::vector<Entry> probe = DatabaseUpdater::collectUpgradeScripts(false);
  for (Entry& e : probe)
    if (e.fromTables == 91 && e.fromProcedures == 2) e.toTables = 14, e.toProcedures = 30;
  EXPECT_EQ(chainText(DatabaseUpdater::findUpgradeChain(probe, 91, 1, 14, 30)), (Lines{"91-1>91-2", "91-2>14-30"}));
}

TEST_F(DatabaseUpdaterTest, FailingScriptKeepsTheScriptsBeforeIt) {
  const std::string path = databaseFromImage(SchemaImage::Store, "store.fdb");
  addDatabase(true, path, 92, 1);
  int tables = 0;
  int procedures = 0;
  EXPECT_NE(failureOf([&] { checkStore(tables, procedures); }), S_OK);
  EXPECT_EQ(versionOf(true), "92-2");
  pools->clear();
  SqlSession session(path, "");
  EXPECT_EQ(session.value("select count(*) from rdb$relations where rdb$relation_name = 'UPGRADE_KEPT'"), "1");
}

}  // namespace
