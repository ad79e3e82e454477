#include "dbserver/db/DatabaseOperations.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "common/HResultException.h"
#include "dbserver/db/ConnectionStoreMap.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbProcessState.h"
#include "dbserver/db/ProfileFileOperations.h"
#include "dbserver/db/StoreIdentifiers.h"
#include "dbserver/db/testing/OperationsTesting.h"
#include "platform/hresults.h"
#include "platform/kernel/ManualClock.h"
#include "platform/testing/WaitBound.h"
#include "platform/winerror.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::testing::SqlSession;

HRESULT failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const HResultException& error) {
    return error.getHResult();
  } catch (const std::exception& error) {
    return DbUtilities::exceptionToHResult(error);
  }
  return S_OK;
}

// Waits for a future, in real time; a deadlock ends the run rather than hanging it.
template <class T>
void awaitOrAbort(std::future<T>& future, const char* what) {
  if (future.wait_for(vesk::testing::kWaitBound) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not end";
    std::abort();
  }
  future.get();
}

class DatabaseOperationsTest : public vesk::testing::OperationsFixture {
 protected:
  struct Store {
    Guid guid = Guid::create();
    Guid namespaceGuid = Guid::create();
  };

  // A store file that is only a name on disk: enough where nothing attaches it.
  void touchStoreFile(const Guid& namespaceGuid) { std::ofstream(narrow(storePath(namespaceGuid))) << "x"; }
  bool fileExists(const Guid& namespaceGuid) { return fs::exists(narrow(storePath(namespaceGuid))); }

  void makeWithCommonDatabase() {
    make();
    seedCommonDatabase();
  }
};

TEST_F(DatabaseOperationsTest, PoolInitialisationFollowsTheStoresTable) {
  makeWithCommonDatabase();
  const Store live, missing, deleted, held;
  makeStoreFile(live.namespaceGuid);
  insertStoreRow(live.guid, 1, live.namespaceGuid, 1, false);
  insertStoreRow(missing.guid, 2, missing.namespaceGuid, 2, false);
  touchStoreFile(deleted.namespaceGuid);
  insertStoreRow(deleted.guid, 3, deleted.namespaceGuid, 3, true);
  makeStoreFile(held.namespaceGuid);
  insertStoreRow(held.guid, 4, held.namespaceGuid, 1, true);
  {
    SqlSession holder(narrow(storePath(held.namespaceGuid)), "CLIENT");
    ops().reinitializeDbConnectionPools(false);
  }

  // The missing file's row and the deleted file's row are gone; the attached file and
  // its row stay, logged and recorded.
  EXPECT_EQ(storeRowsText(), "1F-1;4T-1;");
  EXPECT_FALSE(fileExists(deleted.namespaceGuid));
  EXPECT_TRUE(fileExists(held.namespaceGuid));
  const std::wstring recorded = lastError(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  EXPECT_NE(recorded.find(L"DatabaseOperations::verifyStoreDbPresence: CAppServer::remove failed to delete store db "),
            std::wstring::npos)
      << utf::wideToUtf8(recorded);
  EXPECT_NE(recorded.find(held.namespaceGuid.toWString()), std::wstring::npos);
  EXPECT_NE(logText().find("CAppServer::remove failed to delete store db"), std::string::npos);

  // Pools and map hold exactly the live store.
  EXPECT_TRUE(ops().getDbConnection(live.guid, true, true));
  EXPECT_FALSE(ops().getDbConnection(missing.guid, true, false));
  EXPECT_EQ(failureOf([&] { ops().getDbConnection(held.guid, true, true); }), MAPI_E_NOT_FOUND);
  std::vector<Guid> namespaces{Guid::create()};
  ops().getNamespaceGuids(namespaces);
  EXPECT_EQ(namespaces, std::vector<Guid>{live.namespaceGuid});
  EXPECT_EQ(ops().findStoreByNamespace(live.namespaceGuid), live.guid);
  EXPECT_EQ(ops().findStoreByNamespace(deleted.namespaceGuid), Guid());
  EXPECT_TRUE(ops().getDbConnectionByNamespace(live.namespaceGuid, false));
  boost::shared_ptr<DbConnection> common;
  std::vector<boost::shared_ptr<DbConnection>> stores;
  ops().getAllConnections(false, common, stores);
  ASSERT_TRUE(common);
  EXPECT_EQ(common->getRole(), "SYNCHRONIZATOR");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]->getNamespaceGuid(), live.namespaceGuid);
  const auto map = ops().getConnectionStoreMap();
  std::vector<::StoreRecord> mapped;
  map->getStores(0, mapped);
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0].storeGuid, live.guid);
  EXPECT_EQ(mapped[0].storeNumber, 1);
  EXPECT_EQ(mapped[0].storeFlags, 1);
  EXPECT_EQ(mapped[0].providerGuid, storeProviderGuid(1));
  EXPECT_EQ(mapped[0].mailboxName, L"owner@example.com");

  // A common pool that exists already refuses an initialisation that is not forced.
  try {
    ops().initializeDbConnectionPools(false, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const HResultException& error) {
    EXPECT_EQ(error.getHResult(), E_FAIL);
    EXPECT_NE(std::wstring(error.message()).find(L"Database file probably disappeared under existing connection group"),
              std::wstring::npos);
  }

  // Once let go, the marked file goes with its row at the next initialisation.
  ops().reinitializeDbConnectionPools(true);
  EXPECT_EQ(storeRowsText(), "1F-1;");
  EXPECT_FALSE(fileExists(held.namespaceGuid));
  EXPECT_EQ(ops().getConnectionStoreMap()->hasStore(live.guid), true);
}

