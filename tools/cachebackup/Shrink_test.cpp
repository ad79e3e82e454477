// The shrink of a list of databases on real files: the progress lines, the rows kept,
// and databases another process holds or changes, which are kept as they are.

#include "tools/cachebackup/Shrink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/FileReplace.h"
#include "platform/text/Utf.h"
#include "tools/cachebackup/testing/CacheFiles.h"
#include "tools/cachebackup/testing/ToolProcesses.h"

namespace {

using namespace vesk::testing;
using CacheBackup::DatabasePair;
namespace fs = std::filesystem;

vesk::files::FileState stateOf(const std::string& path) {
  vesk::files::FileState state;
  EXPECT_EQ(vesk::files::getFileState(utf::utf8ToWide(path), state), 0u);
  return state;
}

// Names of the rebuild targets still in the folder; a finished or refused swap should leave none.
std::vector<std::string> rebuiltFilesLeft(const fs::path& folder) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".mig") left.push_back(entry.path().filename().string());
  return left;
}

// Gives each test one common database and two store databases in a folder of its own, in the order
// pairs[0] to pairs[2]. The rows are read before any shrink, so a later comparison shows whether
// content was lost.
class ShrinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = testSubdir("profile");
    const char* const stores[] = {"{0A000000-0000-0000-0000-000000000001}", "{0B000000-0000-0000-0000-000000000002}"};
    pairs.push_back(pairIn("base"));
    makeCommonDatabase(pairs.back().database, {{"0000000A000000000000000000000001"}});
    for (int i = 0; i < 2; ++i) {
      pairs.push_back(pairIn(stores[i]));
      // The stores get 3 and 4 results, so files swapped with each other would show up in the row
      // comparison.
      makeStoreDatabase(pairs.back().database, 3 + i);
    }
    expected = rows();
  }

  DatabasePair pairIn(const std::string& name) const {
    return {(folder / (name + ".fdb")).string(), (folder / (name + ".mig")).string()};
  }

  // Reads the common database with its own query and the other two as stores, so it relies on the
  // order in which SetUp fills pairs.
  std::vector<Rows> rows() const {
    return {commonRows(pairs[0].database), storeRows(pairs[1].database), storeRows(pairs[2].database)};
  }

  fs::path folder;
  std::vector<DatabasePair> pairs;
  std::vector<Rows> expected;
};

TEST_F(ShrinkTest, EveryDatabaseIsRebuiltInPlaceWithItsRows) {
  // readRows appends the current role and the owner as the last row. Checking it here makes the
  // later comparison of rows also prove that the restore kept the owner.
  ASSERT_EQ(expected[0].back(), (std::vector<std::string>{"CLIENT", "QXVJ"}));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool shrunk = CacheBackup::detail::shrinkDatabases(pairs);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shrunk) << err;
  EXPECT_EQ(out,
            "Shrinking database nr. 1 (of 3)...done\n"
            "Shrinking database nr. 2 (of 3)...done\n"
            "Shrinking database nr. 3 (of 3)...done\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(rebuiltFilesLeft(folder), std::vector<std::string>{});
  EXPECT_EQ(rows(), expected);
  EXPECT_EQ(temporaryFilesLeft(), std::vector<std::string>{});
}

// The held database is the middle one, so the test covers one database shrunk before the failure,
// the failing one, and one that is not reached.
TEST_F(ShrinkTest, StopsAtADatabaseAnotherProcessHoldsAndLeavesItUntouched) {
  DatabaseHolder holder(VESK_HOLD_DATABASE_PROGRAM, pairs[1].database);
  ASSERT_TRUE(holder.attached());
  // Both states are taken before the shrink: the held file and the one after it must come out
  // identical.
  const auto held = stateOf(pairs[1].database);
  const auto after = stateOf(pairs[2].database);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool shrunk = CacheBackup::detail::shrinkDatabases(pairs);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(shrunk);
  // The second line ends without "done" because the failure comes after the flushed progress text.
  EXPECT_EQ(out, "Shrinking database nr. 1 (of 3)...done\nShrinking database nr. 2 (of 3)...");
  EXPECT_TRUE(err.starts_with("Shrink failed: ")) << err;
  EXPECT_TRUE(stateOf(pairs[1].database) == held);
  EXPECT_TRUE(stateOf(pairs[2].database) == after);
  EXPECT_EQ(rebuiltFilesLeft(folder), std::vector<std::string>{});
  // The holder has to let go before the rows are read, since reading attaches to the same database
  // from this process.
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(rows(), expected);
}

// Calls the two steps separately to get in between them, which shrinkDatabases gives no chance to
// do. Each round makes a new rebuild and a new state, then spoils the swap in a different way.
TEST_F(ShrinkTest, ADatabaseChangedOrHeldAfterItsRebuildIsKept) {
  const DatabasePair& pair = pairs[1];
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by another process" : "changed by another attachment");
    vesk::files::FileState state;
    testing::internal::CaptureStderr();
    // The streamed text is evaluated only when the assertion fails, so on success the capture
    // stays open for the check of the message below.
    ASSERT_TRUE(CacheBackup::detail::rebuildDatabase(pair, state)) << testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fs::exists(pair.target));
    std::unique_ptr<DatabaseHolder> holder;
    if (held) {
      holder = std::make_unique<DatabaseHolder>(VESK_HOLD_DATABASE_PROGRAM, pair.database);
      ASSERT_TRUE(holder->attached());
    } else {
      runSql(pair.database, {"insert into search_results (folder_id, parent_id, result_id, unread) values "
                             "(x'000000000000000000000000000000AA', x'000000000000000000000000000000BB', "
                             "x'000000000000000000000000000000FF', 'F')"});
      // The new row goes before the last one, which holds role and owner. Its id, 15 zero bytes
      // and FF, sorts after the ids 1 to 3 already there. The row stays expected in the second
      // round too.
      expected[1].insert(expected[1].end() - 1, {std::string(15, '\0') + "\xFF", "F"});
    }
    const bool replaced = CacheBackup::detail::replaceByRebuilt(pair, state);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Shrink failed: Cannot replace original database with shrunk one.\n");
    EXPECT_FALSE(replaced);
    EXPECT_FALSE(fs::exists(pair.target));
    if (holder) {
      EXPECT_EQ(holder->release(), 0);
    }
    EXPECT_EQ(rows(), expected);
  }
}

}  // namespace
