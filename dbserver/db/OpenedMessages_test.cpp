/*
 * Checks how a registry of opened messages arbitrates between soft and hard openings of one
 * message. A successful opening hands out a guard without blocking; the guard's wait() then tells
 * whether the access was granted, lockExclusive() and unlockExclusive() bracket a soft save, and
 * closing the guard gives its share back. The blocking tests put one side on another thread, see
 * that it is still waiting after a short time, release the other side and require the call to end
 * within a bound. Some tests also attach a notification engine to see when a message is announced.
 */
#include "dbserver/db/OpenedMessages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/HResultException.h"
#include "common/ObjectTypes.h"
#include "comsupport/EntryId.h"
#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/testing/WaitBound.h"

namespace {

using vesk::testing::RecordingAdviseSink;
using GuardPtr = std::shared_ptr<OpenMessageGuard>;
using namespace std::chrono_literals;

constexpr int kSoft = 1;
constexpr int kHard = 2;
// How long a blocked call is watched to see that it waits.
constexpr auto kStillWaiting = 50ms;
// The bound of every wait for a call that must end.
constexpr auto kBound = vesk::testing::kWaitBound;

struct TestGroup : IProfileLogSource {
  ComPtr<ILog> getProfileLog() override { return {}; }
};

// The async policy is required: with a deferred task wait_for returns neither timeout nor ready,
// so waits() and ends() would both be false. The destructor of the returned future blocks until f
// has finished.
template <class F>
auto onThread(F f) {
  return std::async(std::launch::async, std::move(f));
}

// Runs f on a thread of its own and waits for it.
template <class F>
void onOtherThread(F f) {
  std::thread(std::move(f)).join();
}

// True means only that the call has not ended within 50 ms, which also holds for a thread that has
// barely started. The tests therefore follow it with a release and ends().
template <class T>
bool waits(std::future<T>& f) {
  return f.wait_for(kStillWaiting) == std::future_status::timeout;
}

template <class T>
bool ends(std::future<T>& f) {
  return f.wait_for(kBound) == std::future_status::ready;
}

// Members are destroyed in reverse order, so group_, which the engine is created with, outlives
// both attached_ and registry_. Only the addresses of the opener tokens are passed on, so it does
// not matter that they all hold 0.
class OpenedMessagesTest : public ::testing::Test {
 protected:
  void TearDown() override { attached_.reset(); }

  // Expects the registry to hand out a guard, which does not yet mean that access is granted: a
  // waiting or busy opening passes here too and shows its result in wait(). Refusals by
  // openMessage itself are tested on the registry directly.
  GuardPtr open(int kind, const void* opener, bool modifying, bool newMessage = false) {
    GuardPtr guard;
    EXPECT_EQ(registry_->openMessage(kind, opener, message_, modifying, newMessage, guard), S_OK);
    EXPECT_TRUE(guard);
    return guard;
  }

  OpenedMessageState state() {
    const auto found = registry_->getState(message_);
    EXPECT_TRUE(found.has_value());
    return found.value_or(OpenedMessageState{});
  }

  // A granted hard writer counts twice, as a writer and as a hard opening: one soft and one hard
  // writer together give 2, 0, 0, 1.
  void expectCounts(std::uint64_t writes, std::uint64_t reads, std::uint64_t softExclusive, std::uint64_t hard) {
    const OpenedMessageState s = state();
    EXPECT_EQ(s.writeOpenings, writes);
    EXPECT_EQ(s.readOpenings, reads);
    EXPECT_EQ(s.softExclusive, softExclusive);
    EXPECT_EQ(s.hardOpenings, hard);
  }

  void expectNothingLeft() {
    EXPECT_TRUE(registry_->getOpenedMessages().empty());
    EXPECT_FALSE(registry_->getState(message_).has_value());
  }

  // An engine handed to the registry, with a synchronous sink on the store's key.
  ComPtr<ComObject<RecordingAdviseSink>> attachEngine() {
    EXPECT_EQ(CDbNotificationEngine::create(group_, attached_.put()), S_OK);
    ComPtr<ComObject<RecordingAdviseSink>> sink;
    ComObject<RecordingAdviseSink>::create(sink);
    unsigned long long cookie = 0;
    EXPECT_EQ(attached_->subscribe(notificationKey(otMessage, store_).c_str(), fnevObjectCreated | fnevObjectModified,
                                   sink.get(), 1, &cookie),
              S_OK);
    // Calling this again replaces the engine of the previous case, and the new sink starts with no
    // calls.
    EXPECT_EQ(registry_->setNotificationEngine(attached_.get()), S_OK);
    return sink;
  }

