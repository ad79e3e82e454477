// The body-eviction service over a real store: which messages keep their bodies, the
// keep count and size limit, opened messages, the short cut after a complete run, the
// access times, the freed-bytes counter, and the report requests against a scripted
// synchronizator on the replaceable clock.

#include "dbserver/server/DbBodyEvictionService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/ObjectTypes.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/server/testing/ServiceTesting.h"
#include "platform/TimeStamps.h"
#include "platform/kernel/Clock.h"
#include "platform/kernel/ManualClock.h"
#include "platform/testing/WaitBound.h"

namespace {

using namespace vesk::testing;

constexpr USHORT kHeadersOnly = 0xAF0F;
constexpr USHORT kSyncNever = 0xAF0D;
constexpr USHORT kServerName = 0xAF0C;
constexpr USHORT kMessageVersion = 0xAF04;

// Calls the service's methods directly on the test's thread, so each test decides when a run
// happens and can look at the service's state in between.
class EvictionTest : public ServiceFixture {
 protected:
  // A store with an Inbox; the folders of the other cases are made on demand.
  void SetUp() override {
    store_ = addStore(1);
    DbTransaction transaction(connection(store_));
    addFolder(transaction, inbox_, root(1), "IPF.Note");
    transaction.commit();
    // The eviction thread is not started here; the service does nothing until a test calls it.
    service_ = std::make_unique<DbBodyEvictionService>(group_);
  }

 public:
  // A message of the class in the folder, modified `minute` minutes after a fixed time,
  // with a plain body of the length and an HTML body of the size.
  std::int64_t message(DbTransaction& transaction, const Guid& id, const Guid& folder, int minute,
                       std::size_t bodyLength = 300, std::size_t htmlBytes = 1000,
                       const std::string& messageClass = "IPM.Note") {
    const std::int64_t version = addMessage(transaction, id, folder, messageClass);
    // The time counts units of 100 ns, so one minute is 600,000,000 of them. A larger `minute`
    // makes the message newer, which decides the order of eviction.
    writeNumber(transaction, version, 0x3008, PT_SYSTIME, 133000000000000000LL + minute * 600000000LL);
    // Bodies of up to 255 characters are written as short strings and longer ones as long strings,
    // so the length a test picks also picks the storage.
    if (bodyLength > 255) {
      writeLongString(transaction, version, 0x1000, std::string(bodyLength, 'b'));
    } else {
      writeString(transaction, version, 0x1000, std::string(bodyLength, 'b'));
    }
    if (htmlBytes != 0) writeLongBinary(transaction, version, 0x1013, std::string(htmlBytes, 'h'));
    // Kept so that a test can later change the properties of this same version.
    versions_[id] = version;
    return version;
  }

 protected:
  // Whether the message's body went (its message version was reset).
  bool evicted(const Guid& id) {
    DbTransaction transaction(connection(store_), DbTransactionKind::readOnly);
    const std::int64_t version = visibleVersion(transaction, id);
    // message() writes no such property, so a row for the visible version means that the eviction
    // put it there.
    const auto found = sqlClientUtils::bindAndExecute(
        transaction.prepare("select count(*) from property where object_version = ? and prop_id = ?"), version,
        dbPropId(kMessageVersion));
    std::int64_t rows = 0;
    if (found->Fetch()) found->Get(1, rows);
    return rows != 0;
  }
  void run(DWORD keep, DWORD limit, bool accessTimesSaved = false) {
    // Goes past runEvictionService(), so the keep count and the limit come from the test and not
    // from the profile, and no access times are collected or saved.
    service_->runEvictionServiceForConnection(*group_, store_, connection(store_), keep, limit, accessTimesSaved);
  }
  std::shared_ptr<OpenMessageGuard> open(const Guid& id) {
    std::shared_ptr<OpenMessageGuard> guard;
    // The message counts as open for as long as the returned guard lives; tests close it by
    // dropping the guard.
    EXPECT_EQ(group_->openObject(0, this, id, false, false, guard), S_OK);
    return guard;
  }

