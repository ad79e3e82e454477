/*
 * Checks the notification queue from the outside: events go in under a guard, and the expectations
 * read what came out at an advise sink. The fixture joins a queue that sorts by size to a test
 * table, which fills one version column and supplies the engine, logger and error reporter. From
 * finish the batch passes through that engine to the sink, which copies it into plain values. With
 * a client table and a synchronous sink this happens on the calling thread, so results can be read
 * straight after the guard; otherwise a test has to wait for the batch first.
 */
#include "dbserver/tables/DbTableNotifications.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/HResultException.h"
#include "dbserver/db/CDbNotificationEngine.h"
#include "platform/com/ComObject.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/testing/WaitBound.h"

namespace {

using DbTableRow::TableRowCategory;
using DbTableRow::TableRowLeaf;
using DbTableRow::TableRowPtr;
using Guard = DbTableNotifications::TableGuard;

constexpr ULONG kSize = PROP_TAG(PT_LONG, 0x0E08);
constexpr ULONG kVersionColumn = PROP_TAG(PT_I8, 0x6001);
// The cast is needed because the literal does not fit a signed 32-bit value. A sink returns this
// code to play a client that is gone.
constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BA);

// What a sink saw of one table notification.
struct Seen {
  ULONG event;
  HRESULT result;
  std::string index;
  std::string prior;
  // One number per column of the row; empty when the notification carries no row values, as for a
  // deleted row.
  std::vector<LONGLONG> values;
  ULONG alignPad;
};

// A missing key arrives as a property tagged PR_NULL and is shown as "-", which keeps it apart
// from a key whose bytes were merely compared wrongly.
std::string keyText(const SPropValue& value) {
  if (value.ulPropTag == PR_NULL) return "-";
  return InstanceKey(value.Value.bin).toBytes();
}

// Records batches and the threads they came on. The mutex guards both vectors, because a batch may
// arrive on the engine's thread while the test thread reads.
class TableSink : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<TableSink, IDbAdviseSink>()}; }

  // Copies what the tests compare into strings and numbers, so that nothing refers to the caller's
  // array after the return.
  HRESULT OnNotify(_NOTIFICATION_ARRAY* array) override {
    std::vector<Seen> batch;
    for (ULONG i = 0; i < array->count; ++i) {
      const NOTIFICATION& n = array->notifications[i];
      const TABLE_NOTIFICATION& tab = n.info.tab;
      Seen seen{tab.ulTableEvent, tab.hResult, keyText(tab.propIndex), keyText(tab.propPrior), {}, n.ulAlignPad};
      // Reads the 64-bit member without looking at the tag, which holds because the test table's
      // single column is PT_I8. Another column type would need its own case here.
      for (ULONG v = 0; v < tab.row.cValues; ++v) seen.values.push_back(tab.row.lpProps[v].Value.li.QuadPart);
      batch.push_back(std::move(seen));
    }
    // Runs before the batch is recorded and without the mutex. A test that has waited for the
    // batch can therefore rely on whatever the hook set, and the hook may block without stopping
    // readers.
    if (hook) hook();
    {
      std::lock_guard guard(mutex_);
      batches_.push_back(std::move(batch));
      threads_.push_back(std::this_thread::get_id());
    }
    changed_.notify_all();
    // The batch is already recorded, so a sink told to fail still counts the batch it failed on.
    return result;
  }

  bool waitForBatches(std::size_t count) {
    std::unique_lock guard(mutex_);
    // The predicate also covers a batch that arrived before the wait began. When the bound runs
    // out the result is false, so a lost batch fails the test and does not hang it.
    return changed_.wait_for(guard, vesk::testing::kWaitBound, [&] { return batches_.size() >= count; });
  }
  // Hands out a copy taken under the mutex; a reference could change while a later batch is being
  // appended.
  std::vector<std::vector<Seen>> batches() {
    std::lock_guard guard(mutex_);
    return batches_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard guard(mutex_);
    return threads_;
  }

  // Not guarded by the mutex, so set it before a batch can reach the sink.
  std::function<void()> hook;
  // Atomic because the test thread sets it while OnNotify may read it on another thread.
  std::atomic<HRESULT> result{S_OK};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<Seen>> batches_;
  std::vector<std::thread::id> threads_;
};
using SinkPtr = ComPtr<ComObject<TableSink>>;

