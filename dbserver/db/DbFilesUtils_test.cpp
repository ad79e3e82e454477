/*
 * Runs the DbFilesUtils functions against real database files of one test profile. SetUp builds
 * the common database and two store files for each test, and the second store gets a message
 * written as a client change, so that the synchronization checks have something to find. The
 * removal tests then look at what is left on disk and which HRESULT came out. Since path() makes
 * missing folders again, a test that expects files gone takes their paths beforehand and finds the
 * folders from commonPath_.
 */
#include "dbserver/db/DbFilesUtils.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <fstream>

#include "common/HResultException.h"
#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/db/testing/SchemaDatabases.h"
#include "dbserver/db/testing/StoreDatabase.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

namespace fs = std::filesystem;
using vesk::testing::SqlSession;

const wchar_t kProfile[] = L"Files";
constexpr ULONG kService = 2;

// Builds fixed, distinct GUIDs: kind goes into the first field and last into the final byte, so
// guid(2, 3) has Data1 0x7002 and ends in 3. Kind 1 is used for stores, 2 for namespaces and 9 for
// values that must match neither.
Guid guid(unsigned char kind, unsigned char last) {
  GUID value{};
  value.Data1 = 0x7000u + kind;
  value.Data4[7] = last;
  return Guid(value);
}

// Turns the outcome of a call into one HRESULT to compare. S_OK means nothing was thrown; a
// success code such as S_FALSE can come back too, since removeProfileFiles raises it as an
// exception. Exceptions of other types pass through and fail the test.
HRESULT raisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const HResultException& error) {
    return error.getHResult();
  }
  return S_OK;
}

std::vector<Guid> guidsOf(const std::vector<StoreFileEntry>& entries) {
  std::vector<Guid> guids;
  for (const StoreFileEntry& entry : entries) guids.push_back(entry.guid);
  return guids;
}

// A profile with a common database listing three stores: two with database files
// (namespaces N1, N2; the second holds a message with client changes) and a third,
// marked for deletion, whose file is missing.
class DbFilesUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::testing::useEngineRoot();
    commonPath_ = path(L"");
    DbUtilities::loadDatabaseFromResource(L"DBSERVERCOMMONIMAGE", commonPath_, true);
    {
      // The inner block ends the session before the tests start, because the removal tests need
      // the common file to be free for deletion.
      SqlSession common(utf::wideToUtf8(commonPath_), "");
      for (int store = 1; store <= 3; ++store) {
        auto insert = common.prepare(
            "insert into STORES (STORE_GUID, STORE_BASE, PROVIDER_GUID, NAMESPACE_GUID, STORE_OWNER, TO_DELETE, "
            "STORE_ORDER, STORE_FLAGS) values (?, ?, ?, ?, 'owner', ?, ?, 0)");
        sqlClientUtils::bindAndExecute(insert, storeGuid(store), std::int32_t(store), guid(9, 1), namespaceGuid(store),
                                       std::string(store == 3 ? "T" : "F"), std::int64_t(store));
      }
      common.commit();
    }
    for (int store = 1; store <= 2; ++store) {
      const std::wstring file = path(namespaceGuid(store).toWString());
      DbUtilities::loadDatabaseFromResource(L"DBSERVERSTOREIMAGE", file, true);
    }
    auto database = vesk::testing::connectStore(utf::wideToUtf8(path(namespaceGuid(2).toWString())), "CLIENT");
    vesk::testing::runSqlScript(database, vesk::testing::storeChecksDir() / "fixture.sql");
    auto transaction = vesk::testing::startTransaction(database);
    auto run = [&](const std::string& sql) { SqlClient::StatementFactory(database, transaction, sql)->Execute(); };
    run("update OBJECT set IPM_LOCATION = 1 where ID = x'000000000000000000000000000000A1'");
    // CREATE_SHADOW_MESSAGE has to run first, since SAVE_NEW_MESSAGE takes the version number it
    // returns.
    auto shadow =
        SqlClient::StatementFactory(database, transaction,
                                    "execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B7', "
                                    "x'000000000000000000000000000000A1', 'me')");
    shadow->Execute();
    std::int64_t version = 0;
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no test runs on
    // a store without its client change.
    ASSERT_FALSE(shadow->Get("NEW_OBJECT_VERSION", version));
    auto save = SqlClient::StatementFactory(
        database, transaction, "execute procedure SAVE_NEW_MESSAGE(?, x'000000000000000000000000000000A1')");
    sqlClientUtils::bindAndExecute(save, version);
    run("update OBJECT set PROPS_CHANGED = 9 where ID = x'000000000000000000000000000000B7'");
    // DbFilesUtils reads through attachments of its own, which see the message only once it is
    // committed.
    transaction->Commit();
  }

  static Guid storeGuid(int store) { return guid(1, static_cast<unsigned char>(store)); }
  static Guid namespaceGuid(int store) { return guid(2, static_cast<unsigned char>(store)); }
  // Made with the folders, so that a check after a removal must not use it.
  static std::wstring path(const std::wstring& name) {
    return DbUtilities::getDatabasePathFromProfileName(0, kProfile, kService, true, name);
  }
  static fs::path onDisk(const std::wstring& file) { return fs::path(utf::wideToUtf8(file)); }
  // Goes by the stored common path and not by path(), which would make a removed folder again and
  // spoil the check.
  fs::path serviceFolder() const { return onDisk(commonPath_).parent_path(); }

  std::vector<StoreFileEntry> list(bool withNamespaces, const Guid* store = nullptr) const {
    // The list starts with a stale entry, so that the comparisons also prove that listStores
    // empties the list before it fills it.
    std::vector<StoreFileEntry> entries{{guid(9, 9), 5}};
    DbFilesUtils::listStores(kProfile, kService, withNamespaces, store, entries);
    return entries;
  }

  std::wstring commonPath_;
};