  Guid store_;
  const Guid inbox_ = serviceGuid(0x53, 1);
  std::map<Guid, std::int64_t> versions_;
  std::unique_ptr<DbBodyEvictionService> service_;
};

// One message per rule, all judged by a single run with nothing kept for being recent. A body that
// stays must therefore owe it to the rule its case names.
TEST_F(EvictionTest, WhatKeepsItsBody) {
  // Needed for the freed-bytes check at the end, since the counter ignores additions while the
  // profile is offline.
  setOnline(true);
  struct Case {
    const char* name;
    bool evicted;
    std::function<void(EvictionTest&, DbTransaction&, const Guid&)> make;
  };
  const Guid drafts = serviceGuid(0x54, 1), outbox = serviceGuid(0x54, 2), serverOutbox = serviceGuid(0x54, 3),
             contacts = serviceGuid(0x54, 4), calendar = serviceGuid(0x54, 5), syncNever = serviceGuid(0x54, 6);
  {
    DbTransaction transaction(connection(store_));
    for (const Guid& folder : {drafts, outbox, serverOutbox}) addFolder(transaction, folder, root(1), "IPF.Note");
    addFolder(transaction, contacts, root(1), "IPF.Contact");
    addFolder(transaction, calendar, root(1), "IPF.Appointment");
    // The mark is on the folder and not on its message, unlike the "sync-never" case below, which
    // marks the message itself.
    writeNumber(transaction, addFolder(transaction, syncNever, root(1), "IPF.Note"), kSyncNever, PT_BOOLEAN, 1);
    writeString(transaction, visibleVersion(transaction, serverOutbox), kServerName, "OutBox");
    // The store names Drafts, the root folder names Outbox; an unreadable value comes first.
    const std::int64_t storeVersion = visibleVersion(transaction, store_);
    // The entry ids are what tells these two folders apart from ordinary ones; their class,
    // "IPF.Note", is the same as the Inbox's.
    writeBinary(transaction, storeVersion, 0x36D7, PT_BINARY,
                EntryId::fromComponents(store_, otFolder, drafts).bytes());
    writeBinary(transaction, storeVersion, 0x35E2, PT_BINARY, "not an entry id");
    writeBinary(transaction, visibleVersion(transaction, root(1)), 0x35E2, PT_BINARY,
                EntryId::fromComponents(store_, otFolder, outbox).bytes());
    transaction.commit();
  }
  // Builds a case from a folder and message flags. With flags 0 the property is not written at
  // all, so the plain cases also cover a message without flags.
  const auto in = [](Guid folder, int flags = 0) {
    return [folder, flags](EvictionTest& test, DbTransaction& transaction, const Guid& id) {
      const std::int64_t version = test.message(transaction, id, folder, 1);
      if (flags != 0) writeNumber(transaction, version, 0x0E07, PT_LONG, flags);
    };
  };
  const Guid inbox = inbox_;
  const std::vector<Case> cases = {
      {"plain message", true, in(inbox)},
      {"unsent in a calendar", true, in(calendar, 8)},
      {"headers only with a long body", true,
       [inbox](EvictionTest& test, DbTransaction& transaction, const Guid& id) {
         // 129 characters and no HTML body: the shortest headers-only body that is still evicted.
         // The next case, one character shorter, keeps its body.
         writeNumber(transaction, test.message(transaction, id, inbox, 1, 129, 0), kHeadersOnly, PT_LONG, 1);
       }},
      {"headers only with a short body", false,
       [inbox](EvictionTest& test, DbTransaction& transaction, const Guid& id) {
         writeNumber(transaction, test.message(transaction, id, inbox, 1, 128, 0), kHeadersOnly, PT_LONG, 1);
       }},
      {"in Drafts", false, in(drafts)},
      {"in Outbox", false, in(outbox)},
      {"in the server's outbox", false, in(serverOutbox)},
      {"in a contacts folder", false, in(contacts)},
      {"in a sync-never folder", false, in(syncNever)},
      {"unsent", false, in(inbox, 8)},
      {"submitted", false, in(inbox, 4)},
      {"a report", false,
       [inbox](EvictionTest& test, DbTransaction& transaction, const Guid& id) {
         test.message(transaction, id, inbox, 1, 300, 1000, "Report.IPM.Note.NDR");
       }},
      {"sync-never", false,
       [inbox](EvictionTest& test, DbTransaction& transaction, const Guid& id) {
         writeNumber(transaction, test.message(transaction, id, inbox, 1), kSyncNever, PT_BOOLEAN, 1);
       }},
      {"changed locally", false,
       [inbox](EvictionTest& test, DbTransaction& transaction, const Guid& id) {
         const std::int64_t version = test.message(transaction, id, inbox, 1);
         // Set directly in the table, so the message looks locally changed without getting a new
         // object version.
         sqlClientUtils::bindAndExecute(
             transaction.prepare("update object set props_changed = 1 where object_version = ?"), version);
       }},
  };
  {
    DbTransaction transaction(connection(store_));
    // The position in the list is also the number in the message's id, which is how the results
    // are matched to the cases below.
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i].make(*this, transaction, serviceGuid(0x70, i));
    transaction.commit();
  }
  // A keep count of 0 protects no message for being recent, and a size limit of 0 sets no limit.
  run(0, 0);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(evicted(serviceGuid(0x70, i)), cases[i].evicted) << cases[i].name;
  // Three bodies went: 300 + 1000 bytes twice, 129 + the cut to 128 once, and more.
  EXPECT_GE(freedBytes(), 2600u);
  // The local change waits for its upload: the run is not complete.
  EXPECT_TRUE(service_->getLastRuns().empty());
}