  TestGroup group_;
  ComPtr<IDbNotificationEngine> attached_;
  std::shared_ptr<OpenedMessages> registry_ = OpenedMessages::create();
  const Guid message_ = Guid::create();
  const Guid store_ = Guid::create();
  // Opener tokens: two soft connections and two hard ones.
  const int client_ = 0, otherClient_ = 0, synchronizator_ = 0, otherHard_ = 0;
};

TEST_F(OpenedMessagesTest, AHardWriterHoldsTheMessageUntilReleasedOnAnyThread) {
  // Declared before the guards so that it is destroyed after them. If an assertion ends the test
  // early, the hard guard is released first; otherwise the future's destructor would block on a
  // task still waiting for that guard.
  std::future<HRESULT> exclusive;
  GuardPtr soft = open(kSoft, &client_, true);
  EXPECT_EQ(soft->wait(), S_OK);
  GuardPtr hard;
  onOtherThread([&] {
    hard = open(kHard, &synchronizator_, true);
    EXPECT_EQ(hard->wait(), S_OK);
  });
  expectCounts(2, 0, 0, 1);

  exclusive = onThread([&] { return soft->lockExclusive(); });
  EXPECT_TRUE(waits(exclusive));
  // Released on a third thread, neither the opener's nor the waiter's.
  onOtherThread([&] { hard.reset(); });
  ASSERT_TRUE(ends(exclusive));
  EXPECT_EQ(exclusive.get(), 0);
  // The waited request counted as the exclusive request, not as another opening.
  expectCounts(1, 0, 1, 0);
  soft->unlockExclusive();
  expectCounts(1, 0, 0, 0);
  EXPECT_EQ(soft->lockExclusive(), 0);
  // Closed while still holding exclusive access, without unlockExclusive(): closing has to give up
  // both.
  soft.reset();
  expectNothingLeft();
}

// Ownership goes by opener token, not by thread. If the registry let the hard holder's thread in
// again, the soft wait() would return at once and the check that it is still waiting would fail.
TEST_F(OpenedMessagesTest, ASoftRequestOnTheHardHoldersThreadIsNotGranted) {
  std::promise<GuardPtr> hardOpened;
  std::future<HRESULT> softWait = onThread([&] {
    // One worker thread runs the hard opening and then a soft one.
    GuardPtr hard = open(kHard, &synchronizator_, true);
    EXPECT_EQ(hard->wait(), S_OK);
    GuardPtr soft = open(kSoft, &client_, true);
    // The hard guard leaves this thread before the blocking wait(), since the main thread has to
    // release it; kept here, it would make the thread wait for itself.
    hardOpened.set_value(std::move(hard));
    const HRESULT hr = soft->wait();
    EXPECT_EQ(soft->lockExclusive(), 0);
    soft->unlockExclusive();
    return hr;
  });
  std::future<GuardPtr> opened = hardOpened.get_future();
  ASSERT_TRUE(ends(opened));
  GuardPtr hard = opened.get();
  EXPECT_TRUE(waits(softWait));
  // The soft opening is still waiting and is not counted as a writer yet, so the single write is
  // the hard one.
  expectCounts(1, 0, 0, 1);
  hard.reset();
  ASSERT_TRUE(ends(softWait));
  EXPECT_EQ(softWait.get(), S_OK);
  expectNothingLeft();
}

// Two hard guards with the same token are both granted, although opened on different threads. A
// different token has to wait until the last of them is closed, so releasing only the first
// changes nothing for it.
TEST_F(OpenedMessagesTest, HardOpeningsOfOneOwnerJoinAndAnotherOwnerWaits) {
  std::future<HRESULT> otherWait;
  GuardPtr first, second, other;
  onOtherThread([&] {
    first = open(kHard, &synchronizator_, true);
    EXPECT_EQ(first->wait(), S_OK);
  });
  onOtherThread([&] {
    second = open(kHard, &synchronizator_, true);
    EXPECT_EQ(second->wait(), S_OK);
  });
  expectCounts(2, 0, 0, 2);

  other = open(kHard, &otherHard_, true);
  otherWait = onThread([&] { return other->wait(); });
  EXPECT_TRUE(waits(otherWait));
  first.reset();
  EXPECT_TRUE(waits(otherWait));
  onOtherThread([&] { second.reset(); });
  ASSERT_TRUE(ends(otherWait));
  EXPECT_EQ(otherWait.get(), S_OK);
  expectCounts(1, 0, 0, 1);
  other.reset();
  expectNothingLeft();
}

TEST_F(OpenedMessagesTest, ASoftSaveRefusesHardWritersAndAnnouncesTheMessageOnce) {
  struct Case {
    bool newMessage;
    ULONG event;
  };
  for (const Case c : {Case{true, fnevObjectCreated}, Case{false, fnevObjectModified}}) {
    SCOPED_TRACE(c.newMessage ? "new message" : "existing message");
    auto sink = attachEngine();
    GuardPtr soft = open(kSoft, &client_, true, c.newMessage);
    soft->setStoreId(store_);
    // A new message holds exclusive access from its opening.
    EXPECT_EQ(soft->lockExclusive(), c.newMessage ? 1 : 0);

    // While soft exclusive access is held, a hard writer is refused instead of made to wait. For
    // an existing message the opening still yields a guard and wait() reports busy; a hard opening
    // as a new message fails in openMessage and yields no guard.
    GuardPtr hard = open(kHard, &synchronizator_, true);
    EXPECT_EQ(hard->wait(), MAPI_E_BUSY);
    EXPECT_EQ(hard->lockExclusive(), 1);
    hard.reset();
    // The refusal outlives the closed hard guard. It is what makes the end of the soft save
    // announce the message, so that the refused side can learn of it.
    EXPECT_TRUE(state().refusedHard);
    GuardPtr refusedNew;
    EXPECT_EQ(registry_->openMessage(kHard, &synchronizator_, message_, true, true, refusedNew), MAPI_E_BUSY);
    EXPECT_FALSE(refusedNew);
    EXPECT_EQ(sink->count(), 0u);

    // Ending exclusive access sends the announcement; closing the guard afterwards must not send a
    // second one.
    soft->unlockExclusive();
    ASSERT_EQ(sink->count(), 1u);
    const auto records = sink->calls()[0].records;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].eventType, c.event);
    EXPECT_EQ(records[0].objType, MAPI_MESSAGE);
    EXPECT_EQ(records[0].entryId, EntryId::fromComponents(store_, otMessage, message_));
    soft.reset();
    EXPECT_EQ(sink->count(), 1u);
    expectNothingLeft();
  }
}

