// The cleanup service over a real profile: the slicing of its period and the attachment
// interval, the scheduled cleanups with opened messages put aside, statistics updates,
// the removal of aged attachments, writers holding rows of a pass, and the service's
// thread on the replaceable clock.

#include "dbserver/server/DbCleanupService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/AttachAging/AttachAgingSupport.h"
#include "config/Registry/RegistrySchema.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/server/testing/ServiceTesting.h"
#include "platform/TimeStamps.h"
#include "platform/kernel/Clock.h"
#include "platform/kernel/ManualClock.h"
#include "platform/testing/WaitBound.h"
#include "sqlclient/Factories.h"

namespace {

using namespace vesk::testing;

constexpr LONGLONG kDay = 864000000000LL;

// An aging keeper that read the product values given, which are removed again.
std::unique_ptr<AttachAgingSupport::AttachAgingKeeper> agingWith(std::optional<DWORD> interval, DWORD enabled) {
  const std::wstring key = RegistrySchema::instance().getProductKey();
  if (interval) seed::value(HKEY_CURRENT_USER, key, L"AttachmentCleanupInterval", REG_DWORD, seed::dword(*interval));
  seed::value(HKEY_CURRENT_USER, key, L"DeleteOldAttachments", REG_DWORD, seed::dword(enabled));
  auto keeper = std::make_unique<AttachAgingSupport::AttachAgingKeeper>();
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ALL_ACCESS, &opened) == ERROR_SUCCESS) {
    RegDeleteValueW(opened, L"AttachmentCleanupInterval");
    RegDeleteValueW(opened, L"DeleteOldAttachments");
    RegCloseKey(opened);
  }
  return keeper;
}

class CleanupServiceTest : public ServiceFixture {
 protected:
  DbCleanupService& service(ULONG period = 0, AttachAgingSupport::AttachAgingKeeper* aging = nullptr) {
    DbCleanupService::Settings settings;
    settings.cleanupPeriod = [period] { return period; };
    settings.aging = aging;
    service_ = std::make_unique<DbCleanupService>(group_, std::move(settings));
    return *service_;
  }
  // The slices (numbered from 1 over all calls) after which the attachment pass is due.
  static std::vector<unsigned> dueSlices(DbCleanupService& cleanup, unsigned calls) {
    std::vector<unsigned> due;
    unsigned slice = 1;
    for (unsigned call = 1; call <= calls; ++call) {
      const auto wait = cleanup.computeWaitTime(slice);
      slice = wait.lastSlice ? 1 : slice + 1;
      if (wait.attachmentDue) due.push_back(call);
    }
    return due;
  }
  // A store with its Inbox; the store's GUID.
  Guid storeWithInbox(unsigned number = 1) {
    const Guid store = addStore(number);
    DbTransaction transaction(connection(store));
    addFolder(transaction, inbox(number), root(number), "IPF.Note");
    transaction.commit();
    return store;
  }
  static Guid inbox(unsigned number = 1) { return serviceGuid(0x53, number); }
  // A message version never saved (scheduled for cleanup at its creation) with a text.
  static std::int64_t shadow(DbTransaction& transaction, const Guid& id) {
    const std::int64_t version = transaction.dbProc_create_shadow_message(id, inbox(), otMessage);
    writeString(transaction, version, 0x0037, std::string(200, 's'));
    return version;
  }
  std::shared_ptr<OpenMessageGuard> open(const Guid& id) {
    std::shared_ptr<OpenMessageGuard> guard;
    EXPECT_EQ(group_->openObject(0, this, id, true, false, guard), S_OK);
    return guard;
  }
  std::int64_t rows(const Guid& store, const std::string& sql, const Guid& id) {
    DbTransaction transaction(connection(store), DbTransactionKind::readOnly);
    return count(transaction, sql, id);
  }
  std::int64_t rows(const Guid& store, const std::string& sql) {
    DbTransaction transaction(connection(store), DbTransactionKind::readOnly);
    return count(transaction, sql);
  }
  void performCleanup(const Guid& store) { service_->performCleanup(group_->getDbConnection(store, true, true)); }

  std::unique_ptr<DbCleanupService> service_;
};