// Covers the cap on candidates per run together with the order in which they are taken.
TEST_F(EvictionTest, FiveHundredARunNewestFirstPastTheKeptOnes) {
  setOnline(true);
  constexpr int kMessages = 520;
  {
    DbTransaction transaction(connection(store_));
    // The minute equals the index, so message 519 is the newest. Short bodies without HTML keep
    // the 520 inserts small.
    for (int i = 0; i < kMessages; ++i) message(transaction, serviceGuid(0x71, i), inbox_, i, 10, 0);
    transaction.commit();
  }
  run(10, 0);
  int evictedCount = 0;
  for (int i = 0; i < kMessages; ++i) evictedCount += evicted(serviceGuid(0x71, i)) ? 1 : 0;
  EXPECT_EQ(evictedCount, 500);
  // Both edges of the evicted range: 510 to 519 are the ten kept ones, the 500 candidates run from
  // 509 down to 10, and 0 to 9 are left over.
  for (int i : {0, 9, 509, 510, 519}) EXPECT_EQ(evicted(serviceGuid(0x71, i)), i >= 10 && i < 510) << i;
  // Not complete: the next run goes on.
  EXPECT_TRUE(service_->getLastRuns().empty());
  // The ten oldest messages are all that remains past the kept ones, so this run finishes them and
  // the newest ten still keep their bodies.
  run(10, 0);
  for (int i : {0, 9, 510, 519}) EXPECT_EQ(evicted(serviceGuid(0x71, i)), i < 510) << i;
}

TEST_F(EvictionTest, TheSizeLimitKeepsFewerThanTheKeepCount) {
  setOnline(true);
  {
    DbTransaction transaction(connection(store_));
    // Each message holds 10 + 300,000 bytes. Four of them make 1,200,040, more than the 1,048,576
    // bytes of the limit.
    for (int i = 0; i < 5; ++i) message(transaction, serviceGuid(0x72, i), inbox_, i, 10, 300000);
    transaction.commit();
  }
  // The newest three hold 900,030 bytes; with the fourth they pass 1 MiB.
  run(100, 1);
  // The keep count of 100 alone would protect all five; the limit leaves only 2, 3 and 4
  // protected.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(evicted(serviceGuid(0x72, i)), i < 2) << i;
}

