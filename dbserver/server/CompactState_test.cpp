// Following the engine's output of a real backup and restore: the progress never passes
// the phase's cap however many more lines come than expected.

#include "dbserver/server/CompactState.h"

#include <gtest/gtest.h>

#include "dbserver/db/testing/SchemaDatabases.h"
#include "sqlclient/Factories.h"
#include "sqlclient/IService.h"

namespace {

TEST(CompactStateTest, ProgressStopsAtEachPhasesCap) {
  const std::string database = vesk::testing::databaseFromImage(vesk::testing::SchemaImage::Store, "store.fdb");
  const std::string backup = database + ".fbk";
  CAppServer::CompactState state(L"Home", 1);
  talvo::tiny::ZMutex textMutex;
  // Far fewer lines expected than either phase writes.
  state.expectedLines = 2;

  const auto service = SqlClient::ServiceFactory("", vesk::testing::kTestUser, "unused");
  service->Connect();
  service->Backup(database, backup, SqlClient::BackupRestoreFlag::Verbose);
  const int backedUp = state.followOutput(*service, textMutex, L"Optimizing database...", 0, 50, 49);
  EXPECT_GT(backedUp, 2);
  EXPECT_EQ(state.progress.load(), 49);
  const std::wstring status = state.status(textMutex);
  EXPECT_EQ(status.rfind(L"Optimizing database...\n gbak:", 0), 0u) << utf::wideToUtf8(status);

  service->Restore(backup, database + ".compact", 0,
                   SqlClient::BackupRestoreFlag::Verbose | SqlClient::BackupRestoreFlag::Replace);
  EXPECT_GT(state.followOutput(*service, textMutex, L"Optimizing database...", 50, 50, 99), 2);
  EXPECT_EQ(state.progress.load(), 99);

  // A cancel is seen before the next line.
  state.cancel = 1;
  service->Backup(database, backup, SqlClient::BackupRestoreFlag::Verbose);
  EXPECT_EQ(state.followOutput(*service, textMutex, L"Optimizing database...", 0, 50, 49), 0);
  service->Disconnect();
}

}  // namespace