TEST_F(CleanupServiceTest, PeriodsAreCutIntoSlicesAndEverySliceCountsAMinuteTowardsTheAttachmentPass) {
  const auto aging = agingWith(std::nullopt, 1);
  struct Case {
    ULONG period;
    std::vector<DWORD> waits;
    std::vector<bool> last;
  };
  for (const Case& c :
       {Case{10000, {10000, 10000}, {true, true}}, Case{90000, {45000, 45000, 45000}, {false, true, false}},
        Case{0, {60000, 60000, 60000, 60000, 60000, 60000}, {false, false, false, false, true, false}}}) {
    DbCleanupService& cleanup = service(c.period, aging.get());
    unsigned slice = 1;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      const auto wait = cleanup.computeWaitTime(slice);
      EXPECT_EQ(wait.milliseconds, c.waits[i]) << c.period << " slice " << slice;
      EXPECT_EQ(wait.lastSlice, c.last[i]) << c.period << " slice " << slice;
      slice = wait.lastSlice ? 1 : slice + 1;
    }
  }

  // A 10 s period: the interval is the period (a quarter the first time), due each run.
  EXPECT_EQ(dueSlices(service(10000, aging.get()), 4), (std::vector<unsigned>{1, 2, 3, 4}));
  // The defaults: a quarter of two hours first, then two hours.
  EXPECT_EQ(dueSlices(service(0, aging.get()), 31 + 121 * 2), (std::vector<unsigned>{31, 152, 273}));
}

TEST_F(CleanupServiceTest, WithAgingOffTheIntervalRestartsWithoutAnAttachmentPass) {
  const auto aging = agingWith(std::nullopt, 0);
  DbCleanupService& cleanup = service(0, aging.get());
  EXPECT_TRUE(dueSlices(cleanup, 31).empty());
  EXPECT_TRUE(cleanup.isFirstAttachmentPassDone());
}

TEST_F(CleanupServiceTest, TheLongestRegistryIntervalDoesNotWrapTheSliceCount) {
  const auto aging = agingWith(0xFFFFFFFFu, 1);
  // 0xFFFFFFFF / 4 ms first, then 0xFFFFFFFF ms: a 32-bit product of slices and 60000
  // would wrap at slice 71583 and never pass the interval.
  const std::vector<unsigned> due = dueSlices(service(0, aging.get()), 17896 + 71583);
  EXPECT_EQ(due, (std::vector<unsigned>{17896, 17896 + 71583}));
}

TEST_F(CleanupServiceTest, OpenedMessagesArePostponedAndCleanedOnceClosed) {
  setOnline(true);
  const Guid store = storeWithInbox();
  const Guid opened = serviceGuid(0x60, 1), closed = serviceGuid(0x60, 2);
  {
    DbTransaction transaction(connection(store));
    shadow(transaction, opened);
    shadow(transaction, closed);
    transaction.commit();
  }
  service();
  auto guard = open(opened);
  performCleanup(store);
  EXPECT_EQ(rows(store, "select count(*) from object where id = ?", closed), 0);
  EXPECT_EQ(rows(store, "select count(*) from object where id = ?", opened), 1);
  EXPECT_EQ(rows(store, "select count(*) from scheduled_cleanups"), 0);
  EXPECT_EQ(rows(store, "select count(*) from postponed_cleanups where id = ?", opened), 1);
  const DWORD freedFirst = freedBytes();
  EXPECT_GT(freedFirst, 200u);
  const Guid namespaceGuid = connection(store)->getNamespaceGuid();
  EXPECT_EQ(indexing_->removed(), (std::vector<std::pair<Guid, ULONG>>{{namespaceGuid, 1}}));

  guard.reset();
  // Nothing scheduled: the postponed cleanups are scheduled again, then carried out.
  performCleanup(store);
  EXPECT_EQ(rows(store, "select count(*) from scheduled_cleanups where id = ?", opened), 1);
  EXPECT_EQ(rows(store, "select count(*) from postponed_cleanups"), 0);
  performCleanup(store);
  EXPECT_EQ(rows(store, "select count(*) from object where id = ?", opened), 0);
  EXPECT_GT(freedBytes(), freedFirst);
  EXPECT_EQ(indexing_->removed().size(), 2u);

  // Offline the counter stays.
  setOnline(false);
  {
    DbTransaction transaction(connection(store));
    shadow(transaction, serviceGuid(0x60, 3));
    transaction.commit();
  }
  const DWORD freedOnline = freedBytes();
  performCleanup(store);
  EXPECT_EQ(freedBytes(), freedOnline);
}

TEST_F(CleanupServiceTest, AThousandScheduledRowsAreWorkedOffPerPass) {
  const Guid store = storeWithInbox();
  {
    DbTransaction transaction(connection(store));
    transaction.executeImmediate(
        "execute block as declare i integer = 0; begin while (i < 2500) do begin "
        "insert into scheduled_cleanups (id) values (gen_uuid()); i = i + 1; end end");
    transaction.commit();
  }
  service();
  for (const std::int64_t left : {1500, 500, 0}) {
    performCleanup(store);
    EXPECT_EQ(rows(store, "select count(*) from scheduled_cleanups"), left);
  }
}

