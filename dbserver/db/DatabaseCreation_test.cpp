/*
 * Runs creation of a profile's common database and its store databases against real files,
 * registry values and separate SQL sessions. The tests share a fixture whose make() sets up the
 * operations object behind ops(). A normal creation makes the common database first, because each
 * store database is registered there and carries its mapping signature. Other tests provoke
 * refusals, lock conflicts, a failing first row and leftovers of a migration, then check what
 * remains on disk, in the pools and in the registry. Resetting operations_ and calling make()
 * again stands for a restart on the same folder.
 */
#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>

#include "common/HResultException.h"
#include "config/Registry/RegistrySchema.h"
#include "config/Registry/RegistryValues.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "dbserver/db/ConnectionStoreMap.h"
#include "dbserver/db/DatabaseOperations.h"
#include "dbserver/db/DbFiles.h"
#include "dbserver/db/PresetNamedProps.h"
#include "dbserver/db/StoreKinds.h"
#include "dbserver/db/testing/OperationsTesting.h"
#include "platform/hresults.h"
#include "platform/kernel/ManualClock.h"
#include "platform/testing/WaitBound.h"
#include "platform/winerror.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::testing::SqlSession;

// The answer expected both for a common database file that is already there and for a store GUID
// that is already registered.
constexpr HRESULT kAlreadyExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);

// Binary mode keeps the bytes unchanged, which matters where the result feeds a size and a
// checksum. A file that can't be opened gives an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// The preset identifiers (one of them appears in two blocks).
std::size_t presetCount() {
  // A set counts an identifier once however many blocks list it, to match the number of rows
  // expected in named_property.
  std::set<ULONG> ids;
  for (const auto& block : PresetNamedProps::blocks())
    for (const auto& [id, key] : block.entries) ids.insert(id);
  return ids.size();
}