// Collects message texts so that a test can see that a failure was logged; codes, severities and
// source positions are ignored.
class ErrorLogger : public ILogger {
 public:
  bool isEnabled(int, unsigned) override { return true; }
  HRESULT logException(int, unsigned, const char*, int, const char*, const std::wstring& text,
                       const std::exception& error) override {
    std::lock_guard guard(mutex_);
    // Appends the exception's narrow text by widening it byte by byte, which is enough for plain
    // ASCII messages.
    texts.push_back(text + std::wstring(error.what(), error.what() + std::strlen(error.what())));
    return S_OK;
  }
  HRESULT log(int, unsigned, const char*, int, const char*, const std::wstring& text, HRESULT) override {
    std::lock_guard guard(mutex_);
    texts.push_back(text);
    return S_OK;
  }
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function, const wchar_t* text,
              HRESULT hr) override {
    // Takes no lock itself: the overload it forwards to locks the mutex, which is not recursive.
    return log(severity, facility, file, line, function, std::wstring(text), hr);
  }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }

  std::mutex mutex_;
  std::vector<std::wstring> texts;
};

struct NoLog : IProfileLogSource {
  ComPtr<ILog> getProfileLog() override { return {}; }
};

// The table side of the queue: one column, filled with the row's version (leaf rows) or
// the negated category number (headers).
class TestTable : public ITableNotificationOwner {
 public:
  // One column fits the tag array as declared, so no larger allocation is needed. The engine is
  // checked with EXPECT because the ASSERT macros return from the function and cannot be used in a
  // constructor.
  TestTable() {
    columns_.cValues = 1;
    columns_.aulPropTag[0] = kVersionColumn;
    EXPECT_EQ(CDbNotificationEngine::create(group_, engine.put()), S_OK);
  }

  const SPropTagArray* currentColumns() const override { return &columns_; }
  void fillLeafRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values, void*) override {
    ++fills;
    // Raised while the batch is being prepared, which is how a test makes finish fail before any
    // delivery.
    if (failFill) raiseHResult(MAPI_E_CALL_FAILED, __FILE__, __LINE__, "TestTable::fillLeafRow");
    values[0].ulPropTag = columns.aulPropTag[0];
    values[0].Value.li.QuadPart = row.version;
  }
  void fillCategoryRow(const DbTableRow::TableRow& row, const SPropTagArray& columns, SPropValue* values,
                       void*) override {
    values[0].ulPropTag = columns.aulPropTag[0];
    values[0].Value.li.QuadPart = -static_cast<LONGLONG>(row.categoryNumber);
  }
  bool isClientCall() const override { return clientCall; }
  // Empty once a test has reset the engine, which makes the delivery itself fail while preparing
  // still works.
  ComPtr<IDbNotificationEngine> notificationEngine() const override { return engine; }
  boost::shared_ptr<ILogger> logger() const override { return log; }
  ErrorReporter* errorReporter() override { return &reporter; }

  bool clientCall = true;
  bool failFill = false;
  int fills = 0;
  ComPtr<IDbNotificationEngine> engine;
  boost::shared_ptr<ErrorLogger> log = boost::make_shared<ErrorLogger>();
  ErrorReporter reporter;

 private:
  NoLog group_;
  SPropTagArray columns_;
};

class TableNotifications : public ::testing::Test {
 protected:
  TableNotifications() {
    // One sort column, no categories and none expanded, so rows are ordered by ascending size
    // alone.
    SSortOrderSet bySize{1, 0, 0, {{kSize, TABLE_SORT_ASCEND}}};
    queue = std::make_shared<DbTableNotifications>(table, lock, DbTableSortParams::create(&bySize, 0));
  }