TEST_F(CleanupServiceTest, AStatisticsUpdateRebuildsThePoolsOnce) {
  const Guid first = storeWithInbox(1), second = storeWithInbox(2);
  service(10000);
  const auto poolOf = [&](const Guid& store) { return connection(store)->getMainStorage(); };
  // Nothing due: the pools stay.
  const auto before = poolOf(first);
  service_->runCleanupService(true, false);
  EXPECT_EQ(poolOf(first), before);
  for (const Guid& store : {first, second}) {
    DbTransaction transaction(connection(store));
    // Three events against a threshold of 0: the next threshold (4) lies above them.
    transaction.executeImmediate("update info set scheduled_stats_update = 0");
    count(transaction, "select gen_id(gen_event_id, 3 - gen_id(gen_event_id, 0)) from rdb$database");
    transaction.commit();
  }
  service_->runCleanupService(true, false);
  const auto rebuilt = poolOf(first);
  EXPECT_NE(rebuilt, before);
  EXPECT_EQ(rows(first, "select count(*) from info where scheduled_stats_update = 4"), 1);
  EXPECT_EQ(rows(second, "select count(*) from info where scheduled_stats_update = 4"), 1);
  service_->runCleanupService(true, false);
  EXPECT_EQ(poolOf(first), rebuilt);
}

TEST_F(CleanupServiceTest, AgedAttachmentsGoFromTheStoredBoundOnPastOpenedMessages) {
  const Guid store = storeWithInbox();
  const auto note = [&](DbTransaction& transaction, unsigned number, LONGLONG ageInDays, const char* cls) {
    const Guid id = serviceGuid(0x61, number);
    const std::int64_t version = addMessage(transaction, id, inbox(), cls);
    writeNumber(transaction, version, 0x3008, PT_SYSTIME, fileTimeToInt64(fileTimeNow()) - ageInDays * kDay);
    std::int64_t attachment = 0;
    sqlClientUtils::getNotNull(transaction.dbProc_create_shadow_attach(serviceGuid(0x62, number), id),
                               "new_object_version", attachment, E_FAIL);
    transaction.dbProc_attach_message_subobject(version, attachment);
    return version;
  };
  std::int64_t openVersion = 0;
  {
    DbTransaction transaction(connection(store));
    note(transaction, 1, 400, "IPM.Note");
    openVersion = note(transaction, 2, 400, "IPM.Note.Opened");
    note(transaction, 3, 400, "IPM.Appointment");
    note(transaction, 4, 400, "IPM.Note");
    note(transaction, 5, 10, "IPM.Note");  // young: the walk ends here
    note(transaction, 6, 400, "IPM.Note");
    transaction.commit();
  }
  const auto attachments = [&](unsigned number) {
    return rows(store, "select count(*) from object where object_type = 'at' and id = ? and is_visible = 'T'",
                serviceGuid(0x62, number));
  };
  service(10000);
  auto guard = open(serviceGuid(0x61, 2));
  service_->runCleanupService(false, true);  // a full pass with the attachment pass after it
  EXPECT_EQ(attachments(1), 0);
  EXPECT_EQ(attachments(2), 1);  // opened
  EXPECT_EQ(attachments(3), 1);  // not a note
  EXPECT_EQ(attachments(4), 0);
  EXPECT_EQ(attachments(5), 1);  // young
  EXPECT_EQ(attachments(6), 1);  // after the young one
  {
    DbTransaction transaction(connection(store), DbTransactionKind::readOnly);
    const auto bound = transaction.prepare("select attach_cleanup from info");
    bound->Execute();
    ASSERT_TRUE(bound->Fetch());
    std::int64_t value = 0;
    bound->Get(1, value);
    EXPECT_EQ(value, openVersion);
  }
  guard.reset();
  service_->runCleanupService(true, true);
  EXPECT_EQ(attachments(2), 0);
}

// The writer's side of a row lock: a transaction of its own on the store file.
struct RowWriter {
  RowWriter(const std::string& path, std::int64_t version) : session(path, "CLIENT") {
    transaction = SqlClient::TransactionFactory(session.database(), SqlClient::AccessMode::Write,
                                                SqlClient::IsolationLevel::ReadCommittedRecordVersion,
                                                SqlClient::LockResolution::Wait, 0);
    transaction->Start();
    auto update = SqlClient::StatementFactory(session.database(), transaction,
                                              "update property set number = number where object_version = ?");
    update->Set(1, version);
    update->Execute();
  }
  SqlSession session;
  SqlClient::ITransactionPtr transaction;
};