// Two effects of open messages: an open message is passed over, and more than kMaxOpenedMessages
// of them make the run leave the whole store alone.
TEST_F(EvictionTest, OpenedMessagesKeepTheirBodiesAndTooManySkipTheStore) {
  setOnline(true);
  const Guid first = serviceGuid(0x73, 1), second = serviceGuid(0x73, 2);
  {
    DbTransaction transaction(connection(store_));
    message(transaction, first, inbox_, 1);
    message(transaction, second, inbox_, 2);
    transaction.commit();
  }
  std::vector<std::shared_ptr<OpenMessageGuard>> guards;
  guards.push_back(open(first));
  // These 128 ids name no message in the store, but they count as opened all the same. With
  // `first` that makes 129, one more than the maximum.
  for (unsigned i = 0; i < DbBodyEvictionService::kMaxOpenedMessages; ++i) guards.push_back(open(serviceGuid(0x74, i)));
  run(0, 0);
  // `second` is not open itself; it keeps its body because the store was skipped.
  EXPECT_FALSE(evicted(second));

  // Leaves only the guard of `first`, so the store is worked on again and just that one message is
  // protected.
  guards.resize(1);
  run(0, 0);
  EXPECT_FALSE(evicted(first));
  EXPECT_TRUE(evicted(second));
  // A message skipped as open makes the run incomplete.
  EXPECT_TRUE(service_->getLastRuns().empty());
  guards.clear();
  run(0, 0);
  EXPECT_TRUE(evicted(first));
  // With no message open and none left to evict later, the run is complete and is recorded.
  EXPECT_EQ(service_->getLastRuns().count(store_), 1u);
}

// Messages opened while a run goes on, oldest first (the run evicts newest first): each
// one that still had its body when its opening returned keeps it.
TEST_F(EvictionTest, AMessageOpenedDuringARunKeepsItsBody) {
  setOnline(true);
  constexpr int kMessages = 200;
  {
    DbTransaction transaction(connection(store_));
    for (int i = 0; i < kMessages; ++i) message(transaction, serviceGuid(0x7B, i), inbox_, i, 10, 0);
    transaction.commit();
  }
  DbBodyEvictionService* service = service_.get();
  const auto group = group_;
  const Guid store = store_;
  std::atomic<bool> done{false};
  // The run gets its connection on its own thread, while the test opens and checks messages
  // through the fixture's.
  std::thread runner([&] {
    service->runEvictionServiceForConnection(*group, store, group->getDbConnection(store, false, true), 0, 0, false);
    done = true;
  });
  std::vector<std::shared_ptr<OpenMessageGuard>> guards;
  std::vector<int> openedWithBody;
  // Every second message is opened, so the run always has unopened ones to evict in between. The
  // loop ends early once the run is over.
  for (int i = 0; i < kMessages && !done; i += 2) {
    guards.push_back(open(serviceGuid(0x7B, i)));
    // Checked after the opening has returned. A message that lost its body before that is not
    // counted, because the promise holds only from the opening on.
    if (!evicted(serviceGuid(0x7B, i))) openedWithBody.push_back(i);
  }
  runner.join();
  // Checked again after the run has ended, with the guards still alive, so nothing but the opening
  // protected these bodies.
  for (const int i : openedWithBody) EXPECT_FALSE(evicted(serviceGuid(0x7B, i))) << i;
}