  // A leaf row sorting by size; its object and the version its values carry.
  static std::shared_ptr<TableRowLeaf> row(LONG size, std::uint8_t object, std::int64_t version = 1) {
    GUID guid{};
    // The object number goes into the last byte of an otherwise zero GUID, which is what tells the
    // rows of a test apart.
    guid.Data4[7] = object;
    auto leaf = std::make_shared<TableRowLeaf>(0, 0, Guid(guid), version, 0, 0);
    SPropValue value{kSize, 0, {.l = size}};
    leaf->sortKeys = std::make_shared<DbUtilities::PropValueArray>(1, &value);
    return leaf;
  }
  static std::string key(const TableRowPtr& row) { return row->instanceKey.toBytes(); }

  SinkPtr advise(bool synchronous = true) {
    SinkPtr sink;
    ComObject<TableSink>::create(sink);
    // Numbers are kept in the order of the calls, so connections[1] belongs to the second sink
    // advised in a test.
    connections.push_back(queue->advise(sink.get(), synchronous));
    return sink;
  }

  // The events of one guard, delivered to a synchronous sink of a client table.
  std::vector<Seen> deliver(const std::function<void()>& work) {
    const SinkPtr sink = advise();
    {
      // The inner scope ends the guard before the sink is read. If work raises, finish is skipped
      // and the guard drops the batch.
      Guard guard(queue);
      work();
      guard.finish();
    }
    // Without this, the sinks of earlier calls would stay registered and receive the batches of
    // later ones.
    queue->unadvise(connections.back());
    const auto batches = sink->batches();
    // A guard delivers at most one batch, so the front is everything. A guard that queued nothing
    // sends no batch at all, which shows here as an empty list.
    return batches.empty() ? std::vector<Seen>() : batches.front();
  }

  // The queue keeps a reference to the table, so the table is declared first and is destroyed
  // after it.
  TestTable table;
  // The tests probe the table lock through this object, which works because the queue's CLock and
  // this one refer to the same lock.
  CLock lock;
  std::shared_ptr<DbTableNotifications> queue;
  std::vector<ULONG> connections;
};

