// The full-text candidates of a search run over a real store whose messages the indexing
// thread paged into the search daemon stand-in: the candidates of the searched folders
// in indexed_ids, the cases that search without the index and leave the table alone,
// and the store's candidates lock.

#include "dbserver/search/SearchCandidates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "config/Registry/RegistryConfig.h"
#include "config/Registry/RegistrySchema.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/db/testing/RecordingIndexingService.h"
#include "dbserver/db/testing/StoreObjects.h"
#include "dbserver/props/DbAccessor.h"
#include "dbserver/query/testing/RestrictionBuilder.h"
#include "dbserver/search/SearchFolderScope.h"
#include "dbserver/search/testing/IndexingLoopFixture.h"
#include "platform/searchd/DaemonFolder.h"
#include "platform/searchd/IndexTable.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"

namespace {

using namespace vesk::testing;
using namespace searchScope;

// The upper half, 0x0037, is the property id that addMessage writes; the whole tag appears in the
// name of the index column X0037001F.
constexpr ULONG kSubject = 0x0037001F;
// A marker row for indexed_ids. createIndexTable deletes all rows before it inserts, so the marker
// survives only if the table was not rewritten.
constexpr std::int64_t kUntouched = 424242;

// Sets up one store with two folders. A test adds its messages, calls index() to bring them into
// the daemon, picks conditions with useCriteria, runs candidates() and compares indexedIds() with
// the versions that addMessage returned. index() also binds the accessor, so it has to come before
// candidates().
class SearchCandidatesTest : public IndexingLoopFixture {
 protected:
  void SetUp() override {
    // Warnings of every facility reach the store's log.
    ASSERT_EQ(seed::value(HKEY_CURRENT_USER, RegistrySchema::instance().getProductKey(), L"LogWarning", REG_DWORD,
                          seed::dword(~0u)),
              ERROR_SUCCESS);
    store_ = &makeStore(1);
    other_ = indexingGuid(0x5E, 1, 1);
    DbTransaction transaction(store_->connection());
    std::int64_t version = 0;
    ASSERT_EQ(transaction.dbProc_create_folder(other_, store_->rootId, L"Other", 1, false, version), 0);
    transaction.commit();
    inbox_ = store_->folderId;
  }

  // A saved message with the subject in the folder: its version.
  std::int64_t addMessage(const Guid& folder, const std::string& subject) {
    DbTransaction transaction(store_->connection());
    // The running count gives each message of the store its own id.
    const Guid id = indexingGuid(0x4D, 1, ++store_->made);
    // This version is what the index returns as id and what createIndexTable stores, so the tests
    // can compare it with the table directly.
    const std::int64_t version = transaction.dbProc_create_shadow_message(id, folder, otMessage);
    writeString(transaction, version, 0x0037, subject);
    transaction.dbProc_save_new_message(version, folder);
    transaction.commit();
    store_->messages.push_back(id);
    store_->versions[id] = version;
    return version;
  }

  // Pages the store until it is complete; the accessor is bound to it.
  void index() {
    startService({store_});
    // A failed assertion here leaves only this helper, not the test that called it.
    ASSERT_TRUE(drive([&] {
      const auto seen = store_->holder.seen();
      return !seen.empty() && seen.back() == std::pair<ULONG, ULONG>{3, 100};
    })) << logger->errors();
    accessor_.init(*store_->holder.group, store_->storeId);
  }

  // Replaces the conditions and the folders together. The restriction is copied, so the tree made
  // by build_ stays with the builder and criteria_ frees only its own copy. A null restriction
  // stays null, which gives the case of a search without conditions.
  void useCriteria(SRestriction* restriction, std::vector<Guid> folders) {
    SRestriction* copy = nullptr;
    if (restriction != nullptr)
      InternalMapiAlloc::copySRestriction(restriction, &copy, nullptr, MapiAlloc::taskMemoryFunctions());
    criteria_.restriction.reset(copy);
    criteria_.folders = folders;
    searched_ = folders;
  }
  // Matches the word anywhere in the subject: "quarterly" finds both "quarterly figures" and "the
  // quarterly plan".
  SRestriction* subject(const char* word) { return build_.content(FL_SUBSTRING, kSubject, build_.str(kSubject, word)); }

  // A null indexing argument means the fixture's own service, so this helper cannot express a
  // search with no service at all. The same list serves as searched and top folders, and the empty
  // last member means that nothing abandons the wait.
  bool candidates(std::unique_lock<std::mutex>& lock, const std::vector<Guid>* explicitFolders = nullptr,
                  boost::shared_ptr<FTSIndexingService> indexing = nullptr) {
    if (!indexing) indexing = service;
    const CandidateSearch search{accessor_, criteria_, searched_, searched_, store_->holder.group, indexing, {}};
    return createIndexTable(search, explicitFolders, lock);
  }
  // For tests that look only at the result and the table. The lock is local and released on
  // return, so several calls can follow each other on one thread; a lock still held would block
  // the next call for good.
  bool candidates(const std::vector<Guid>* explicitFolders = nullptr) {
    std::unique_lock<std::mutex> lock;
    return candidates(lock, explicitFolders);
  }