TEST_F(EvictionTest, ACompleteRunIsNotRepeatedUntilSomethingChanges) {
  setOnline(true);
  const Guid unsent = serviceGuid(0x75, 1);
  std::int64_t version = 0;
  {
    DbTransaction transaction(connection(store_));
    version = message(transaction, unsent, inbox_, 1);
    // The flag 8 makes the message unsent, so it is no candidate. It does not hold the run back
    // from being complete either, which the short cut below depends on.
    writeNumber(transaction, version, 0x0E07, PT_LONG, 8);
    transaction.commit();
  }
  run(0, 0);
  ASSERT_EQ(service_->getLastRuns().count(store_), 1u);
  // Sent meanwhile, without a new object version: the run stops before its queries.
  {
    DbTransaction transaction(connection(store_));
    sqlClientUtils::bindAndExecute(
        transaction.prepare("update property set number = 0 where object_version = ? and prop_id = 3591"), version);
    transaction.commit();
  }
  run(0, 0);
  // The message could be evicted by now; it keeps its body only because the run stopped early.
  EXPECT_FALSE(evicted(unsent));
  // Other settings, or saved access times, run it again.
  run(0, 0, true);
  EXPECT_TRUE(evicted(unsent));
}

// The counterpart of the changed-locally case above, for a message that was moved. Had the run
// been recorded as complete, the short cut could hide the message after its upload.
TEST_F(EvictionTest, ALocalChangeWaitingForUploadKeepsTheRunIncomplete) {
  setOnline(true);
  {
    DbTransaction transaction(connection(store_));
    const std::int64_t version = message(transaction, serviceGuid(0x76, 1), inbox_, 1);
    // Only the flag in the object table is changed; the message stays in the Inbox and would
    // otherwise be evicted.
    sqlClientUtils::bindAndExecute(transaction.prepare("update object set has_moved = 1 where object_version = ?"),
                                   version);
    transaction.commit();
  }
  run(0, 0);
  EXPECT_FALSE(evicted(serviceGuid(0x76, 1)));
  EXPECT_TRUE(service_->getLastRuns().empty());
}

// The profile is never set online here, so the store is visited only because it has access times
// to write.
TEST_F(EvictionTest, OfflineOnlyTheAccessTimesAreWritten) {
  const Guid read = serviceGuid(0x77, 1), other = serviceGuid(0x77, 2);
  {
    DbTransaction transaction(connection(store_));
    message(transaction, read, inbox_, 1);
    message(transaction, other, inbox_, 2);
    transaction.commit();
  }
  // Taken before the access is recorded, which makes it a lower bound for the time found in the
  // database.
  const LONGLONG before = fileTimeToInt64(fileTimeNow());
  group_->recordMessageAccess(store_, read);
  group_->recordMessageAccess(store_, serviceGuid(0x77, 3));  // not in the store: nothing to write
  service_->runEvictionService();
  EXPECT_FALSE(evicted(read));
  EXPECT_FALSE(evicted(other));
  DbTransaction transaction(connection(store_), DbTransactionKind::readOnly);
  const auto written = sqlClientUtils::bindAndExecute(
      transaction.prepare("select number from property where object_version = ? and prop_id = ? and prop_type = 64"),
      visibleVersion(transaction, read), dbPropId(0xAF36));
  ASSERT_TRUE(written->Fetch());
  std::int64_t time = 0;
  written->Get(1, time);
  EXPECT_GE(time, before);
  // Taking the times again shows what was merged back. The time of the unknown message is gone as
  // well, so it is not tried again on every run.
  ConnectionGroup::StoreAccessTimes left;
  group_->takeMessageAccessTimes(left);
  EXPECT_TRUE(left.empty());
}