TEST_F(TableNotifications, EventsOfOneRowMerge) {
  // a and a2 are the same row in versions 10 and 11, so the delivered value tells which event
  // supplied the row values.
  const auto a = row(1, 1, 10), a2 = row(1, 1, 11), prior = row(0, 9);
  const InstanceKey none;
  // One pair of events for the same row. The first is queued with version 10 and no prior, the
  // second with version 11 and, unless it is a deletion, with a prior. For example, deleted then
  // added must arrive as one modification after that prior with value 11, because the client still
  // knows the row.
  struct Case {
    const char* what;
    ULONG first, second;
    bool valid;
    std::vector<ULONG> delivered;
    // "P" stands for the key of prior and is replaced when comparing; "-" means an empty prior,
    // and the empty text belongs to the pair that cancels out and delivers nothing.
    std::string priorSeen;
    std::vector<LONGLONG> values;
  } cases[] = {
      {"added, modified", TABLE_ROW_ADDED, TABLE_ROW_MODIFIED, true, {TABLE_ROW_ADDED}, "P", {11}},
      {"added, deleted", TABLE_ROW_ADDED, TABLE_ROW_DELETED, true, {}, "", {}},
      {"added, added", TABLE_ROW_ADDED, TABLE_ROW_ADDED, false, {TABLE_ROW_ADDED}, "-", {10}},
      {"deleted, added", TABLE_ROW_DELETED, TABLE_ROW_ADDED, true, {TABLE_ROW_MODIFIED}, "P", {11}},
      {"deleted, deleted", TABLE_ROW_DELETED, TABLE_ROW_DELETED, true, {TABLE_ROW_DELETED}, "-", {}},
      {"deleted, modified", TABLE_ROW_DELETED, TABLE_ROW_MODIFIED, false, {TABLE_ROW_DELETED}, "-", {}},
      {"modified, modified", TABLE_ROW_MODIFIED, TABLE_ROW_MODIFIED, true, {TABLE_ROW_MODIFIED}, "P", {11}},
      {"modified, deleted", TABLE_ROW_MODIFIED, TABLE_ROW_DELETED, true, {TABLE_ROW_DELETED}, "-", {}},
      {"modified, added", TABLE_ROW_MODIFIED, TABLE_ROW_ADDED, false, {TABLE_ROW_MODIFIED}, "-", {10}},
  };
  for (const auto& c : cases) {
    const std::vector<Seen> seen = deliver([&] {
      queue->addRowNotification(c.first, a->instanceKey, none, a, nullptr);
      const InstanceKey& newPrior = c.second == TABLE_ROW_DELETED ? none : prior->instanceKey;
      if (c.valid) {
        queue->addRowNotification(c.second, a->instanceKey, newPrior, a2, a);
      } else {
        try {
          queue->addRowNotification(c.second, a->instanceKey, newPrior, a2, a);
          // Records the failure without throwing, so the handler below does not mistake it for the
          // expected exception.
          ADD_FAILURE() << c.what;
        } catch (const HResultException& e) {
          EXPECT_EQ(e.getHResult(), E_INVALIDARG) << c.what;
        }
        // The refused event must neither replace the first nor be queued beside it; the delivery
        // then shows the first one unchanged.
        EXPECT_EQ(queue->queuedCount(), 1u) << c.what;
      }
    });
    // An ASSERT, because the checks below index the first element. The pair that cancels out is
    // expected to be empty and stops at the continue.
    ASSERT_EQ(seen.size(), c.delivered.size()) << c.what;
    if (seen.empty()) continue;
    EXPECT_EQ(seen[0].event, c.delivered[0]) << c.what;
    EXPECT_EQ(seen[0].index, key(a)) << c.what;
    EXPECT_EQ(seen[0].prior, c.priorSeen == "P" ? key(prior) : c.priorSeen) << c.what;
    EXPECT_EQ(seen[0].values, c.values) << c.what;
  }
}

// Queues the events in a scrambled order, so the delivered order can come only from the queue's
// comparison and not from the calls.
TEST_F(TableNotifications, TableEventsComeFirstRowsInTableOrderDoneEventsLast) {
  const auto small = row(1, 1), middle = row(2, 2), large = row(3, 3);
  const std::vector<Seen> seen = deliver([&] {
    queue->addTableNotification(TABLE_SETCOL_DONE, S_OK);
    queue->addRowNotification(TABLE_ROW_MODIFIED, middle->instanceKey, small->instanceKey, middle, nullptr);
    queue->addTableNotification(TABLE_CHANGED, 1);
    queue->addTableNotification(TABLE_SORT_DONE, S_OK);
    // A deleted row has no new version, so the old row passed last gives its place in the order.
    queue->addRowNotification(TABLE_ROW_DELETED, large->instanceKey, InstanceKey(), nullptr, large);
    queue->addRowNotification(TABLE_ROW_ADDED, small->instanceKey, InstanceKey(), small, nullptr);
    queue->addTableNotification(TABLE_RESTRICT_DONE, S_OK);
    queue->addTableNotification(TABLE_CHANGED, 2);
  });
  std::vector<std::pair<ULONG, std::string>> order;
  for (const Seen& s : seen) order.emplace_back(s.event, s.index);
  const std::vector<std::pair<ULONG, std::string>> expected{{TABLE_CHANGED, "-"},
                                                            {TABLE_CHANGED, "-"},
                                                            {TABLE_ROW_ADDED, key(small)},
                                                            {TABLE_ROW_MODIFIED, key(middle)},
                                                            {TABLE_ROW_DELETED, key(large)},
                                                            {TABLE_SORT_DONE, "-"},
                                                            {TABLE_RESTRICT_DONE, "-"},
                                                            {TABLE_SETCOL_DONE, "-"}};
  EXPECT_EQ(order, expected);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0].result, 1);  // equal table events keep the order they were queued in
  EXPECT_EQ(seen[1].result, 2);
  EXPECT_TRUE(seen[4].values.empty());  // a deleted row carries no values
  EXPECT_EQ(seen[4].prior, "-");
}