// Each case takes away one of the three conditions for an announcement and keeps the other two, so
// a count of 0 can be put down to that one condition.
TEST_F(OpenedMessagesTest, NothingIsAnnouncedWithoutARefusalAStoreIdOrAnEngine) {
  struct Case {
    const char* name;
    bool refuseHard;
    bool storeId;
    bool engine;
  };
  for (const Case c : {Case{"no refused hard request", false, true, true}, Case{"no store id", true, false, true},
                       Case{"no engine", true, true, false}}) {
    SCOPED_TRACE(c.name);
    auto sink = attachEngine();
    if (!c.engine) registry_->resetNotificationEngine();
    GuardPtr soft = open(kSoft, &client_, true, true);
    if (c.storeId) soft->setStoreId(store_);
    if (c.refuseHard) {
      // The temporary guard is closed at the end of this statement, so the refusal has to be
      // remembered by the registry and not by the guard.
      EXPECT_EQ(open(kHard, &synchronizator_, true)->wait(), MAPI_E_BUSY);
    }
    soft->unlockExclusive();
    soft.reset();
    EXPECT_EQ(sink->count(), 0u);
    expectNothingLeft();
  }
}

TEST_F(OpenedMessagesTest, TheAnnouncementIsSentOutsideTheRegistryLock) {
  auto sink = attachEngine();
  // A synchronous subscriber that waits for a message opened on another thread.
  std::future<HRESULT> openedElsewhere;
  bool openedInTime = false;
  sink->hook = [&] {
    openedElsewhere = onThread([&] {
      GuardPtr guard;
      // A different message, so nothing but the registry's own lock could hold this opening up.
      return registry_->openMessage(kSoft, &otherClient_, Guid::create(), false, false, guard);
    });
    openedInTime = ends(openedElsewhere);
  };
  GuardPtr soft = open(kSoft, &client_, true, true);
  soft->setStoreId(store_);
  EXPECT_EQ(open(kHard, &synchronizator_, true)->wait(), MAPI_E_BUSY);
  // Closing the guard without unlockExclusive() also ends the save and announces the message.
  soft.reset();
  ASSERT_EQ(sink->count(), 1u);
  EXPECT_TRUE(openedInTime);
  ASSERT_TRUE(openedElsewhere.valid());
  EXPECT_EQ(openedElsewhere.get(), S_OK);
}