  // Returned as a set, so the order of the rows does not matter to a comparison.
  std::set<std::int64_t> indexedIds() {
    std::set<std::int64_t> found;
    DbTransaction transaction(store_->connection(), true, true);
    const SqlClient::IStatementPtr rows = transaction.prepare("SELECT object_version FROM indexed_ids");
    rows->Execute();
    while (rows->Fetch()) {
      std::int64_t version = 0;
      rows->Get(1, &version);
      found.insert(version);
    }
    transaction.commit();
    return found;
  }
  // Leaves the marker as the single row, whatever earlier calls put into the table.
  void markUntouched() {
    DbTransaction transaction(store_->connection());
    transaction.executeImmediate("DELETE FROM indexed_ids");
    transaction.executeImmediate("INSERT INTO indexed_ids(object_version) VALUES(" + std::to_string(kUntouched) + ")");
    transaction.commit();
  }

  // The text of every log file of the test.
  static std::string readLogs() {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(testDir())) {
      if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      all += bytes.str();
    }
    return all;
  }

  // Points to the store that makeStore returned in SetUp; the fixture does not delete it.
  StoreGroup* store_ = nullptr;
  // inbox_ is the folder that comes with the store, other_ the one that SetUp creates under its
  // root.
  Guid inbox_, other_;
  DbAccessor accessor_;
  ActiveSearchCriteria criteria_;
  std::vector<Guid> searched_;
  RestrictionBuilder build_;
};

TEST_F(SearchCandidatesTest, TheTableHoldsExactlyTheMatchesOfTheSearchedFolders) {
  const std::int64_t first = addMessage(inbox_, "quarterly figures");
  const std::int64_t second = addMessage(inbox_, "the quarterly plan");
  addMessage(inbox_, "holiday photos");
  const std::int64_t elsewhere = addMessage(other_, "quarterly figures again");
  index();
  markUntouched();

  // Of the four messages, "holiday photos" lacks the word and the last one lies in other_, so two
  // versions remain.
  useCriteria(subject("quarterly"), {inbox_});
  ASSERT_TRUE(candidates()) << logger->errors();
  EXPECT_EQ(indexedIds(), (std::set<std::int64_t>{first, second}));

  // The same condition over both folders adds the third version and repeats none: each call
  // replaces the rows of the one before.
  useCriteria(subject("quarterly"), {inbox_, other_});
  ASSERT_TRUE(candidates());
  EXPECT_EQ(indexedIds(), (std::set<std::int64_t>{first, second, elsewhere}));

  // Explicit folders replace the searched ones; an explicit empty list filters nothing.
  const std::vector<Guid> onlyOther{other_};
  // The criteria still name both folders here, so a single result shows that the explicit list
  // took their place.
  ASSERT_TRUE(candidates(&onlyOther));
  EXPECT_EQ(indexedIds(), (std::set<std::int64_t>{elsewhere}));
  const std::vector<Guid> none;
  ASSERT_TRUE(candidates(&none));
  EXPECT_EQ(indexedIds(), (std::set<std::int64_t>{first, second, elsewhere}));

  // Nothing found, or no folder searched: an empty table, and the index used.
  useCriteria(subject("nowhere"), {inbox_});
  ASSERT_TRUE(candidates());
  EXPECT_TRUE(indexedIds().empty());
  // The case before left the table empty, so the marker is put back: only a rewrite can empty it
  // now.
  markUntouched();
  useCriteria(subject("quarterly"), {});
  ASSERT_TRUE(candidates());
  EXPECT_TRUE(indexedIds().empty()) << "no folder: AND false";
}

// Takes the refusals one after another. Each must give false and leave the marker in place, since
// callers then search without joining the table.
TEST_F(SearchCandidatesTest, WithoutAnUsableIndexTheSearchRunsWithoutItAndTheTableStays) {
  addMessage(inbox_, "quarterly figures");
  index();
  markUntouched();
  struct Case {
    const char* name;
    SRestriction* restriction;
  };
  // In the last case the index could answer the first branch alone, but messages that match just
  // the second would be lost.
  const std::vector<Case> cases = {
      {"no restriction", nullptr},
      {"no text condition", build_.exist(kSubject)},
      {"a condition the index cannot answer", build_.prop(RELOP_GT, kSubject, build_.str(kSubject, "quarterly"))},
      {"an OR with a branch outside the index", build_.orOf({subject("quarterly"), build_.exist(0x0E070003)})},
  };
  for (const Case& test : cases) {
    useCriteria(test.restriction, {inbox_});
    std::unique_lock<std::mutex> lock;
    EXPECT_FALSE(candidates(lock)) << test.name;
    // The lock is taken after the last possible refusal, so a refused search must not hold up
    // others of the store.
    EXPECT_FALSE(lock.owns_lock()) << test.name;
    EXPECT_EQ(indexedIds(), (std::set<std::int64_t>{kUntouched})) << test.name;
  }

  useCriteria(subject("quarterly"), {inbox_});
  std::unique_lock<std::mutex> lock;
  EXPECT_FALSE(candidates(lock, nullptr, boost::make_shared<RecordingIndexingService>()))
      << "a service that answers no query";
  // The text is how createIndexTable's query begins, so the failure hits that query.
  daemon.failNext("SELECT id FROM", "syntax error near 'MATCH'");
  EXPECT_FALSE(candidates()) << "a failed daemon query is no answer";
  EXPECT_EQ(indexedIds(), (std::set<std::int64_t>{kUntouched}));

  // In online mode the mail server answers the text conditions.
  seed::createKey(HKEY_CURRENT_USER, RegistryConfig::instance().getProfilesRoot() + L"\\Outlook");
  VeskRegistryUtils::setDwordProp(L"Outlook", 0, 0x672C000B, 1);
  // Makes sure the registry value has reached the group. The criteria would otherwise be answered
  // by the index, so the refusal that follows comes from online mode.
  ASSERT_TRUE(store_->holder.group->isProfileFlagSet());
  EXPECT_FALSE(candidates());
  EXPECT_EQ(indexedIds(), (std::set<std::int64_t>{kUntouched}));
}