// A client reads a batch from the front, so a prior that is announced further back would name a
// row it has not met. Such a prior is replaced by that row's own prior, again and again, until it
// names an earlier row or one outside the batch.
TEST_F(TableNotifications, PriorKeysAnnouncedLaterAreFollowedToAKnownRow) {
  // Sizes 1 to 7 make the batch order a, b, c, d, x, y, z. No event is queued for outside, so it
  // counts as a row the client already has.
  const auto a = row(1, 1), b = row(2, 2), c = row(3, 3), d = row(4, 4), outside = row(9, 9);
  const auto x = row(5, 5), y = row(6, 6), z = row(7, 7);
  const std::vector<Seen> seen = deliver([&] {
    queue->addRowNotification(TABLE_ROW_ADDED, a->instanceKey, c->instanceKey, a, nullptr);
    queue->addRowNotification(TABLE_ROW_ADDED, b->instanceKey, outside->instanceKey, b, nullptr);
    queue->addRowNotification(TABLE_ROW_ADDED, c->instanceKey, d->instanceKey, c, nullptr);
    queue->addRowNotification(TABLE_ROW_ADDED, d->instanceKey, b->instanceKey, d, nullptr);
    // A circle of rows announced later: x after y after z after y.
    queue->addRowNotification(TABLE_ROW_MODIFIED, x->instanceKey, y->instanceKey, x, nullptr);
    // From x the chain runs y, z and back to y; from y it runs z and back to y. Neither reaches a
    // known row, so both end with an empty prior.
    queue->addRowNotification(TABLE_ROW_MODIFIED, y->instanceKey, z->instanceKey, y, nullptr);
    queue->addRowNotification(TABLE_ROW_MODIFIED, z->instanceKey, y->instanceKey, z, nullptr);
  });
  std::vector<std::string> priors;
  for (const Seen& s : seen) priors.push_back(s.prior);
  // a: c, then d, then b (all later than a), then the row outside the batch; c: d, then b
  // (earlier than c); d's prior b is earlier and stays. x and y end in the circle; z's
  // prior y is earlier and stays.
  EXPECT_EQ(priors, (std::vector<std::string>{key(outside), key(outside), key(b), key(b), "-", "-", key(y)}));
}

// q and r never reach the client, so s may not name either of them. Its prior is followed from r
// to q and from q to p.
TEST_F(TableNotifications, ARowAddedAndDeletedInOneBatchHandsItsPriorOn) {
  const auto p = row(1, 1), q = row(2, 2), r = row(3, 3), s = row(4, 4);
  const std::vector<Seen> seen = deliver([&] {
    queue->addRowNotification(TABLE_ROW_ADDED, q->instanceKey, p->instanceKey, q, nullptr);
    queue->addRowNotification(TABLE_ROW_ADDED, r->instanceKey, q->instanceKey, r, nullptr);
    queue->addRowNotification(TABLE_ROW_MODIFIED, s->instanceKey, r->instanceKey, s, nullptr);
    // r goes first, while q is still queued, so the prior handed on at this point is itself a row
    // that vanishes with the next call.
    queue->addRowNotification(TABLE_ROW_DELETED, r->instanceKey, InstanceKey(), nullptr, r);
    queue->addRowNotification(TABLE_ROW_DELETED, q->instanceKey, InstanceKey(), nullptr, q);
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].index, key(s));
  EXPECT_EQ(seen[0].prior, key(p));
}