TEST_F(EvictionTest, TheFreedBytesCounterSaturatesAndOnlyCountsOnline) {
  const auto logger = service_->getLogger();
  // Still offline, so this addition must leave the counter untouched.
  DbBodyEvictionService::addEvictedBytes(*group_, 1000, logger);
  EXPECT_EQ(freedBytes(), 0u);
  setOnline(true);
  DbBodyEvictionService::addEvictedBytes(*group_, 0, logger);
  // Zero and negative amounts are dropped before the counter is read; cast to unsigned, -5 would
  // otherwise push it to its maximum.
  DbBodyEvictionService::addEvictedBytes(*group_, -5, logger);
  EXPECT_EQ(freedBytes(), 0u);
  DbBodyEvictionService::addEvictedBytes(*group_, 1000, logger);
  DbBodyEvictionService::addEvictedBytes(*group_, 0x6400000, logger);
  EXPECT_EQ(freedBytes(), 0x6400000u + 1000u);
  // The amount alone does not fit in 32 bits, so this fails if the sum is cut to a DWORD before it
  // is capped.
  DbBodyEvictionService::addEvictedBytes(*group_, 0x1FFFFFFFFLL, logger);
  EXPECT_EQ(freedBytes(), 0xFFFFFFFFu);
  // Concurrent additions are not lost.
  VeskRegistryUtils::setDwordProp(kMapiProfile, kService, DbBodyEvictionService::kFreedBytesTag, 0);
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&] {
      // 4 threads with 25 additions of 10 bytes each make exactly 1000; a smaller sum would mean
      // that two of them read the same old value.
      for (int i = 0; i < 25; ++i) DbBodyEvictionService::addEvictedBytes(*group_, 10, logger);
    });
  }
  for (auto& adder : adders) adder.join();
  EXPECT_EQ(freedBytes(), 1000u);
}

// Adds a clock that moves only when a test advances it, so waits of minutes and hours can be
// checked to the millisecond.
class ReportTest : public EvictionTest {
 protected:
  // The clock is installed in the constructor, before SetUp() makes the service, so the service
  // sees no other time.
  ReportTest() : clock_(std::make_shared<vesk::kernel::ManualClock>(5000)), installed_(clock_) {}

  // A report's number is also its modification minute. Higher numbers are newer, and the requests
  // come newest first.
  void addReports(const Guid& store, std::initializer_list<unsigned> numbers, const Guid& folder) {
    DbTransaction transaction(connection(store));
    for (const unsigned number : numbers) {
      const std::int64_t version =
          message(transaction, report(number), folder, static_cast<int>(number), 10, 0, "REPORT.IPM.Note.DR");
      // Together with the report class, this mark is what makes the message one whose body is
      // asked for.
      writeNumber(transaction, version, kHeadersOnly, PT_LONG, 1);
    }
    transaction.commit();
  }
  static Guid report(unsigned number) { return serviceGuid(0x78, number); }
  bool request(const Guid& store) {
    return service_->requestReportBodies(*group_, store, group_->getDbConnection(store, false, true));
  }
  // A new object version, so that the store's last report query no longer counts.
  void touch(const Guid& store) {
    DbTransaction transaction(connection(store));
    // A plain message with a fresh id: it changes the store without adding a report to the result.
    addMessage(transaction, serviceGuid(0x79, ++touches_), inbox_);
    transaction.commit();
  }
  std::vector<Guid> requested() {
    std::vector<Guid> ids;
    for (const auto& request : synchronizator().requests()) ids.push_back(request.objectId);
    // Cleared on every call, so each expectation sees just the requests made since the previous
    // one.
    synchronizator().clear();
    return ids;
  }
  ScriptedSynchronizator& synchronizator() { return *factory_->synchronizator; }

  std::shared_ptr<vesk::kernel::ManualClock> clock_;
  // Declared after clock_, because members are built in the order of declaration and this one
  // takes the finished clock.
  vesk::kernel::ClockOverride installed_;
  unsigned touches_ = 0;
};