TEST_F(DatabaseOperationsTest, AStoreFileThatCannotBeOpenedKeepsItsRow) {
  // A link to nowhere cannot be opened, yet the name is there: the row must stay.
  makeWithCommonDatabase();
  const Store linked;
  fs::create_symlink("/nonexistent/store.fdb", narrow(storePath(linked.namespaceGuid)));
  insertStoreRow(linked.guid, 1, linked.namespaceGuid, 1, false);
  ops().reinitializeDbConnectionPools(false);
  EXPECT_EQ(storeRowsText(), "1F-1;");
  EXPECT_TRUE(ops().getConnectionStoreMap()->hasStore(linked.guid));
}

TEST_F(DatabaseOperationsTest, AFileInAFolderThatCannotBeSearchedIsNeitherThereNorAbsent) {
  make();
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  // A folder that cannot be searched tells nothing about the file.
  const fs::path closed = folder() / "closed";
  fs::create_directory(closed);
  ::chmod(closed.c_str(), 0);
  DWORD error = 0;
  EXPECT_EQ(profileFiles::presence(utf::utf8ToWide((closed / "x.fdb").string()), error),
            profileFiles::Presence::Unknown);
  EXPECT_EQ(error, DWORD{ERROR_ACCESS_DENIED});
  ::chmod(closed.c_str(), 0700);
}