// Adds two checks to the shared fixture: which database files a folder holds, and whether a fresh
// common database carries the right profile row and preset names.
class DatabaseCreationTest : public vesk::testing::OperationsFixture {
 protected:
  // The ".fdb" names of the profile's folder.
  std::set<std::string> fdbFiles(const fs::path& where) {
    // A folder that doesn't exist yet gives an empty set, where the directory iterator would
    // throw. Subfolders are not entered, so files moved into one are not counted.
    std::set<std::string> names;
    if (!fs::exists(where)) return names;
    for (const auto& entry : fs::directory_iterator(where))
      if (entry.path().extension() == ".fdb") names.insert(entry.path().filename().string());
    return names;
  }
  // Expects one common_info row with a signature of 16 octets, the profile's name and preset
  // version 8. The ASSERT guards the access to info[0], but it leaves only this helper: the
  // calling test runs on after a failure here.
  void checkCommonDatabase(const std::string& profile) {
    const auto info = commonRows(
        "select octet_length(mapping_signature), profile_name, preset_named_props_version "
        "from common_info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], (std::vector<std::string>{"16", profile, "8"}));
    // The range covers the preset identifiers, so the row count must equal the number of distinct
    // ones in the blocks.
    EXPECT_EQ(commonRows("select count(*) from named_property where id between 44800 and 44854")[0][0],
              std::to_string(presetCount()));
  }
};

// Creates databases for two profiles with the template allowed. The first creation leaves a
// template file in the templates folder, and the second profile can then start from it.
TEST_F(DatabaseCreationTest, ANewProfileGetsItsCommonDatabaseFromTheImageAndThenFromTheTemplate) {
  make();
  ASSERT_EQ(ops().createCommonDatabase(DatabaseOperations::kUseTemplate), S_OK);
  checkCommonDatabase("Home");
  EXPECT_TRUE(ops().getCommonDbConnection(true));
  std::wstring templates;
  ASSERT_EQ(getDbTemplatesFolder(templates), S_OK);
  EXPECT_TRUE(fs::exists(narrow(templates) + "DbServerCommonImage.t7p6"));

  // An existing file is answered, logged unless quiet.
  EXPECT_EQ(ops().createCommonDatabase(0), kAlreadyExists);
  // The quiet call returns the same code but adds no line, so after two refusals the log holds the
  // message once.
  EXPECT_EQ(ops().createCommonDatabase(DatabaseOperations::kQuietIfExists), kAlreadyExists);
  EXPECT_EQ(count(logText(), "(for profile Home) already exists"), 1u);

  // A second profile's database comes from the template, with a signature of its own.
  const std::string firstSignature = commonRows("select mapping_signature from common_info")[0][0];
  // The operations object goes before config_ is replaced, so that it doesn't outlive the
  // configuration it works with.
  operations_.reset();
  config_ = vesk::testing::TestConfiguration(L"Work", L"Outlook", 2);
  operations_ = std::make_unique<vesk::testing::TestDatabaseOperations>(config_.get(), L"Work", commonLog_, poolsLock_);
  ASSERT_EQ(ops().createCommonDatabase(DatabaseOperations::kUseTemplate), S_OK);
  checkCommonDatabase("Work");
  // Equal signatures would mean that the value was copied along with the template instead of being
  // made anew for the profile.
  EXPECT_NE(commonRows("select mapping_signature from common_info")[0][0], firstSignature);
}

// Makes one store of each kind, reads each store file back through a session of its own, then
// tries a duplicate and finally a restart.
TEST_F(DatabaseCreationTest, StoresOfTheThreeKindsAreRegisteredWithTheirNumbersAndGuids) {
  make();
  ASSERT_EQ(ops().createCommonDatabase(0), S_OK);
  const std::wstring productKey = RegistrySchema::instance().getProductKey();
  // The key has to exist before the loop writes the UseStandardGuids value under it.
  seed::createKey(HKEY_CURRENT_USER, productKey);
  const std::string signature = commonRows("select mapping_signature from common_info")[0][0];

  // The test picks the store and root GUIDs; version, number and namespaceGuid are filled in by
  // createStoreDatabase and compared afterwards.
  struct Made {
    Guid store = Guid::create();
    Guid root = Guid::create();
    std::int64_t version = 0;
    ULONG number = 0;
    Guid namespaceGuid;
  };
  std::vector<Made> made(3);
  for (int kind = 1; kind <= 3; ++kind) {
    // The third store is made with the standard set of MAPI provider GUIDs.
    ASSERT_EQ(setRegistryDword(HKEY_CURRENT_USER, productKey, L"UseStandardGuids", kind == 3 ? 1 : 0), S_OK);
    // Kinds count from 1 and the vector from 0, so kind 3 uses made[2].
    Made& store = made[static_cast<std::size_t>(kind - 1)];
    ASSERT_EQ(ops().createStoreDatabase(store.store, store.root, kind, L"owner" + std::to_wstring(kind), 0,
                                        store.version, store.number, store.namespaceGuid),
              S_OK);
    EXPECT_EQ(store.number, static_cast<ULONG>(kind));
    EXPECT_GT(store.version, 0);

    // The file is located by the namespace GUID, not by the store GUID, so the value handed back
    // must be the one used for the file name.
    SqlSession session(narrow(storePath(store.namespaceGuid)), "SYNCHRONIZATOR");
    const auto rows = session.rows(
        "select store_guid, root_guid, provider_guid, mdb_guid, namespace_guid, store_base, store_owner, "
        "mapping_signature from store");
    ASSERT_EQ(rows.size(), 1u);
    // The last column must equal the signature read from common_info, which ties the store file to
    // its profile. The mdb_guid column depends on the kind and on the registry switch, set to 1
    // for kind 3 alone.
    EXPECT_EQ(rows[0], (std::vector<std::string>{
                           store.store.toBinary(), store.root.toBinary(), storeProviderGuid(kind).toBinary(),
                           selectStoreGuid(kind, kind == 3 ? 1 : 0).toBinary(), store.namespaceGuid.toBinary(),
                           std::to_string(kind), "owner" + std::to_string(kind), signature}));
    EXPECT_EQ(session.value("select count(*) from info"), "1");

    EXPECT_EQ(ops().findStoreByNamespace(store.namespaceGuid), store.store);
    Guid provider;
    // The connection map has to know the new store at once, without a restart.
    EXPECT_TRUE(ops().getConnectionStoreMap()->getProviderId(store.store, provider));
    EXPECT_EQ(provider, storeProviderGuid(kind));
  }
  EXPECT_NE(made[0].namespaceGuid, made[1].namespaceGuid);
  EXPECT_EQ(storeRowsText(), "1F-1;2F-1;3F-1;");
  // Three store files and base.fdb make four.
  EXPECT_EQ(fdbFiles(folder()).size(), 4u);

  // A registered store is refused and left as it was, and no new file stays behind.
  std::int64_t version = 0;
  ULONG number = 0;
  Guid namespaceGuid;
  // Root GUID and owner are new here, so the repeated store GUID alone causes the refusal.
  EXPECT_EQ(ops().createStoreDatabase(made[0].store, Guid::create(), 1, L"intruder", 0, version, number, namespaceGuid),
            kAlreadyExists);
  EXPECT_NE(namespaceGuid, made[0].namespaceGuid);
  EXPECT_EQ(fdbFiles(folder()).size(), 4u);
  EXPECT_EQ(storeRowsText(), "1F-1;2F-1;3F-1;");
  // The first store must still be reachable through its namespace GUID and the map, so the refused
  // call may not undo the earlier registration.
  EXPECT_EQ(ops().findStoreByNamespace(made[0].namespaceGuid), made[0].store);
  EXPECT_TRUE(ops().getConnectionStoreMap()->hasStore(made[0].store));
  EXPECT_NE(logText().find("Trying to create twice store " + made[0].store.toString() + " in profile Home"),
            std::string::npos);

  // A restart finds the same stores, with the schema and preset checks passed.
  operations_.reset();
  make();
  // startThread reads the stores table and fills the pools and the map from it, so the stores
  // found below come from the database and not from memory.
  ops().startThread();
  std::vector<Guid> namespaces;
  ops().getNamespaceGuids(namespaces);
  EXPECT_EQ(namespaces.size(), 3u);
  for (const Made& store : made) {
    EXPECT_EQ(ops().findStoreByNamespace(store.namespaceGuid), store.store);
    EXPECT_TRUE(ops().getConnectionStoreMap()->hasStore(store.store));
  }
  EXPECT_TRUE(ops().getNamedPropsCache());
  ops().clearPools();
  // With mustExist false a missing pool gives an empty pointer, which shows that clearPools
  // dropped the store's pool.
  EXPECT_FALSE(ops().getDbConnection(made[0].store, true, false));
}

// A second attachment blocks the stores table while a store is being created on another thread.
// The manual clock lets the test walk through the pauses without real waiting.
TEST_F(DatabaseCreationTest, ALockConflictDuringStoreCreationIsRetriedWithPausesAndThenGivenUp) {
  const auto clock = std::make_shared<vesk::kernel::ManualClock>();
  const vesk::kernel::ClockOverride override(clock);
  make();
  ASSERT_EQ(ops().createCommonDatabase(0), S_OK);
  // The creation blocks in its pauses, so it runs on a thread of its own while the test moves the
  // clock. The store GUID is captured by value and the results live inside the task.
  const auto create = [&](const Guid& store) {
    return std::async(std::launch::async, [&, store] {
      std::int64_t version = 0;
      ULONG number = 0;
      Guid namespaceGuid;
      return ops().createStoreDatabase(store, Guid::create(), 1, L"owner", 0, version, number, namespaceGuid);
    });
  };
  // Another attachment's transaction that reserves the stores table for its writes.
  struct Reservation {
    // Members are destroyed in reverse order, so the transaction lets go of its reservation before
    // the database is released.
    SqlClient::IDatabasePtr database;
    SqlClient::ITransactionPtr transaction;
  };
  const auto reserveStores = [&] {
    auto held = std::make_unique<Reservation>();
    held->database = vesk::testing::attachDatabase(narrow(commonPath()));
    held->transaction =
        SqlClient::TransactionFactory(held->database, SqlClient::AccessMode::Write,
                                      SqlClient::IsolationLevel::Concurrency, SqlClient::LockResolution::NoWait, 0);
    // The reservation is part of the transaction's start parameters, so it has to be added before
    // Start. It then holds until the transaction ends.
    held->transaction->AddReservation(held->database, "STORES", SqlClient::TTR::ProtectedWrite);
    held->transaction->Start();
    return held;
  };

  // Released after the first pause, the creation goes through.
  const Guid first = Guid::create();
  auto holder = reserveStores();
  auto released = create(first);
  // Waiting for the pause proves that the first attempt has met the conflict. Releasing the holder
  // earlier could let the creation succeed without a retry.
  ASSERT_TRUE(clock->awaitTimedWaiters(1, vesk::testing::kWaitBound));
  holder.reset();
  ASSERT_TRUE(clock->advanceToNextDeadline(vesk::testing::kWaitBound));
  ASSERT_EQ(released.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  EXPECT_EQ(released.get(), S_OK);
  // The clock went to a single deadline, so the retry came after one pause of 1 ms.
  EXPECT_EQ(clock->now(), 1u);

  // Held for good, it gives up once 30 s have passed since the first conflict, with the
  // lock conflict; nothing stays behind.
  const Guid second = Guid::create();
  holder = reserveStores();
  auto heldUp = create(second);
  // The limit counts from the first conflict, so the clock may move only after that conflict has
  // led to a pause. One jump of 30000 ms then uses up the whole limit.
  ASSERT_TRUE(clock->awaitTimedWaiters(1, vesk::testing::kWaitBound));
  clock->advance(30000);
  ASSERT_EQ(heldUp.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  EXPECT_EQ(heldUp.get(), VESK_E_BUSY);
  holder.reset();
  // The two files are base.fdb and the first store's database; the second store's file has been
  // removed.
  EXPECT_EQ(fdbFiles(folder()).size(), 2u);
  EXPECT_FALSE(ops().getDbConnection(second, true, false));
}

// Sets up store.fdb, the mark of the older layout, next to a store file that has no common
// database. Creation must refuse without touching either until the caller skips the test.
TEST_F(DatabaseCreationTest, TheOlderLayoutRequiresAMigration) {
  make();
  const fs::path legacy = folder() / "store.fdb";
  std::ofstream(legacy) << "old";
  const fs::path stale = folder() / (Guid::create().toString() + ".fdb");
  std::ofstream(stale) << "stale";

  EXPECT_EQ(ops().createCommonDatabase(0), VESK_E_REQUIRED_MIGRATION);
  {
    // The migration state is shared within the process, so it is changed under the global lock.
    const std::lock_guard global(DbProcess::globalLock());
    processState_.state->running = true;
  }
  // The same call now gives a different code, because a migration is already under way instead of
  // merely needed.
  EXPECT_EQ(ops().createCommonDatabase(0), VESK_E_RUNNING_MIGRATION);
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(folder() / "base.fdb"));

  // Without the test the old file goes; the store file without its common database is
  // kept aside under its own name.
  EXPECT_EQ(ops().createCommonDatabase(DatabaseOperations::kSkipLegacyTest), S_OK);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(stale));
  // The content proves that the file was moved as it was and not made anew.
  EXPECT_EQ(readAll(folder() / "orphaned" / stale.filename()), "stale");
  EXPECT_EQ(fdbFiles(folder()), std::set<std::string>{"base.fdb"});
  checkCommonDatabase("Home");
}

// Checks that a creation failing after the file is attached cleans up both the pool and the file,
// and that a later attempt isn't hindered by it.
TEST_F(DatabaseCreationTest, AFailedCommonInitialisationLeavesNeitherPoolNorFile) {
  make();
  // A template whose record matches but whose common_info refuses this profile's
  // first row: the failure comes after the common pool has attached the file.
  std::wstring templates;
  ASSERT_EQ(getDbTemplatesFolder(templates), S_OK);
  const std::string templatePath = narrow(templates) + "DbServerCommonImage.t7p6";
  DbUtilities::loadDatabaseFromResource(L"DBSERVERCOMMONIMAGE", utf::utf8ToWide(templatePath), true);
  {
    // The session ends with this block, so the file is closed before its bytes are read for the
    // checksum.
    SqlSession session(templatePath, "");
    session.exec("alter table common_info add constraint refuse_home check (profile_name <> 'Home')");
    session.commit();
  }
  const std::string bytes = readAll(templatePath);
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  // The record holds size and CRC-32, separated by a blank. It is computed after the constraint
  // was added, or the template wouldn't match it. The temporary stream closes at the end of the
  // statement, so the record is written before the creation reads it.
  std::ofstream(templatePath + ".sum") << bytes.size() << ' ' << crc.checksum() << '\n';

  EXPECT_NE(ops().createCommonDatabase(DatabaseOperations::kUseTemplate), S_OK);
  EXPECT_FALSE(fs::exists(folder() / "base.fdb"));
  // Starting from S_OK makes the check below fail too if the call returns without an exception.
  HRESULT hr = S_OK;
  try {
    ops().getCommonDbConnection(true);
  } catch (const HResultException& error) {
    hr = error.getHResult();
  }
  EXPECT_EQ(hr, HRESULT(0x80070015));

  // With the template gone, the next creation succeeds.
  fs::remove(templatePath);
  fs::remove(templatePath + ".sum");
  EXPECT_EQ(ops().createCommonDatabase(DatabaseOperations::kUseTemplate), S_OK);
  checkCommonDatabase("Home");
}

// The cleanup runs in the constructor of DatabaseOperations, so each make() below triggers it. The
// three rounds differ in whether a migration is running and whether store.fdb is present.
TEST_F(DatabaseCreationTest, ARestartAfterAnInterruptedMigrationRemovesWhatItLeft) {
  std::wstring section;
  ASSERT_EQ(VeskRegistryUtils::getSectionKeyPath(L"Outlook", 1, true, section), S_OK);
  std::wstring data;
  ASSERT_EQ(getProfileDataFolder(L"Home", 1, true, data), S_OK);
  const fs::path profile(narrow(data));
  const fs::path migrated = profile / (Guid::create().toString() + ".mig");
  // Used before the first and last rounds, because the second round removes both the files and the
  // registry value.
  const auto leave = [&] {
    EXPECT_EQ(setRegistryDword(HKEY_CURRENT_USER, section, L"MigrationRunning", 1), S_OK);
    std::ofstream(migrated) << "m";
    std::ofstream(profile / "base.mig") << "b";
  };
  DWORD value = 0;

  // A migration running in this process is left alone.
  leave();
  std::ofstream(profile / "store.fdb") << "old";
  {
    const std::lock_guard global(DbProcess::globalLock());
    processState_.state->running = true;
  }
  make();
  EXPECT_TRUE(fs::exists(migrated));
  EXPECT_EQ(getRegistryDword(HKEY_CURRENT_USER, section, L"MigrationRunning", value), S_OK);
  // The object from the first round goes before the flag changes, so that the next make() runs the
  // cleanup again under the new state.
  operations_.reset();
  {
    const std::lock_guard global(DbProcess::globalLock());
    processState_.state->running = false;
  }

  // With the older layout present its "mig" files go, and the value.
  make();
  EXPECT_FALSE(fs::exists(migrated));
  EXPECT_FALSE(fs::exists(profile / "base.mig"));
  EXPECT_TRUE(fs::exists(profile / "store.fdb"));
  EXPECT_NE(getRegistryDword(HKEY_CURRENT_USER, section, L"MigrationRunning", value), S_OK);
  operations_.reset();

  // Without it only the value goes.
  fs::remove(profile / "store.fdb");
  leave();
  make();
  // Without store.fdb the "mig" files must survive, even though the interrupted migration's
  // registry value is cleared.
  EXPECT_TRUE(fs::exists(migrated));
  EXPECT_NE(getRegistryDword(HKEY_CURRENT_USER, section, L"MigrationRunning", value), S_OK);
}

// Both creation calls must reject an empty profile name by an exception, not by a returned code.
TEST_F(DatabaseCreationTest, AnEmptyProfileNameIsRefused) {
  operations_ = std::make_unique<vesk::testing::TestDatabaseOperations>(config_.get(), L"", commonLog_, poolsLock_);
  for (const auto& create : std::vector<std::function<void()>>{
           [&] { ops().createCommonDatabase(0); },
           [&] {
             std::int64_t version = 0;
             ULONG number = 0;
             Guid namespaceGuid;
             ops().createStoreDatabase(Guid::create(), Guid::create(), 1, L"owner", 0, version, number, namespaceGuid);
           }}) {
    try {
      create();
      // Without this line a call that returned normally would let the test pass.
      ADD_FAILURE() << "no exception";
    } catch (const HResultException& error) {
      EXPECT_EQ(error.getHResult(), E_INVALIDARG);
      EXPECT_NE(std::wstring(error.message()).find(L"E_INVALIDARG: profile not specified"), std::wstring::npos);
    }
  }
}

}  // namespace