// Each step checks both sides of a wait: one millisecond short of it nothing is sent, and at the
// full time the request goes out.
TEST_F(ReportTest, RequestsBackOffFromThreeToFortyEightMinutes) {
  addReports(store_, {1}, inbox_);
  connectSynchronizator();
  EXPECT_TRUE(request(store_));
  const auto first = synchronizator().requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].objectId, report(1));
  EXPECT_EQ(first[0].storeId, store_);
  EXPECT_EQ(first[0].flags, 0);
  EXPECT_EQ(first[0].priority, 3);
  EXPECT_EQ(first[0].value, 1);
  synchronizator().clear();
  // The second 48 shows the cap. The gaps stay below two hours, so the record is not forgotten and
  // its count keeps growing.
  for (const DWORD minutes : {3u, 6u, 12u, 24u, 48u, 48u}) {
    clock_->advance(minutes * 60000 - 1);
    touch(store_);
    EXPECT_TRUE(request(store_));
    EXPECT_TRUE(requested().empty()) << minutes;
    clock_->advance(1);
    // From the second round on, the call just made records the store as having nothing to request.
    // Without a new version, the next call would stop at that state and send nothing.
    touch(store_);
    EXPECT_TRUE(request(store_));
    EXPECT_EQ(requested(), std::vector<Guid>{report(1)}) << minutes;
  }
  // The first request and one for each of the six waits.
  EXPECT_EQ(service_->getReportRequests().at(report(1)).count, 7u);
}

TEST_F(ReportTest, AQueryWithNothingNewIsNotRepeatedForTenMinutes) {
  connectSynchronizator();
  EXPECT_TRUE(request(store_));
  // The store had no reports, so the query's result was recorded and a second call would not query
  // again.
  EXPECT_EQ(service_->getReportStates().count(store_), 1u);
  addReports(store_, {1}, inbox_);
  // The report came with a new object version: the store is queried again.
  EXPECT_TRUE(request(store_));
  EXPECT_EQ(requested(), std::vector<Guid>{report(1)});
  // The request was accepted, but the report is still headers only, so the store has to be visited
  // again.
  EXPECT_EQ(service_->getPendingReportStores().count(store_), 1u);
}

TEST_F(ReportTest, RecordsAreForgottenTwoHoursAfterTheLastRequest) {
  addReports(store_, {1, 2}, inbox_);
  connectSynchronizator();
  EXPECT_TRUE(request(store_));
  EXPECT_EQ(requested().size(), 2u);
  // The first one is downloaded meanwhile (no longer headers only).
  {
    DbTransaction transaction(connection(store_));
    sqlClientUtils::bindAndExecute(
        transaction.prepare("update property set number = 0 where object_version = ? and prop_id = ?"),
        versions_[report(1)], dbPropId(kHeadersOnly));
    transaction.commit();
  }
  // One millisecond short of the limit: report 1 is still on record, while report 2 is long past
  // its three minutes and is asked for again, which renews its time.
  clock_->advance(7200000 - 1);
  EXPECT_TRUE(request(store_));
  EXPECT_EQ(requested(), std::vector<Guid>{report(2)});
  EXPECT_EQ(service_->getReportRequests().count(report(1)), 1u);
  // Now report 1 is exactly two hours old and is dropped, while report 2's record is one
  // millisecond old. The clean-up is reached only because report 2 still needs its body.
  clock_->advance(1);
  touch(store_);
  EXPECT_TRUE(request(store_));
  EXPECT_EQ(service_->getReportRequests().count(report(1)), 0u);
  EXPECT_EQ(service_->getReportRequests().count(report(2)), 1u);
}

TEST_F(ReportTest, ARefusedRequestStopsAndForgetsFirstRequests) {
  addReports(store_, {1, 2, 3}, inbox_);
  connectSynchronizator();
  // Report 3 is accepted and report 2 refused, so report 1 is not tried. The refused call shows up
  // in the list of requests too.
  synchronizator().script({S_OK, S_FALSE});
  EXPECT_FALSE(request(store_));
  EXPECT_EQ(requested(), (std::vector<Guid>{report(3), report(2)}));
  // The accepted request is forgotten with the rest, because it was report 3's first one.
  EXPECT_TRUE(service_->getReportRequests().empty());
  EXPECT_EQ(service_->getPendingReportStores().count(store_), 1u);
  EXPECT_TRUE(request(store_));
  // The clock has not moved, so report 3 would still be in its back-off if its record had
  // survived.
  EXPECT_EQ(requested(), (std::vector<Guid>{report(3), report(2), report(1)}));
}