TEST_F(DbFilesUtilsTest, StoreListsWithAndWithoutNamespaces) {
  EXPECT_EQ(guidsOf(list(true)), (std::vector<Guid>{namespaceGuid(1), namespaceGuid(2), namespaceGuid(3)}));
  const Guid second = storeGuid(2);
  EXPECT_EQ(guidsOf(list(true, &second)), std::vector<Guid>{namespaceGuid(2)});
  // Without namespaces: store GUIDs, the store marked for deletion left out, the given
  // store ignored.
  EXPECT_EQ(guidsOf(list(false, &second)), (std::vector<Guid>{storeGuid(1), storeGuid(2)}));
  for (const StoreFileEntry& entry : list(true)) EXPECT_EQ(entry.highestVersion, 0);

  // A profile without a database raises nothing, yet the stale entry still has to go.
  std::vector<StoreFileEntry> entries{{guid(9, 9), 5}};
  DbFilesUtils::listStores(L"Nobody", kService, true, nullptr, entries);
  EXPECT_TRUE(entries.empty());
}

TEST_F(DbFilesUtilsTest, SynchronizationAndVersions) {
  // With a highest version of 0 every client change is newer, so the store with the message counts
  // as unsynchronized and the untouched one does not.
  const StoreFileEntry clean{namespaceGuid(1), 0}, changed{namespaceGuid(2), 0}, missing{namespaceGuid(3), 0};
  EXPECT_TRUE(DbFilesUtils::isStoreSynchronized(kProfile, kService, clean));
  EXPECT_FALSE(DbFilesUtils::isStoreSynchronized(kProfile, kService, changed));
  EXPECT_TRUE(DbFilesUtils::isStoreSynchronized(kProfile, kService, missing));
  EXPECT_EQ(DbFilesUtils::getHighestActualVersion(kProfile, kService, missing), 0);
  const std::int64_t highest = DbFilesUtils::getHighestActualVersion(kProfile, kService, changed);
  EXPECT_GT(highest, 0);

  std::vector<StoreFileEntry> versions;
  DbFilesUtils::collectStoreVersions(kProfile, kService, versions);
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[1].guid, namespaceGuid(2));
  EXPECT_EQ(versions[1].highestVersion, highest);
  EXPECT_EQ(versions[2].highestVersion, 0);
  // Changes up to the version noted count as synchronized.
  EXPECT_TRUE(DbFilesUtils::isStoreSynchronized(kProfile, kService, versions[1]));
  EXPECT_TRUE(DbFilesUtils::areAllStoresSynchronized(kProfile, kService, versions));
  EXPECT_FALSE(DbFilesUtils::areAllStoresSynchronized(kProfile, kService, {clean, changed, missing}));
  EXPECT_TRUE(DbFilesUtils::areAllStoresSynchronized(kProfile, kService, {}));
}

