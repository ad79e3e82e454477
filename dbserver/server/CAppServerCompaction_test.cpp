// Compaction through IAppServer over a real profile: store databases from the image,
// filled and then mostly emptied, compacted by the embedded engine's service manager.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/db/DbUtilities.h"
#include "dbserver/db/StoreKinds.h"
#include "dbserver/db/testing/SchemaDatabases.h"
#include "dbserver/server/testing/AppServerTesting.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"
#include "platform/testing/WaitBound.h"
#include "platform/winerror.h"

namespace {

namespace fs = std::filesystem;
using vesk::testing::SqlSession;

// Checks the compaction calls from the client's side, against real database files. The fixture
// creates a profile, addStore gives it stores whose rows are mostly deleted again, and the tests
// then go through begin, compactNext and end as a client would. Two signs tell what happened to a
// store: its inode, which changes when the restored copy takes its place, and remainingRows, which
// must not change. Further tests poll the progress from a second thread, cancel, compact from two
// threads at once and hold a store open.
constexpr HRESULT kCancelled = 0x00040290;

// Copies the text, frees the BSTR and nulls the caller's pointer, so the same variable can be
// passed to the next call. A null BSTR gives an empty string.
std::wstring takeText(BSTR& text) {
  std::wstring value = text != nullptr ? utf::utf16ToWide(text) : std::wstring();
  SysFreeString(text);
  text = nullptr;
  return value;
}

// Gives 0 when the file can't be examined.
ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class CompactionTest : public vesk::testing::AppServerFixture {
 protected:
  void SetUp() override {
    AppServerFixture::SetUp();
    ComPtr<IAppConnection> made;
    // The connection is released when SetUp returns. Were it kept, the profile's group would stay
    // live and compactStore would refuse the stores.
    ASSERT_EQ(create({}, made), S_OK);
  }
  void TearDown() override {
    // A test that failed halfway may leave a compaction open; ending it also removes its temporary
    // files before the fixture goes down.
    if (server) server->endCompaction();
    AppServerFixture::TearDown();
  }

  // A store database listed in the common database, with `rows` rows of which all but
  // every tenth are deleted again; `extraTables` more tables make its backup longer.
  fs::path addStore(int rows, int extraTables = 0) {
    // The namespace GUID serves twice, as the file's name and as the namespace_guid of the row
    // below; beginCompaction finds the file through that row.
    const Guid namespaceGuid = Guid::create();
    const fs::path path = profileFolder() / (namespaceGuid.toString() + ".fdb");
    DbUtilities::loadDatabaseFromResource(L"DBSERVERSTOREIMAGE", 14, 30, utf::utf8ToWide(path.string()), true, true);
    {
      // The scope closes this session before the store is filled, so the common database is not
      // held longer than needed.
      SqlSession common((profileFolder() / "base.fdb").string(), "CLIENT");
      auto statement = common.prepare(
          "insert into stores (store_guid, store_base, provider_guid, namespace_guid, store_owner, to_delete, "
          "store_order) values (?, ?, ?, ?, ?, 'F', gen_id(gen_created_stores, 1))");
      const Guid store = Guid::create();
      const Guid provider = storeProviderGuid(1);
      statement->Set(1, store.bytes(), 16);
      // Gives the stores of one test different numbers: 101 for the first, 102 for the second.
      statement->Set(2, std::int32_t{static_cast<std::int32_t>(++stores_ + 100)});
      statement->Set(3, provider.bytes(), 16);
      statement->Set(4, namespaceGuid.bytes(), 16);
      statement->Set(5, std::string("owner@example.com"));
      statement->Execute();
      common.commit();
    }
    SqlSession store(path.string(), "");
    for (int table = 0; table < extraTables; ++table)
      store.exec("create table extra_" + std::to_string(table) + " (id integer)");
    store.commit();
    // Row i carries i in start_time and seq, which makes the survivors checkable by their sum. The
    // padding repeats a fresh UUID up to 250 characters, so the rows are wide and the file grows
    // noticeably.
    store.exec("execute block as declare i integer = 0; begin while (i < " + std::to_string(rows) +
               ") do begin insert into event_meeting_props (message_id, goid, start_time, seq) values (gen_uuid(), "
               "lpad('', 250, uuid_to_char(gen_uuid())), :i, :i); i = i + 1; end end");
    store.commit();
    // Keeps the rows numbered 0, 10, 20 and so on. The deleted ones leave space inside the file
    // that only a rebuilt file gives back, which is what the size check relies on.
    store.exec("delete from event_meeting_props where mod(start_time, 10) <> 0");
    store.commit();
    return path;
  }

  // The rows left: their count and the sum of their numbers.
  static std::string remainingRows(const fs::path& path) {
    SqlSession store(path.string(), "");
    // For 200 rows this gives "20/1900": twenty rows are left, and 10 * (0 + 1 + ... + 19) is
    // 1900.
    return store.value("select count(*) || '/' || sum(start_time) from event_meeting_props");
  }

  HRESULT begin(long& count, const vesk::testing::ConfigurationTexts& texts = {}) {
    ServerConfigurationGuard configuration = vesk::testing::makeConfiguration(texts);
    return server->beginCompaction(configuration.record(), &count);
  }
  // The name is taken over whatever the result is, since failed and cancelled calls return one
  // too; with S_FALSE it comes back empty.
  HRESULT compactNext(std::wstring& file) {
    BSTR text = nullptr;
    const HRESULT hr = server->compactNextStore(&text);
    file = takeText(text);
    return hr;
  }

  // Looks for the backup and for the restored copy, which lie next to the store under these
  // suffixes.
  static bool temporariesLeft(const fs::path& path) {
    return fs::exists(path.string() + ".fbk") || fs::exists(path.string() + ".compact");
  }

  int stores_ = 0;
};

TEST_F(CompactionTest, EachStoreShrinksAndKeepsItsRows) {
  // 40000 wide rows of which 4000 stay: enough waste for the file to fall below half its size.
  const fs::path first = addStore(40000);
  const fs::path second = addStore(2000);
  // Read before the compaction starts; the session inside closes again, as an attached store would
  // be refused.
  const std::string firstRows = remainingRows(first);
  const std::string secondRows = remainingRows(second);
  const auto firstSize = fs::file_size(first);

  long count = -1;
  ASSERT_EQ(begin(count), S_OK);
  EXPECT_EQ(count, 2);
  long again = -1;
  EXPECT_EQ(begin(again), S_FALSE) << "one compaction at a time";
  // The count is written before the open compaction is noticed, so the rejected call reports the
  // two stores as well.
  EXPECT_EQ(again, 2);
  EXPECT_NE(logFiles().find("beginCompaction: compaction already in progress, rejecting"), std::string::npos);

  std::wstring file;
  ASSERT_EQ(compactNext(file), S_OK);
  EXPECT_EQ(file, utf::utf8ToWide(first.string()));
  EXPECT_LT(fs::file_size(first), firstSize / 2);
  EXPECT_EQ(remainingRows(first), firstRows);
  EXPECT_FALSE(temporariesLeft(first));
  {
    // Restored by the cache login, the database stays the backend's own.
    SqlSession store(first.string(), "");
    EXPECT_EQ(store.value("select trim(mon$owner) from mon$database"), vesk::testing::kTestUser);
  }
  // The restored copy has become the store, so its permissions are now the store's: read and write
  // for the owner, nothing for others.
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  long percent = -1;
  BSTR status = nullptr;
  ASSERT_EQ(server->getCompactionProgress(&percent, &status), S_OK);
  // The values of the last file stay visible until the next one starts.
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(takeText(status), L"Replacing database file...");
  EXPECT_EQ(server->getCompactionProgress(nullptr, &status), E_INVALIDARG);

  ASSERT_EQ(compactNext(file), S_OK);
  EXPECT_EQ(file, utf::utf8ToWide(second.string()));
  EXPECT_EQ(remainingRows(second), secondRows);
  // Both files were handed out, yet the compaction stays open until endCompaction; the log check
  // below still belongs to it.
  EXPECT_EQ(compactNext(file), S_FALSE);
  EXPECT_TRUE(file.empty());
  EXPECT_NE(logFiles().find("compactNextStore: compacted " + second.string()), std::string::npos);

  EXPECT_EQ(server->endCompaction(), S_OK);
  ASSERT_EQ(server->getCompactionProgress(&percent, &status), S_OK);
  EXPECT_EQ(percent, 0);
  EXPECT_EQ(status, nullptr);
  EXPECT_EQ(compactNext(file), S_FALSE) << "no compaction any more";
  EXPECT_EQ(server->endCompaction(), S_OK) << "without a compaction";
  // This compaction is left open for TearDown to end.
  EXPECT_EQ(begin(count), S_OK) << "a new one may start";
}

TEST_F(CompactionTest, ProgressStaysBelowEachPhaseCapUntilTheReplace) {
  // The second store's backup writes many more lines than the first one's, which set
  // the expected number of lines.
  const std::vector<fs::path> files{addStore(2000), addStore(2000, 200)};
  long count = 0;
  ASSERT_EQ(begin(count), S_OK);
  ASSERT_EQ(count, 2);

  for (const fs::path& path : files) {
    SCOPED_TRACE(path.string());
    // Taken before the compaction, as the comparison in the poller needs the inode of the
    // untouched file.
    const ino_t original = inodeOf(path);
    std::atomic<bool> done{false};
    // One poll: the percent and text from a single call, and whether the file had been replaced by
    // then.
    struct Sample {
      long percent;
      std::wstring status;
      bool replaced;
    };
    std::vector<Sample> samples;
    std::thread poller([&] {
      // What the previous file left is seen until this one begins.
      bool begun = false;
      while (!done) {
        long percent = 0;
        BSTR status = nullptr;
        if (server->getCompactionProgress(&percent, &status) != S_OK) break;
        // The state is shared by all files, so the first polls for the second file may still show
        // the 100 of the first. Sampling starts with the first value below 100 and then goes on,
        // so that a 100 seen later counts as this file's own.
        begun = begun || percent < 100;
        if (!begun) {
          SysFreeString(status);
          continue;
        }
        // Read after the percent: the state the compaction had reached at least.
        const std::wstring text = takeText(status);
        // Takes both signs together: the path has a new inode and the restored copy is gone from
        // its temporary name. As it is read after the percent, a 100 with false here would mean
        // the progress ran ahead of the replace.
        const bool replaced = inodeOf(path) != original && !fs::exists(path.string() + ".compact");
        samples.push_back({percent, text, replaced});
      }
    });
    std::wstring file;
    EXPECT_EQ(compactNext(file), S_OK);
    done = true;
    // The samples have no lock of their own; they may be read only after the poller has ended.
    poller.join();

    bool sawBackup = false, sawRestore = false;
    for (const Sample& sample : samples) {
      EXPECT_LE(sample.percent, 100);
      if (sample.status.find(L"gbak:writing") != std::wstring::npos) {
        sawBackup = true;
        // 50 is what the restore sets before its first line replaces the backup's text.
        EXPECT_TRUE(sample.percent <= 49 || sample.percent == 50) << sample.percent;
      }
      if (sample.status.find(L"gbak:restoring") != std::wstring::npos) {
        sawRestore = true;
        EXPECT_LE(sample.percent, 99);
      }
      // Whether a poll catches the 100 at all is a matter of timing, so the test does not demand
      // such a sample.
      if (sample.percent == 100) {
        EXPECT_TRUE(sample.replaced);
      }
    }
    // Guards against an empty proof: without samples from both phases the checks in the loop would
    // pass unseen.
    EXPECT_TRUE(sawBackup);
    EXPECT_TRUE(sawRestore);
  }
}

TEST_F(CompactionTest, ACancelStopsTheBackupAndLaterCallsTakeTheNextFiles) {
  const fs::path first = addStore(200);
  const fs::path second = addStore(200);
  const ino_t original = inodeOf(first);
  long count = 0;
  ASSERT_EQ(begin(count), S_OK);
  // Set before the first file is taken, so the outcome does not depend on timing.
  EXPECT_EQ(server->cancelCompaction(), S_OK);

  std::wstring file;
  EXPECT_EQ(compactNext(file), kCancelled);
  EXPECT_EQ(file, utf::utf8ToWide(first.string()));
  EXPECT_FALSE(temporariesLeft(first));
  EXPECT_EQ(inodeOf(first), original) << "left as it was";
  // The cancel holds for the whole compaction: the second store is handed out and named, but is
  // cancelled like the first.
  EXPECT_EQ(compactNext(file), kCancelled);
  EXPECT_EQ(file, utf::utf8ToWide(second.string()));
  EXPECT_EQ(compactNext(file), S_FALSE);
  EXPECT_EQ(remainingRows(first), "20/1900");
}

TEST_F(CompactionTest, StoresWithoutFilesAreLeftOut) {
  // Deletes only the file; the row in the common database still lists the store.
  fs::remove(addStore(10));
  long count = -1;
  ASSERT_EQ(begin(count), S_OK);
  EXPECT_EQ(count, 0);
  std::wstring file;
  EXPECT_EQ(compactNext(file), S_FALSE);

  // The null checks come before any look at the open compaction, so they answer in the same way
  // with or without one.
  EXPECT_EQ(server->beginCompaction(nullptr, &count), E_INVALIDARG);
  EXPECT_EQ(server->compactNextStore(nullptr), E_INVALIDARG);
}

TEST_F(CompactionTest, TwoCallsAtOnceCompactTwoFiles) {
  const fs::path first = addStore(2000);
  const fs::path second = addStore(2000);
  long count = 0;
  ASSERT_EQ(begin(count), S_OK);
  std::wstring files[2];
  HRESULT results[2] = {E_FAIL, E_FAIL};
  // Each thread writes its own elements of the two arrays, and they are read after the join.
  std::thread other([&] { results[1] = compactNext(files[1]); });
  results[0] = compactNext(files[0]);
  other.join();
  EXPECT_EQ(results[0], S_OK);
  EXPECT_EQ(results[1], S_OK);
  EXPECT_NE(files[0], files[1]);
  // Which thread gets which file is open, so either order is accepted.
  for (const fs::path& path : {first, second}) {
    EXPECT_TRUE(files[0] == utf::utf8ToWide(path.string()) || files[1] == utf::utf8ToWide(path.string()));
    // 2000 rows leave 200, and 10 * (0 + 1 + ... + 199) is 199000.
    EXPECT_EQ(remainingRows(path), "200/199000");
  }
}

TEST_F(CompactionTest, StoresInUseAreRefusedAndLeftUntouched) {
  // The profile's group is live; it has not attached the store, which came after it.
  ComPtr<IAppConnection> live;
  // Held until the reset below, so that findConnectionGroup finds the profile's group.
  ASSERT_EQ(connect({}, live), S_OK);
  const fs::path path = addStore(200);
  const ino_t original = inodeOf(path);
  long count = 0;
  std::wstring file;
  ASSERT_EQ(begin(count), S_OK);
  EXPECT_EQ(compactNext(file), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(file, utf::utf8ToWide(path.string()));
  EXPECT_FALSE(temporariesLeft(path));
  EXPECT_EQ(inodeOf(path), original);
  EXPECT_NE(logFiles().find("is in use, not compacted"), std::string::npos);
  EXPECT_EQ(server->endCompaction(), S_OK);

  // Attached by this process.
  live.reset();
  {
    // With the connection released, this session on the store itself is the reason for the
    // refusal.
    SqlSession holder(path.string(), "");
    ASSERT_EQ(begin(count), S_OK);
    EXPECT_EQ(compactNext(file), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(file, utf::utf8ToWide(path.string()));
    EXPECT_EQ(inodeOf(path), original);
    EXPECT_EQ(server->endCompaction(), S_OK);
  }

  // Once nobody holds it the store is compacted; the engine may still be closing the
  // file a moment after the holder's detach.
  HRESULT compacted = E_FAIL;
  const auto until = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  for (;;) {
    // A refused file counts as handed out, so each new attempt needs a fresh compaction.
    ASSERT_EQ(begin(count), S_OK);
    compacted = compactNext(file);
    // Stops on any other result too, so a real failure shows up at once in the check below and not
    // after the whole wait.
    if (compacted != HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) || std::chrono::steady_clock::now() > until) break;
    EXPECT_EQ(server->endCompaction(), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(compacted, S_OK);
  // A new inode shows that the restored copy really took the store's place.
  EXPECT_NE(inodeOf(path), original);
  EXPECT_EQ(remainingRows(path), "20/1900");
}

}  // namespace