TEST_F(TableNotifications, PendingDoneEventsAreReportedOnceWithTheGivenResult) {
  // With no flag set there is nothing to report, whatever the result.
  EXPECT_TRUE(deliver([&] { queue->reportTableEvents(E_FAIL); }).empty());
  const std::vector<Seen> seen = deliver([&] {
    queue->setRestrictPending(true);
    queue->setSortPending(true);
    queue->setSetColumnsPending(true);
    // Setting a flag twice still gives a single event, since it is a flag and not a count.
    queue->setSortPending(true);
    queue->reportTableEvents(MAPI_E_CALL_FAILED);
    // The first report cleared the flags, so this one adds nothing; otherwise events with S_OK
    // would show up below.
    queue->reportTableEvents(S_OK);
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].event, TABLE_SORT_DONE);
  EXPECT_EQ(seen[1].event, TABLE_RESTRICT_DONE);
  EXPECT_EQ(seen[2].event, TABLE_SETCOL_DONE);
  for (const Seen& s : seen) EXPECT_EQ(s.result, MAPI_E_CALL_FAILED);
}

TEST_F(TableNotifications, ConnectionNumbersCountFromOne) {
  const SinkPtr first = advise(), second = advise(), third = advise();
  EXPECT_EQ(connections, (std::vector<ULONG>{1, 2, 3}));
  EXPECT_TRUE(queue->unadvise(2));
  EXPECT_FALSE(queue->unadvise(2));
  EXPECT_FALSE(queue->unadvise(7));
  // The low 32 bits are 1, a number still in use. Cutting the value down to ULONG before the
  // lookup would wrongly remove the first sink.
  EXPECT_FALSE(queue->unadvise(0x100000001ull));
  // Number 2 is free again but is not reused, and the same sink may be registered a second time.
  EXPECT_EQ(queue->advise(first.get(), true), 4u);
}

TEST_F(TableNotifications, ANewSortOrderFlushesWhatWasQueuedUnderTheOldOne) {
  const auto a = row(1, 1, 21), b = row(2, 2, 22);
  const std::vector<Seen> seen = deliver([&] {
    queue->addRowNotification(TABLE_ROW_ADDED, b->instanceKey, InstanceKey(), b, nullptr);
    queue->addRowNotification(TABLE_ROW_ADDED, a->instanceKey, InstanceKey(), a, nullptr);
    SSortOrderSet descending{1, 0, 0, {{kSize, TABLE_SORT_DESCEND}}};
    queue->setSortParams(DbTableSortParams::create(&descending, 0));
    // The queued events have moved to the outgoing list, where the new order no longer touches
    // them.
    EXPECT_EQ(queue->queuedCount(), 0u);
    // Without the flush these would merge with the additions of the same rows, leaving two events
    // and not four.
    queue->addRowNotification(TABLE_ROW_MODIFIED, a->instanceKey, InstanceKey(), a, nullptr);
    queue->addRowNotification(TABLE_ROW_MODIFIED, b->instanceKey, InstanceKey(), b, nullptr);
  });
  std::vector<std::string> order;
  for (const Seen& s : seen) order.push_back(s.index);
  // The first pair is in ascending order, the second in descending order, both against the order
  // in which they were queued.
  EXPECT_EQ(order, (std::vector<std::string>{key(a), key(b), key(b), key(a)}));
  EXPECT_EQ(seen[0].values, std::vector<LONGLONG>{21});
}