TEST_F(DbFilesUtilsTest, UnsynchronizedChangesStopTheRemovalBeforeAnyDeletion) {
  // The empty snapshot notes no version for store 2, so its client change counts as newer and the
  // call ends with E_ABORT.
  EXPECT_EQ(raisedBy([] { DbFilesUtils::removeProfileFiles(kProfile, kService, {}, true, {}); }), E_ABORT);
  EXPECT_TRUE(fs::exists(onDisk(commonPath_)));
  EXPECT_TRUE(fs::exists(onDisk(path(namespaceGuid(1).toWString()))));
  EXPECT_TRUE(fs::exists(onDisk(path(namespaceGuid(2).toWString()))));

  // Against the snapshot taken now, nothing is unsynchronized: everything goes, with the
  // other files of the data folder and both empty folders.
  std::vector<StoreFileEntry> snapshot;
  DbFilesUtils::collectStoreVersions(kProfile, kService, snapshot);
  // A file that belongs to no store: left behind, it would keep the service folder from being
  // removed.
  std::ofstream(serviceFolder() / "storeids.fld") << "x";
  const fs::path first = onDisk(path(namespaceGuid(1).toWString()));
  EXPECT_EQ(raisedBy([&] { DbFilesUtils::removeProfileFiles(kProfile, kService, {}, true, snapshot); }), S_OK);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(serviceFolder()));
  EXPECT_FALSE(fs::exists(serviceFolder().parent_path()));
  EXPECT_TRUE(fs::exists(serviceFolder().parent_path().parent_path()));  // the data root stays
}

TEST_F(DbFilesUtilsTest, AnAttachedStoreFileStopsTheRemoval) {
  const fs::path first = onDisk(path(namespaceGuid(1).toWString()));
  const fs::path second = onDisk(path(namespaceGuid(2).toWString()));
  // This connection keeps the second store file in use during the removal. The check is off, as
  // the unsynchronized message would otherwise end the call with E_ABORT before any deletion.
  auto held = vesk::testing::connectStore(second.string());
  auto logger = boost::make_shared<vesk::testing::DbRecordingLogger>(std::vector<int>{logSeverity::debug});
  EXPECT_EQ(raisedBy([&] { DbFilesUtils::removeProfileFiles(kProfile, kService, logger, false, {}); }),
            HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  const auto lines = logger->lines(logFacility::database);
  // One line shows how far the removal came: the first store went, the second raised the sharing
  // violation, and the common file was not reached.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, logSeverity::debug);
  EXPECT_EQ(lines[0].text, L"File " + utf::utf8ToWide(first.string()) + L" deleted");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_TRUE(fs::exists(onDisk(commonPath_)));
  held->Disconnect();
}

TEST_F(DbFilesUtilsTest, RemovalWithoutCommonDatabaseAndRefusedNames) {
  EXPECT_EQ(raisedBy([] { DbFilesUtils::removeProfileFiles(L"", kService, {}, false, {}); }), E_INVALIDARG);

  // No common database: no store is listed, yet the folder is emptied and removed, and
  // the call answers S_FALSE. With the check asked, the missing list passes.
  fs::remove(onDisk(commonPath_));
  auto logger = boost::make_shared<vesk::testing::DbRecordingLogger>(std::vector<int>{logSeverity::debug});
  // The two store files are named by no list here; they go with the files left in the data folder,
  // without a debug line of their own.
  EXPECT_EQ(raisedBy([&] { DbFilesUtils::removeProfileFiles(kProfile, kService, logger, true, {}); }), S_FALSE);
  EXPECT_FALSE(fs::exists(serviceFolder()));
  const auto lines = logger->lines(logFacility::database);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, L"Common db file " + commonPath_ + L" not exists");
}

TEST_F(DbFilesUtilsTest, AnUnreadableCommonDatabaseStopsACheckedRemoval) {
  // The list cannot be read, so the check could not see the unsynchronized store.
  fs::remove(onDisk(commonPath_));
  // The file exists but holds no database, so the failure differs from that of a missing file.
  std::ofstream(onDisk(commonPath_), std::ios::binary) << std::string(8192, 'x');
  const HRESULT hr = raisedBy([] { DbFilesUtils::removeProfileFiles(kProfile, kService, {}, true, {}); });
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  // 0x80070002 is the HRESULT of ERROR_FILE_NOT_FOUND; an unreadable file must not be taken for a
  // missing one, which a checked removal lets pass.
  EXPECT_NE(hr, HRESULT(0x80070002));
  EXPECT_TRUE(fs::exists(onDisk(commonPath_)));
  EXPECT_TRUE(fs::exists(onDisk(path(namespaceGuid(2).toWString()))));
}

}  // namespace