class CleanupLockTest : public CleanupServiceTest {
 protected:
  void SetUp() override {
    store_ = storeWithInbox();
    DbTransaction transaction(connection(store_));
    scheduledVersion_ = shadow(transaction, scheduled_);
    addMessage(transaction, written_, inbox());
    transaction.commit();
    path_ = utf::wideToUtf8(group_->getDatabasePath(connection(store_)->getNamespaceGuid().toWString(), false));
  }
  Guid store_;
  const Guid scheduled_ = serviceGuid(0x63, 1);
  const Guid written_ = serviceGuid(0x63, 2);
  std::int64_t scheduledVersion_ = 0;
  std::string path_;
};

// Why the pass does not wait on rows: a writer holding a row the pass needs and then
// asking for exclusive access to its message (as a transacted write does) waits for
// the registry lock, while a pass that waits on rows under that lock waits for the
// writer. Neither moves until the writer's transaction is ended from outside.
TEST_F(CleanupLockTest, AWaitingPassUnderTheRegistryLockAndAWriterDeadlock) {
  auto writer = std::make_shared<RowWriter>(path_, scheduledVersion_);
  auto guard = open(written_);
  const auto registry = group_->getOpenedMessages();
  auto passHoldsLock = std::make_shared<std::promise<void>>();
  auto held = passHoldsLock->get_future();
  auto passDone = std::make_shared<std::atomic<bool>>(false);
  auto writerDone = std::make_shared<std::atomic<bool>>(false);
  const auto group = group_;
  const Guid id = scheduled_, store = store_;
  std::thread pass([=] {
    const CLockGuard opened(registry->registryLock());
    passHoldsLock->set_value();
    try {
      DbTransaction waiting(group->getDbConnection(store, true, true), DbTransactionKind::shared);
      sqlClientUtils::bindAndExecute(waiting.prepare("select del_object_version from perform_cleanup_for(?)"), id)
          ->Fetch();
      waiting.commit();
    } catch (const std::exception&) {
    }
    *passDone = true;
  });
  held.wait();
  std::thread write([=] {
    if (guard->lockExclusive() == S_OK) guard->unlockExclusive();
    *writerDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(*passDone);
  EXPECT_FALSE(*writerDone);
  // Ending the writer's transaction breaks the cycle.
  writer->transaction->Rollback();
  pass.join();
  write.join();
  EXPECT_TRUE(*passDone);
  EXPECT_TRUE(*writerDone);
}

TEST_F(CleanupLockTest, APassMeetingAWritersRowEndsAtOnceAndTheNextOneCleans) {
  auto writer = std::make_shared<RowWriter>(path_, scheduledVersion_);
  auto guard = open(written_);
  service(10000);
  DbCleanupService* cleanup = service_.get();
  std::atomic<bool> writerDone{false};
  std::thread write([&] {
    // The writer reaches exclusive access while the pass may hold the registry lock.
    if (guard->lockExclusive() == S_OK) guard->unlockExclusive();
    writerDone = true;
  });
  EXPECT_TRUE(endsWithin([=] { cleanup->runCleanupService(false, false); }));
  write.join();
  EXPECT_TRUE(writerDone);
  EXPECT_EQ(rows(store_, "select count(*) from object where id = ?", scheduled_), 1);
  EXPECT_EQ(rows(store_, "select count(*) from scheduled_cleanups where id = ?", scheduled_), 1);

  writer->transaction->Commit();
  service_->runCleanupService(false, false);
  EXPECT_EQ(rows(store_, "select count(*) from object where id = ?", scheduled_), 0);
}

TEST_F(CleanupServiceTest, TheThreadFollowsTheClockAndEndsWhenTheGroupCloses) {
  auto clock = std::make_shared<vesk::kernel::ManualClock>(1000);
  vesk::kernel::ClockOverride installed(clock);
  const Guid store = storeWithInbox();
  {
    DbTransaction transaction(connection(store));
    shadow(transaction, serviceGuid(0x64, 1));
    transaction.commit();
  }
  factory_->realServices = true;
  group_->countClient(0);
  group_->activate();
  // Five slices of a minute make the first full pass. Other threads sleep on the clock
  // too, so it moves a minute at a time, giving each slice's pass time to end.
  const auto cleaned = [&] {
    return rows(store, "select count(*) from object where id = ?", serviceGuid(0x64, 1)) == 0;
  };
  int minutes = 0;
  for (; minutes < 15 && !cleaned(); ++minutes) {
    ASSERT_TRUE(clock->awaitTimedWaiters(1, vesk::testing::kWaitBound));
    clock->advance(60000);
    for (int poll = 0; poll < 15 && !cleaned(); ++poll) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(cleaned());
  EXPECT_GE(minutes, 5);
  // Closing during a pass waits for its end only.
  ASSERT_TRUE(clock->advanceToNextDeadline(vesk::testing::kWaitBound));
  const auto group = group_;
  EXPECT_TRUE(endsWithin([group] { group->close(0); }));
  EXPECT_EQ(factory_->count("cleanup start"), 0);
}

}  // namespace