// The profile stays offline throughout, so whether a store is visited depends on the pending set
// alone.
TEST_F(ReportTest, PendingStoresAreAskedAgainWhileOffline) {
  const Guid other = addStore(2);
  {
    DbTransaction transaction(connection(other));
    addFolder(transaction, serviceGuid(0x53, 2), root(2), "IPF.Note");
    transaction.commit();
  }
  addReports(store_, {1}, inbox_);
  addReports(other, {2}, serviceGuid(0x53, 2));
  // Without a synchronizator both stores stay pending through the restore phase.
  EXPECT_TRUE(service_->restoreReportBodies());
  EXPECT_EQ(service_->getPendingReportStores().size(), 2u);
  connectSynchronizator();
  // Two requests show that both stores were still pending from the restore phase; offline, nothing
  // else would have led the run to them.
  service_->runEvictionService();
  EXPECT_EQ(requested().size(), 2u);
  EXPECT_EQ(service_->getPendingReportStores().size(), 2u);
  // A store whose reports are all downloaded is no longer pending and no longer asked.
  {
    DbTransaction transaction(connection(other));
    sqlClientUtils::bindAndExecute(
        transaction.prepare("update property set number = 0 where object_version = ? and prop_id = ?"),
        versions_[report(2)], dbPropId(kHeadersOnly));
    transaction.commit();
  }
  // Report 1 was asked for once, so it is due after exactly three minutes. The query of the other
  // store finds no report and takes it off the pending set.
  clock_->advance(180000);
  service_->runEvictionService();
  EXPECT_EQ(requested(), std::vector<Guid>{report(1)});
  EXPECT_EQ(service_->getPendingReportStores().count(other), 0u);
  // Six minutes are the wait after report 1's second request, so it is due again.
  clock_->advance(360000);
  // A new headers-only report alone does not bring the other store back: offline, a store that is
  // not pending is not queried.
  addReports(other, {3}, serviceGuid(0x53, 2));
  service_->runEvictionService();
  EXPECT_EQ(requested(), std::vector<Guid>{report(1)});
}

// Here the service runs on its real thread, with the replaceable clock driving its waits.
TEST_F(ReportTest, TheServiceThreadRestoresThenEvictsAndEndsWithItsGroup) {
  setOnline(true);
  const Guid old = serviceGuid(0x7A, 1);
  {
    DbTransaction transaction(connection(store_));
    message(transaction, old, inbox_, 1);
    transaction.commit();
  }
  // With the default of 100, the single message would count as recent and keep its body.
  VeskRegistryUtils::setDwordProp(kMapiProfile, 0, DbBodyEvictionService::kKeepCountTag, 0);
  factory_->realServices = true;
  connectSynchronizator();
  const auto evictedNow = [&] { return evicted(old); };
  int minutes = 0;
  // The first minute ends the ten-second restore wait and, with no reports to ask for, the restore
  // phase; the next one ends the wait before the first eviction run. The other rounds are a
  // reserve.
  for (; minutes < 5 && !evictedNow(); ++minutes) {
    // The clock may move only once the thread is waiting. Time advanced earlier would not count
    // towards a wait that begins later.
    ASSERT_TRUE(clock_->awaitTimedWaiters(1, vesk::testing::kWaitBound));
    clock_->advance(60000);
    // The eviction runs on the other thread in real time, so up to half a second is allowed for it
    // before the clock moves again.
    for (int poll = 0; poll < 25 && !evictedNow(); ++poll) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(evictedNow());
  const auto group = group_;
  // Closing the last client ends the group and its service. The clock no longer moves here, so the
  // thread can leave its wait only through the termination event.
  EXPECT_TRUE(endsWithin([group] {
    while (group->getClientCount(0) > 0) group->close(0);
  }));
}

}  // namespace