TEST_F(OpenedMessagesTest, ReadOnlyOpeningsAreAlwaysGrantedAndListed) {
  std::future<HRESULT> readers;
  GuardPtr hard = open(kHard, &synchronizator_, true);
  const Guid attachment = Guid::create();
  SavedChildrenTree tree;
  tree.addSubobject({attachment, 1, 0}, otAttachment);
  hard->addSubObjects(tree);
  readers = onThread([&] {
    GuardPtr soft = open(kSoft, &client_, false);
    GuardPtr otherHard = open(kHard, &otherHard_, false);
    // S_OK is 0, so the combined value is S_OK only if both waits succeeded.
    const HRESULT hr = soft->wait() | otherHard->wait();
    EXPECT_EQ(soft->lockExclusive(), 1);
    return hr;
  });
  ASSERT_TRUE(ends(readers));
  EXPECT_EQ(readers.get(), S_OK);

  GuardPtr reader = open(kSoft, &client_, false);
  hard.reset();
  // The attachment was added through the hard guard, now closed, yet it stays listed: subobjects
  // belong to the opened message and go when its last opening does.
  EXPECT_EQ(registry_->getOpenedMessages(), (std::set<Guid>{message_, attachment}));
  expectCounts(0, 1, 0, 0);
  reader.reset();
  expectNothingLeft();
}

TEST_F(OpenedMessagesTest, SwitchToReadOnlyKeepsTheState) {
  GuardPtr soft = open(kSoft, &client_, true);
  soft->setStoreId(store_);
  const Guid attachment = Guid::create();
  soft->addSubObject(attachment);
  soft->switchToReadOnly();
  expectCounts(0, 1, 0, 0);
  EXPECT_EQ(state().storeId, store_);
  EXPECT_EQ(registry_->getOpenedMessages(), (std::set<Guid>{message_, attachment}));
  // A read-only guard has nothing to take and nothing more to switch.
  EXPECT_EQ(soft->lockExclusive(), 1);
  soft->switchToReadOnly();
  expectCounts(0, 1, 0, 0);
  soft->release();
  // The second release must do nothing, as the first has already closed the opening.
  soft->release();
  expectNothingLeft();
}

TEST_F(OpenedMessagesTest, ConcurrentOpeningsLeaveNothingBehind) {
  struct Worker {
    int kind;
    const void* opener;
  };
  // Two soft clients, one hard owner on two threads and a second hard owner.
  const std::vector<Worker> workers = {{kSoft, &client_},
                                       {kSoft, &otherClient_},
                                       {kHard, &synchronizator_},
                                       {kHard, &synchronizator_},
                                       {kHard, &otherHard_}};
  std::vector<std::future<void>> running;
  for (std::size_t w = 0; w < workers.size(); ++w) {
    running.push_back(onThread([&, w] {
      const Worker worker = workers[w];
      for (unsigned i = 0; i < 200; ++i) {
        // Three openings in four are writers, staggered by worker: worker 0 reads at i = 0, 4, 8,
        // worker 1 at i = 3, 7, 11.
        const bool modifying = (i + w) % 4 != 0;
        GuardPtr guard;
        // Refusals are expected here and depend on timing. Whichever way an iteration ends, its
        // guard is destroyed, so the final check proves that no path leaks an opening.
        if (registry_->openMessage(worker.kind, worker.opener, message_, modifying, false, guard) != S_OK) continue;
        if (guard->wait() != S_OK) continue;
        if (guard->lockExclusive() == 0) guard->unlockExclusive();
        if (i % 3 == 0) guard->switchToReadOnly();
      }
    }));
  }
  for (auto& worker : running) ASSERT_TRUE(ends(worker));
  expectNothingLeft();
}

TEST_F(OpenedMessagesTest, UnknownMessages) {
  // Closing a message that was never opened reports true and creates no entry, whereas the setters
  // below throw.
  EXPECT_TRUE(registry_->closeMessage(message_, true, kSoft));
  EXPECT_TRUE(registry_->closeMessage(message_, false, kHard));
  expectNothingLeft();
  try {
    registry_->setStoreId(message_, store_);
    ADD_FAILURE() << "registered";
  } catch (const HResultException& e) {
    EXPECT_EQ(e.getHResult(), E_INVALIDARG);
    EXPECT_NE(std::wstring(e.message()).find(L"Root message not found in OpenedMessages::findOpenedMessage"),
              std::wstring::npos);
  }
  EXPECT_THROW(registry_->addSubObject(message_, Guid::create()), HResultException);
  EXPECT_THROW(registry_->addSubObjects(message_, SavedChildrenTree()), HResultException);
  EXPECT_EQ(registry_->setNotificationEngine(nullptr), E_POINTER);
  expectNothingLeft();
}

}  // namespace