TEST_F(TableNotifications, TheRowsOfTheTableRenewThePriorKeysAtTheFlush) {
  // The table as it stands at the flush: b now follows a new row n; c is no longer shown.
  struct Rows : DbTableNotifications::IPriorKeySource {
    // Leaves prior untouched for a row it has no answer for. The false for c makes the flush keep
    // the prior that was queued with it.
    bool currentPriorKey(const InstanceKey& row, InstanceKey& prior) const override {
      if (row == b->instanceKey) prior = n->instanceKey;
      if (row == n->instanceKey) prior = a->instanceKey;
      return row != c->instanceKey;
    }
    TableRowPtr a = row(1, 1), b = row(3, 3), c = row(4, 4), d = row(5, 5), n = row(2, 2);
  } rows;
  queue->attachPriorKeySource(&rows);
  // The same batch is sent twice, once with the source attached and once without, so a difference
  // comes from the source alone.
  const auto sent = [&] {
    return deliver([&] {
      queue->addRowNotification(TABLE_ROW_MODIFIED, rows.b->instanceKey, rows.a->instanceKey, rows.b, nullptr);
      queue->addRowNotification(TABLE_ROW_ADDED, rows.n->instanceKey, rows.a->instanceKey, rows.n, nullptr);
      queue->addRowNotification(TABLE_ROW_MODIFIED, rows.c->instanceKey, rows.b->instanceKey, rows.c, nullptr);
      queue->addRowNotification(TABLE_ROW_DELETED, rows.d->instanceKey, InstanceKey(), nullptr, rows.d);
    });
  };
  std::vector<std::string> priors;
  for (const Seen& seen : sent()) priors.push_back(seen.index + " after " + seen.prior);
  EXPECT_EQ(priors,
            (std::vector<std::string>{key(rows.n) + " after " + key(rows.a), key(rows.b) + " after " + key(rows.n),
                                      key(rows.c) + " after " + key(rows.b), key(rows.d) + " after -"}));
  // Once detached (a source no longer attached detaches nothing), the queued keys stand.
  queue->detachPriorKeySource(nullptr);
  // The queue holds a plain pointer and outlives rows, so the source has to be detached before the
  // test body ends.
  queue->detachPriorKeySource(&rows);
  priors.clear();
  for (const Seen& seen : sent()) priors.push_back(seen.index + " after " + seen.prior);
  // Entry 1 is b, since n sorts before it. With no source to ask, b keeps the prior a it was
  // queued with, not n.
  EXPECT_EQ(priors[1], key(rows.b) + " after " + key(rows.a));
}

TEST_F(TableNotifications, DeliveryRunsAfterTheLockIsReleased) {
  const SinkPtr sink = advise();
  std::atomic<bool> lockTaken{false};
  sink->hook = [&] {
    // Tries the lock from a second thread, because the delivering thread could pass even while
    // holding it if the lock is recursive.
    auto other = std::async(std::launch::async, [&] {
      lock.lock();
      lock.unlock();
    });
    lockTaken = other.wait_for(vesk::testing::kWaitBound) == std::future_status::ready;
  };
  const auto a = row(1, 1);
  {
    Guard guard(queue);
    queue->addRowNotification(TABLE_ROW_ADDED, a->instanceKey, InstanceKey(), a, nullptr);
    guard.finish();
  }
  ASSERT_TRUE(sink->waitForBatches(1));
  EXPECT_TRUE(lockTaken);
  // A client table's batch goes to a synchronous sink at once, unstamped.
  EXPECT_EQ(sink->threads().at(0), std::this_thread::get_id());
  EXPECT_EQ(sink->batches()[0][0].alignPad, 0u);
}

TEST_F(TableNotifications, BatchesGoToTheSinksPresentWhenTheGuardEnds) {
  // Delivery now leaves the calling thread, which is why this test waits for batches before
  // reading them.
  table.clientCall = false;
  const SinkPtr before = advise(), removed = advise();
  const auto a = row(1, 1);
  SinkPtr during;
  {
    Guard guard(queue);
    queue->addRowNotification(TABLE_ROW_ADDED, a->instanceKey, InstanceKey(), a, nullptr);
    // Joins after the event was queued and still gets it, while the sink removed next gets
    // nothing: the sinks are chosen at finish and not when an event is queued.
    during = advise();
    EXPECT_TRUE(queue->unadvise(connections[1]));
    guard.finish();
  }
  ASSERT_TRUE(before->waitForBatches(1));
  ASSERT_TRUE(during->waitForBatches(1));
  // The synchronizator's batches carry the sequence marker and go through the engine's thread.
  EXPECT_EQ(before->batches()[0][0].alignPad, 0x1000000u);
  EXPECT_NE(before->threads()[0], std::this_thread::get_id());
  EXPECT_TRUE(removed->batches().empty());
}