TEST_F(SearchCandidatesTest, TheFullFiftyThousandMayBeCutSoTheSearchRunsWithoutTheIndex) {
  addMessage(inbox_, "zebra crossing");
  index();
  markUntouched();
  // The rows are written into the stopped daemon's table storage directly: through the
  // daemon each would be a statement of its own.
  service->stop();
  // The service has stopped by now, so no indexing work meets a daemon that is down.
  daemon.stop();
  const std::string table = store_->table();
  {
    const auto stored = vesk::searchd::IndexTable::open(vesk::searchd::storePath(daemon.folder()) / table, table);
    // The positions come from the stored table itself, so the rows below do not depend on the
    // order of its columns.
    const std::size_t objectId = *stored->findColumn("object_id");
    const std::size_t parentId = *stored->findColumn("parent_id");
    const std::size_t subjectColumn = *stored->findColumn("X0037001F");
    // Runs from 1 to 49999. With the one indexed message, which also contains "zebra", the query
    // finds exactly 50000 rows, the smallest answer that counts as cut.
    for (std::int64_t id = 1; id < std::int64_t(kMaxCandidates); ++id) {
      // The ids start at 1000001. One equal to the real message's version would be merged with it
      // by GROUP BY id, and the total would fall to 49999.
      stored->write(1'000'000 + id,
                    {{objectId, std::string("o") + std::to_string(id)},
                     {parentId, inbox_.toPlainString()},
                     {subjectColumn, std::string("zebra")}},
                    true);
    }
    // Closed before the daemon starts, so that it opens a table nobody else is writing.
    stored->close();
  }
  daemon.start();

  useCriteria(subject("zebra"), {inbox_});
  std::unique_lock<std::mutex> lock;
  EXPECT_FALSE(candidates(lock));
  EXPECT_FALSE(lock.owns_lock());
  EXPECT_EQ(indexedIds(), (std::set<std::int64_t>{kUntouched}));
  // A failed query would also give false and leave the marker; the logged text shows that the
  // limit was the reason.
  EXPECT_NE(readLogs().find("[FTS] The full-text query found 50000 or more candidates"), std::string::npos);
}

TEST_F(SearchCandidatesTest, OneSearchOfAStoreAtATimeHoldsItsCandidates) {
  const std::int64_t version = addMessage(inbox_, "quarterly figures");
  index();
  useCriteria(subject("quarterly"), {inbox_});
  // Declared first, so that a failed check lets the lock go before the future waits.
  std::future<bool> second;
  std::unique_lock<std::mutex> held;
  // From here this thread owns the store's lock, as a running search does until its statement has
  // finished.
  ASSERT_TRUE(candidates(held));
  ASSERT_TRUE(held.owns_lock()) << "kept until the search's statement has read the table";

  // A second search of the store waits; one of another store does not.
  second = std::async(std::launch::async, [&] {
    // This call gets through the query and stops at lockIndexedIds, before its DELETE, so the
    // first search's rows stay as they are.
    std::unique_lock<std::mutex> lock;
    return candidates(lock) && lock.owns_lock();
  });
  // A timeout is the expected outcome: the second search must still be waiting after 300 ms.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    // A different namespace has a mutex of its own, so this returns at once although the store's
    // lock is held.
    const std::unique_lock<std::mutex> another = lockIndexedIds(indexingGuid(0x99, 9, 9));
    EXPECT_TRUE(another.owns_lock());
  }
  EXPECT_EQ(indexedIds(), (std::set<std::int64_t>{version}));
  held.unlock();
  ASSERT_EQ(second.wait_for(vesk::testing::kWaitBound), std::future_status::ready);
  // True only if the second search used the index and came away owning the lock.
  EXPECT_TRUE(second.get());
}

}  // namespace