TEST_F(DatabaseOperationsTest, CollidingStoreNumbersResetTheIdentifiersOnceThenFail) {
  makeWithCommonDatabase();
  // The identifiers give number 1 to a store the table does not know.
  ULONG stale = 0;
  ASSERT_EQ(ops().getStoreIdentifiers()->getStoreNumber(Guid::create(), stale), S_OK);
  ASSERT_EQ(stale, 1u);
  const Store first;
  touchStoreFile(first.namespaceGuid);
  insertStoreRow(first.guid, 1, first.namespaceGuid, 1, false);
  ops().reinitializeDbConnectionPools(false);
  Guid numbered;
  ASSERT_EQ(ops().getStoreIdentifiers()->findStoreByNumber(1, numbered), S_OK);
  EXPECT_EQ(numbered, first.guid);
  EXPECT_TRUE(ops().getConnectionStoreMap()->hasStore(first.guid));

  // Two live rows with one number collide on every pass: the second pass fails.
  const Store second;
  touchStoreFile(second.namespaceGuid);
  insertStoreRow(second.guid, 1, second.namespaceGuid, 1, false);
  auto pass =
      std::async(std::launch::async, [&] { return failureOf([&] { ops().reinitializeDbConnectionPools(true); }); });
  ASSERT_EQ(pass.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  EXPECT_EQ(pass.get(), MAPI_E_COLLISION);
}

TEST_F(DatabaseOperationsTest, DeletingMarksTheRowAndTheCleanUpRemovesTheFiles) {
  makeWithCommonDatabase();
  const Store known, unknown, held;
  touchStoreFile(known.namespaceGuid);
  insertStoreRow(known.guid, 1, known.namespaceGuid, 1, false);
  ops().reinitializeDbConnectionPools(false);

  EXPECT_EQ(ops().deleteStore(known.guid), S_OK);
  EXPECT_EQ(storeRowsText(), "1T-1;");
  EXPECT_FALSE(ops().getDbConnection(known.guid, true, false));
  EXPECT_FALSE(ops().getConnectionStoreMap()->hasStore(known.guid));
  EXPECT_TRUE(fileExists(known.namespaceGuid));

  // A store without a pool answers MAPI_E_NOT_FOUND; its row is marked all the same.
  touchStoreFile(unknown.namespaceGuid);
  insertStoreRow(unknown.guid, 2, unknown.namespaceGuid, 2, false);
  EXPECT_EQ(ops().deleteStore(unknown.guid), MAPI_E_NOT_FOUND);
  EXPECT_EQ(storeRowsText(), "1T-1;2T-1;");

  // The clean-up deletes the files and rows it can; an attached file keeps its row.
  makeStoreFile(held.namespaceGuid);
  insertStoreRow(held.guid, 3, held.namespaceGuid, 3, true);
  {
    SqlSession holder(narrow(storePath(held.namespaceGuid)), "CLIENT");
    ops().runStoresCleanup();
  }
  EXPECT_EQ(storeRowsText(), "3T-1;");
  EXPECT_FALSE(fileExists(known.namespaceGuid));
  EXPECT_FALSE(fileExists(unknown.namespaceGuid));
  EXPECT_TRUE(fileExists(held.namespaceGuid));
  ops().runStoresCleanup();
  EXPECT_EQ(storeRowsText(), "");
  EXPECT_FALSE(fileExists(held.namespaceGuid));
  ops().runStoresCleanup();
}

TEST_F(DatabaseOperationsTest, StoreFlagsAreWrittenOnlyWhenTheyChange) {
  makeWithCommonDatabase();
  const Store store;
  touchStoreFile(store.namespaceGuid);
  insertStoreRow(store.guid, 1, store.namespaceGuid, 1, false);
  ops().reinitializeDbConnectionPools(false);
  const auto flags = [&] {
    std::int32_t value = -2;
    ops().getConnectionStoreMap()->getStoreFlags(store.guid, value);
    return value;
  };

  EXPECT_FALSE(ops().setStoreFlags(store.guid, 1));  // NULL reads as 1
  EXPECT_EQ(storeRowsText(), "1F-1;");
  EXPECT_TRUE(ops().setStoreFlags(store.guid, 4));
  EXPECT_EQ(storeRowsText(), "1F4;");
  EXPECT_TRUE(ops().setStoreFlags(store.guid, 1));
  EXPECT_EQ(storeRowsText(), "1F0;");
  EXPECT_EQ(flags(), 1);
  EXPECT_FALSE(ops().setStoreFlags(Guid::create(), 4));

  // A write that fails puts the old flags back into the map.
  {
    SqlSession locker(narrow(commonPath()), "CLIENT");
    locker.exec("update stores set store_owner = 'other'");
    EXPECT_NE(failureOf([&] { ops().setStoreFlags(store.guid, 8); }), S_OK);
  }
  EXPECT_EQ(flags(), 1);
  EXPECT_EQ(storeRowsText(), "1F0;");
}

TEST_F(DatabaseOperationsTest, TheThreadTicksOnTheClockAndOutlivesAFailedTick) {
  const auto clock = std::make_shared<vesk::kernel::ManualClock>();
  const vesk::kernel::ClockOverride override(clock);
  makeWithCommonDatabase();
  ops().reinitializeDbConnectionPools(false);
  const Store marked;
  touchStoreFile(marked.namespaceGuid);
  insertStoreRow(marked.guid, 1, marked.namespaceGuid, 1, true);
  ASSERT_TRUE(ops().run());

  // The first tick comes after 120 s, each later one 29 s after the one before.
  ASSERT_TRUE(clock->advanceToNextDeadline(vesk::testing::kWaitBound));
  EXPECT_EQ(clock->now(), 120000u);
  ASSERT_TRUE(clock->advanceToNextDeadline(vesk::testing::kWaitBound));
  EXPECT_EQ(clock->now(), 149000u);
  for (int tick = 3; tick < 200; ++tick) ASSERT_TRUE(clock->advanceToNextDeadline(vesk::testing::kWaitBound));
  EXPECT_EQ(clock->now(), 120000u + 198u * 29000u);
  EXPECT_EQ(storeRowsText(), "1T-1;");

  // Tick 200 cleans up; a row locked by another attachment makes it fail, and the
  // thread goes on with the next tick.
  {
    SqlSession locker(narrow(commonPath()), "CLIENT");
    locker.exec("update stores set store_owner = 'other'");
    ASSERT_TRUE(clock->advanceToNextDeadline(vesk::testing::kWaitBound));  // tick 200
    ASSERT_TRUE(clock->advanceToNextDeadline(vesk::testing::kWaitBound));  // tick 201: the thread lives
  }
  EXPECT_FALSE(lastError(VESK_E_BUSY).empty());
  EXPECT_EQ(storeRowsText(), "1T-1;");
  for (int tick = 202; tick <= 400; ++tick) ASSERT_TRUE(clock->advanceToNextDeadline(vesk::testing::kWaitBound));
  ASSERT_TRUE(clock->advanceToNextDeadline(vesk::testing::kWaitBound));  // tick 400 is over
  EXPECT_EQ(storeRowsText(), "");
  EXPECT_FALSE(fileExists(marked.namespaceGuid));
}

TEST_F(DatabaseOperationsTest, TheThreadEndsAtOnceWhenToldToStop) {
  const auto clock = std::make_shared<vesk::kernel::ManualClock>();
  const vesk::kernel::ClockOverride override(clock);
  makeWithCommonDatabase();
  ops().reinitializeDbConnectionPools(false);
  ASSERT_TRUE(ops().run());
  ASSERT_TRUE(clock->awaitTimedWaiters(1, vesk::testing::kWaitBound));
  auto stopped = std::async(std::launch::async, [&] { ops().clearPools(); });
  awaitOrAbort(stopped, "clearPools");
  EXPECT_EQ(clock->now(), 0u);
  EXPECT_EQ(failureOf([&] { ops().getCommonDbConnection(true); }), HRESULT(0x80070015));

  // The destructor stops a running thread as well.
  ASSERT_TRUE(ops().run());
  ASSERT_TRUE(clock->awaitTimedWaiters(1, vesk::testing::kWaitBound));
  auto destroyed = std::async(std::launch::async, [&] { operations_.reset(); });
  awaitOrAbort(destroyed, "the destructor");
}

TEST_F(DatabaseOperationsTest, ReinitialisingUnderTheGlobalLockMeetsACommonCreationWithoutDeadlock) {
  make();
  std::ofstream(folder() / "store.fdb") << "old";
  auto reinitialize = std::async(std::launch::async, [&] {
    for (int round = 0; round < 40; ++round) {
      const std::lock_guard global(DbProcess::globalLock());
      // No common database yet: the attach fails, and no common pool is left behind.
      EXPECT_NE(failureOf([&] { ops().reinitializeDbConnectionPools(true); }), S_OK);
    }
  });
  auto create = std::async(std::launch::async, [&] {
    for (int round = 0; round < 40; ++round) EXPECT_EQ(ops().createCommonDatabase(0), VESK_E_REQUIRED_MIGRATION);
  });
  awaitOrAbort(reinitialize, "the reinitialisation");
  awaitOrAbort(create, "the creation");
  EXPECT_TRUE(fs::exists(folder() / "store.fdb"));
  EXPECT_FALSE(fs::exists(folder() / "base.fdb"));
}

}  // namespace