TEST_F(TableNotifications, ASinkOfAVanishedClientIsDroppedAtTheNextBatchWithNotifications) {
  // Two failing sinks are needed: one is unadvised by hand to show it was still registered, the
  // other is left for the queue to remove.
  const SinkPtr kept = advise(), gone = advise(), alsoGone = advise();
  gone->result = kServerUnavailable;
  alsoGone->result = kServerUnavailable;
  const auto a = row(1, 1);
  const auto batch = [&](bool withNotification) {
    Guard guard(queue);
    if (withNotification) queue->addRowNotification(TABLE_ROW_MODIFIED, a->instanceKey, InstanceKey(), a, nullptr);
    guard.finish();
  };
  batch(true);
  // An empty batch does not go through the sinks, so the failed ones stay registered.
  batch(false);
  EXPECT_TRUE(queue->unadvise(connections[2]));  // still there after a batch without notifications
  batch(true);
  EXPECT_EQ(kept->batches().size(), 2u);
  EXPECT_EQ(gone->batches().size(), 1u);
  // The third batch had something to send and removed the sink first, so its number is already
  // unknown and its count stayed at one.
  EXPECT_FALSE(queue->unadvise(connections[1]));
}

TEST_F(TableNotifications, AFailedDeliveryIsReportedAndTheOperationGoesOn) {
  advise();
  // With no engine the batch is prepared as usual and fails only at the delivery, which finish
  // must swallow.
  table.engine.reset();
  const auto a = row(1, 1);
  {
    Guard guard(queue);
    queue->addRowNotification(TABLE_ROW_ADDED, a->instanceKey, InstanceKey(), a, nullptr);
    EXPECT_NO_THROW(guard.finish());
  }
  _DbError* record = nullptr;
  ASSERT_EQ(table.reporter.getLastError(E_POINTER, &record), S_OK);
  EXPECT_NE(record, nullptr);
  // The record handed out belongs to the caller and has to be freed here.
  freeDbError(record);
  EXPECT_FALSE(table.log->texts.empty());
}

TEST_F(TableNotifications, AFailureToPrepareReleasesTheLockAndDeliversNothing) {
  const SinkPtr sink = advise();
  table.failFill = true;
  const auto a = row(1, 1);
  {
    Guard guard(queue);
    queue->addRowNotification(TABLE_ROW_ADDED, a->instanceKey, InstanceKey(), a, nullptr);
    try {
      guard.finish();
      ADD_FAILURE();
    } catch (const HResultException& e) {
      EXPECT_EQ(e.getHResult(), MAPI_E_CALL_FAILED);
    }
    // The guard is still alive at this point, so a free lock proves that finish released it and
    // not the destructor.
    EXPECT_TRUE(std::async(std::launch::async, [&] {
                  if (!lock.tryLock()) return false;
                  lock.unlock();
                  return true;
                }).get());
  }
  // A guard that ends without finish (its operation failed) drops its batch.
  table.failFill = false;
  {
    // Filling works again here, so the missing finish is the only reason this batch is not
    // delivered.
    Guard guard(queue);
    queue->addRowNotification(TABLE_ROW_ADDED, a->instanceKey, InstanceKey(), a, nullptr);
  }
  EXPECT_EQ(queue->queuedCount(), 0u);
  EXPECT_TRUE(sink->batches().empty());
  EXPECT_TRUE(lock.tryLock());
  lock.unlock();
}

}  // namespace
