/*
 * Exercises the notification engine by subscribing recording sinks, posting arrays to it, and
 * checking which sinks were called, in what order and on which thread. The fixture builds a fresh
 * engine for a test and holds it through two references, the interface and the concrete class.
 * Synchronous sinks can be checked as soon as a posting returns, while queued ones are served by
 * the engine's own thread and have to be waited for. Where order across the queue matters, that
 * thread is first held inside a gate sink's hook, postings pile up behind it, and a promise then
 * lets it go on. The log test works without the fixture, because its log has to be in place before
 * the engine is created.
 */
#include "dbserver/db/CDbNotificationEngine.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/DbError.h"
#include "common/ObjectTypes.h"
#include "comsupport/EntryId.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "config/Log/testing/RecordingLog.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"

namespace {

using vesk::testing::ProxiedAdviseSink;
using vesk::testing::RecordingAdviseSink;
using Holder = CDbNotificationEngine::NotificationArrayHolder;
using SinkPtr = ComPtr<ComObject<RecordingAdviseSink>>;

constexpr ULONG kModified = 0x10;
constexpr ULONG kCreated = 0x4;
// Bit carried in ulAlignPad. When each notification of an array has it, the array goes through the
// queue even for synchronous sinks. Lower bits don't matter: kMarker | 7 counts as marked,
// 0x02000000 does not.
constexpr ULONG kMarker = 0x01000000;
// A sink whose call fails with this code loses its subscription, whereas E_FAIL leaves the
// subscription in place.
constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BA);

// The fixture leaves log null, so its tests run the engine with a null log; only the log test
// fills it in.
struct TestGroup : IProfileLogSource {
  ComPtr<ILog> log;
  ComPtr<ILog> getProfileLog() override { return log; }
};

// Sinks given the same counter are numbered from it together, which lets a test compare the order
// of calls across sinks. The counter is passed by address, so it has to live as long as those
// sinks can still be called.
SinkPtr makeSink(std::atomic<int>* sequence = nullptr) {
  SinkPtr sink;
  ComObject<RecordingAdviseSink>::create(sink, sequence);
  return sink;
}

// An array of one notification per pad, each of `type`, labelled through its object type.
Holder makeArray(ULONG type, ULONG label, std::vector<ULONG> pads = {0}) {
  // The freeing function and the allocator below come from the same set of memory functions and
  // have to stay paired, since the holder later frees what that allocator returned.
  Holder array(MapiAlloc::taskMemoryFunctions().freeBuffer);
  InternalMapiAlloc::allocNotificationArray(array.out(), static_cast<ULONG>(pads.size()),
                                            MapiAlloc::taskMemoryFunctions());
  for (std::size_t i = 0; i < pads.size(); ++i) {
    array->notifications[i].ulEventType = type;
    array->notifications[i].ulAlignPad = pads[i];
    // The label travels in a field the sinks record, so labels() can tell later which posting a
    // call came from. In NOTIFICATION the info member is a union, so a test that wants a table
    // event has to clear this value first.
    array->notifications[i].info.obj.ulObjType = label;
  }
  return array;
}

// Gives one label per call, taken from the first record only. A result of {4} therefore means one
// call, however many notifications it carried; a call without records makes at(0) throw.
std::vector<ULONG> labels(const std::vector<RecordingAdviseSink::Call>& calls) {
  std::vector<ULONG> out;
  for (const auto& call : calls) out.push_back(call.records.at(0).objType);
  return out;
}

// Looks up the engine's error record by result code. With no record it returns an empty string, in
// which the find() of the callers matches nothing, so their checks fail rather than crash.
std::wstring lastErrorText(IDbNotificationEngine* engine, HRESULT hr) {
  _DbError* record = nullptr;
  if (FAILED(engine->getLastError(hr, &record)) || record == nullptr) return {};
  // The text is copied out before freeDbError releases the record that holds it.
  std::wstring text = record->message != nullptr ? utf::utf16ToWide(record->message) : std::wstring();
  freeDbError(record);
  return text;
}

class NotificationEngine : public ::testing::Test {
 protected:
  void SetUp() override { makeEngine(); }

  void makeEngine() {
    // Both references have to go, since either one keeps the old engine alive. This matters when a
    // test calls makeEngine again half way through. A failed ASSERT below leaves only this
    // function, so such a test body would run on.
    engine_.reset();
    iface_.reset();
    ASSERT_EQ(CDbNotificationEngine::create(group_, iface_.put()), S_OK);
    ASSERT_EQ(iface_->QueryInterface(IID_CDbNotificationEngine, engine_.putVoid()), S_OK);
  }

  // Returns 0 when the engine refuses, because the check is not fatal. Cookies start at 1 and
  // unsubscribe(0) is an invalid argument, so 0 cannot be mistaken for a subscription.
  unsigned long long subscribe(const char* key, ULONG mask, IDbAdviseSink* sink, bool synchronous) {
    unsigned long long cookie = 0;
    EXPECT_EQ(iface_->subscribe(key, mask, sink, synchronous ? 1 : 0, &cookie), S_OK);
    return cookie;
  }

  // The number of pads sets the number of notifications, so the default posts a single unmarked
  // one. By the time this returns, synchronous sinks have been called unless the array was fully
  // marked.
  HRESULT post(const std::vector<std::string>& keys, ULONG type, ULONG label, std::vector<ULONG> pads = {0}) {
    Holder array = makeArray(type, label, std::move(pads));
    return engine_->notifyWithKeyList(keys, array);
  }

  // Holds the notification thread in a queued sink's call until the returned promise
  // is set (or the wait bound passes).
  std::shared_ptr<std::promise<void>> blockNotificationThread() {
    // Both promises are shared because the hook stays in gate_ after this function has returned.
    auto release = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    gate_ = makeSink();
    // A plain future cannot be copied into the hook, a shared one can. The hook holds only the
    // future, so if a test ends early and drops the returned promise, the wait finishes at once
    // instead of running to its bound.
    std::shared_future<void> released = release->get_future().share();
    gate_->hook = [released, entered] {
      // A promise can be set only once, so a test must not post to "gate" again while this hook is
      // in place.
      entered->set_value();
      released.wait_for(vesk::testing::kWaitBound);
    };
    subscribe("gate", kModified, gate_.get(), false);
    EXPECT_EQ(post({"gate"}, kModified, 0), S_OK);
    // Once this is ready the notification thread is inside the gate's call, so whatever is queued
    // from here on stays queued until the release.
    EXPECT_EQ(entered->get_future().wait_for(vesk::testing::kWaitBound), std::future_status::ready);
    return release;
  }

  // Declared ahead of the engine references so that it is destroyed after them; the engine is
  // created from it.
  TestGroup group_;
  ComPtr<IDbNotificationEngine> iface_;
  ComPtr<CDbNotificationEngine> engine_;
  // Kept in the fixture because tests compare its recorded thread with that of other queued sinks.
  SinkPtr gate_;
};

TEST_F(NotificationEngine, IdentityAndRefusedConnection) {
  ComPtr<IUnknown> marshal;
  ComPtr<IUnknown> connection;
  EXPECT_EQ(iface_->QueryInterface(IID_IMarshal, marshal.putVoid()), S_OK);
  EXPECT_EQ(iface_->QueryInterface(IID_IExternalConnection, connection.putVoid()), S_OK);
  EXPECT_EQ(static_cast<IDbNotificationEngine*>(engine_.get()), iface_.get());

  IAppConnection* out = nullptr;
  EXPECT_EQ(iface_->getConnection(&out), MAPI_E_NO_SUPPORT);
  // The refusal comes before any look at the argument: a null pointer gives MAPI_E_NO_SUPPORT too,
  // not E_POINTER.
  EXPECT_EQ(iface_->getConnection(nullptr), MAPI_E_NO_SUPPORT);
  EXPECT_NE(lastErrorText(iface_.get(), MAPI_E_NO_SUPPORT).find(L"getConnection cannot be used in notification engine"),
            std::wstring::npos);
  EXPECT_EQ(engine_->getNotificationCounter(), 0u);
}

TEST_F(NotificationEngine, SubscribeAndUnsubscribeArguments) {
  const SinkPtr sink = makeSink();
  unsigned long long cookie = 0;
  EXPECT_EQ(iface_->subscribe(nullptr, kModified, sink.get(), 1, &cookie), E_POINTER);
  EXPECT_EQ(iface_->subscribe("K", kModified, nullptr, 1, &cookie), E_POINTER);
  EXPECT_EQ(iface_->subscribe("K", kModified, sink.get(), 1, nullptr), E_POINTER);
  EXPECT_NE(lastErrorText(iface_.get(), E_POINTER).find(L"NULL pointer passed as argument"), std::wstring::npos);

  // Key, mask and sink are the same both times, yet two separate subscriptions result, each with
  // its own cookie. The refused calls above used up no cookie, which is why the first is 1.
  const unsigned long long first = subscribe("K", kModified, sink.get(), true);
  const unsigned long long second = subscribe("K", kModified, sink.get(), true);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);

  // Zero is a bad argument, while a cookie that is unknown or already removed is merely not found.
  EXPECT_EQ(iface_->unsubscribe(0), E_INVALIDARG);
  EXPECT_EQ(iface_->unsubscribe(first), S_OK);
  EXPECT_EQ(iface_->unsubscribe(first), MAPI_E_NOT_FOUND);
  EXPECT_EQ(iface_->unsubscribe(99), MAPI_E_NOT_FOUND);
  EXPECT_NE(lastErrorText(iface_.get(), MAPI_E_NOT_FOUND).find(L"cookie 99 not found"), std::wstring::npos);
  // Cookies are not handed out again.
  EXPECT_EQ(subscribe("K", kModified, sink.get(), true), 3u);
}

TEST_F(NotificationEngine, PostingThatMatchesNothingCallsNothing) {
  const SinkPtr synchronous = makeSink();
  const SinkPtr queued = makeSink();
  subscribe("K", kModified, synchronous.get(), true);
  subscribe("K", kModified, queued.get(), false);

  EXPECT_EQ(post({"X"}, kModified, 1), S_OK);
  EXPECT_EQ(post({"KK", "k", ""}, kModified, 2), S_OK);  // exact keys only
  EXPECT_EQ(post({"K"}, kCreated, 3), S_OK);             // the mask misses
  // Only the synchronous sink is checked here, as a wrong queued call might still be on its way.
  // The queued sink is covered further down: the queue keeps its order, so a stray 1, 2 or 3 would
  // show up ahead of label 4.
  EXPECT_EQ(synchronous->count(), 0u);

  // A type of the mask anywhere in the array brings the whole array.
  Holder mixed = makeArray(kCreated, 4, {0, 0});
  mixed->notifications[1].ulEventType = kModified;
  EXPECT_EQ(engine_->notifyWithKeyList({"K"}, mixed), S_OK);
  ASSERT_TRUE(queued->waitForCalls(1));
  EXPECT_EQ(labels(queued->calls()), std::vector<ULONG>{4});
  EXPECT_EQ(labels(synchronous->calls()), std::vector<ULONG>{4});
  // The kCreated notification lies outside the mask but arrives with its neighbour, since the mask
  // selects arrays and not single notifications.
  EXPECT_EQ(queued->calls()[0].records.size(), 2u);
}

TEST_F(NotificationEngine, KeyGivenTwiceCallsTwiceInSubscriptionOrder) {
  std::atomic<int> sequence{0};
  const SinkPtr first = makeSink(&sequence);
  const SinkPtr second = makeSink(&sequence);
  const SinkPtr other = makeSink(&sequence);
  subscribe("K", kModified, first.get(), true);
  subscribe("A", kModified, other.get(), true);
  subscribe("K", kModified, second.get(), true);
  // The first K calls first and second (1, 2), L has no subscriber, A calls other (3), and the
  // second K calls first and second again (4, 5). Other subscribed before second did, but the key
  // list decides between keys.
  EXPECT_EQ(post({"K", "L", "A", "K"}, kModified, 1), S_OK);
  EXPECT_EQ(labels(first->calls()), (std::vector<ULONG>{1, 1}));
  // Keys in list order, and under one key the subscriptions in the order they came.
  EXPECT_EQ(first->calls()[0].sequence, 1);
  EXPECT_EQ(second->calls()[0].sequence, 2);
  EXPECT_EQ(other->calls()[0].sequence, 3);
  EXPECT_EQ(first->calls()[1].sequence, 4);
  EXPECT_EQ(second->calls()[1].sequence, 5);
}

TEST_F(NotificationEngine, MixedPostingCallsSynchronousAtOnceAndQueuedLaterInOrder) {
  const SinkPtr synchronous = makeSink();
  const SinkPtr queued = makeSink();
  subscribe("K", kModified, queued.get(), false);
  subscribe("K", kModified, synchronous.get(), true);
  // With the thread held, the zero count of the queued sink below is certain and not a matter of
  // timing.
  const auto release = blockNotificationThread();

  for (ULONG label = 1; label <= 3; ++label) {
    EXPECT_EQ(post({"K"}, kModified, label), S_OK);
    // The synchronous sink has been called by the time post returns, although the queued sink
    // subscribed earlier under the same key and is still waiting.
    EXPECT_EQ(synchronous->count(), label);
  }
  EXPECT_EQ(queued->count(), 0u);
  release->set_value();

  ASSERT_TRUE(queued->waitForCalls(3));
  EXPECT_EQ(labels(queued->calls()), (std::vector<ULONG>{1, 2, 3}));
  for (const auto& call : synchronous->calls()) EXPECT_EQ(call.thread, std::this_thread::get_id());
  for (const auto& call : queued->calls()) {
    EXPECT_NE(call.thread, std::this_thread::get_id());
    EXPECT_TRUE(call.onSystemThread);
    // One thread serves the gate and this sink. A call is recorded only after its hook has run,
    // but the gate's turn came first on that thread, so its record exists by now.
    EXPECT_EQ(call.thread, gate_->calls().at(0).thread);
  }
}

TEST_F(NotificationEngine, FullyMarkedArrayGoesThroughTheQueue) {
  std::atomic<int> sequence{0};
  const SinkPtr synchronous = makeSink(&sequence);
  const SinkPtr queued = makeSink(&sequence);
  subscribe("A", kModified, queued.get(), false);
  subscribe("B", kModified, synchronous.get(), true);
  const auto release = blockNotificationThread();

  EXPECT_EQ(post({"A"}, kModified, 1), S_OK);
  // Both pads carry the marker, so this array joins the queue behind label 1 even though its only
  // subscriber is synchronous.
  EXPECT_EQ(post({"B"}, kModified, 2, {kMarker | 7, kMarker}), S_OK);
  EXPECT_EQ(synchronous->count(), 0u);
  // One notification without the marker: the synchronous sink is called at once.
  EXPECT_EQ(post({"B"}, kModified, 3, {kMarker | 7, 0x02000000}), S_OK);
  EXPECT_EQ(labels(synchronous->calls()), std::vector<ULONG>{3});
  release->set_value();

  ASSERT_TRUE(synchronous->waitForCalls(2));
  ASSERT_TRUE(queued->waitForCalls(1));
  // Label 3 was delivered at once while label 2 still waited, so the marked call is the second one
  // recorded. The shared counter gives 1 to label 3, 2 to the queued sink and 3 to the marked
  // call.
  const auto marked = synchronous->calls()[1];
  EXPECT_EQ(marked.records.at(0).objType, 2u);
  EXPECT_NE(marked.thread, std::this_thread::get_id());
  EXPECT_TRUE(marked.onSystemThread);
  EXPECT_LT(queued->calls()[0].sequence, marked.sequence);
}

TEST_F(NotificationEngine, DeadSinkIsDroppedAtTheNextPosting) {
  const SinkPtr target = makeSink();
  ComPtr<ComObject<ProxiedAdviseSink>> proxied;
  ASSERT_EQ(ComObject<ProxiedAdviseSink>::create(proxied), S_OK);
  ASSERT_EQ(proxied->proxy.connect(target.get()), S_OK);
  // Calls now fail on the way through the proxy: proxied->calls counts the attempt, while the
  // target behind it sees nothing.
  proxied->proxy.failCallsWith(kServerUnavailable);
  const SinkPtr failing = makeSink();
  failing->result = E_FAIL;
  const SinkPtr healthy = makeSink();

  const unsigned long long deadCookie = subscribe("K", kModified, proxied.get(), true);
  const unsigned long long failingCookie = subscribe("K", kModified, failing.get(), true);
  subscribe("K", kModified, healthy.get(), true);

  // Failing sinks neither fail the posting nor keep the sinks after them from being called.
  EXPECT_EQ(post({"K"}, kModified, 1), S_OK);
  EXPECT_EQ(proxied->calls, 1);
  EXPECT_EQ(target->count(), 0u);
  EXPECT_EQ(healthy->count(), 1u);
  // The record is found by the code of the failed call, even though the E_FAIL sink was called and
  // failed after it.
  EXPECT_NE(lastErrorText(iface_.get(), kServerUnavailable).find(L"onNotify call failed (array of 1 notifications)"),
            std::wstring::npos);

  EXPECT_EQ(post({"K"}, kModified, 2), S_OK);
  // Still 1: the dead subscription goes without another attempt to call it, and its cookie is
  // unknown afterwards.
  EXPECT_EQ(proxied->calls, 1);
  EXPECT_EQ(failing->count(), 2u);  // another failure keeps the subscription
  EXPECT_EQ(healthy->count(), 2u);
  EXPECT_EQ(iface_->unsubscribe(deadCookie), MAPI_E_NOT_FOUND);
  EXPECT_EQ(iface_->unsubscribe(failingCookie), S_OK);
}

TEST_F(NotificationEngine, SinkMaySubscribeAndUnsubscribeInItsCallback) {
  for (const bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "queued");
    // A new engine for the second pass, so that the subscription left over from the first cannot
    // receive anything.
    makeEngine();
    const SinkPtr first = makeSink();
    const SinkPtr second = makeSink();
    const unsigned long long cookie = subscribe("K", kModified, first.get(), synchronous);
    // Both results start as failures, so a hook that never ran cannot pass for a success.
    std::atomic<HRESULT> subscribed{E_FAIL};
    std::atomic<HRESULT> unsubscribed{E_FAIL};
    first->hook = [&, cookie] {
      // The hook runs before its call is recorded, so the count is still 0 during the first call
      // and the work below is done once.
      if (first->count() > 0) return;
      unsigned long long added = 0;
      // Both calls re-enter the engine in the middle of a delivery, on the posting thread in the
      // first pass and on the notification thread in the second. Delivery must therefore not hold
      // anything that these calls wait for.
      subscribed = iface_->subscribe("K", kModified, second.get(), synchronous ? 1 : 0, &added);
      unsubscribed = iface_->unsubscribe(cookie);
    };
    EXPECT_EQ(post({"K"}, kModified, 1), S_OK);
    ASSERT_TRUE(first->waitForCalls(1));
    EXPECT_EQ(subscribed, S_OK);
    EXPECT_EQ(unsubscribed, S_OK);

    EXPECT_EQ(post({"K"}, kModified, 2), S_OK);
    ASSERT_TRUE(second->waitForCalls(1));
    // A subscription added during the delivery of label 1 is not reached by that posting; it takes
    // effect from label 2.
    EXPECT_EQ(labels(second->calls()), std::vector<ULONG>{2});
    EXPECT_EQ(first->count(), 1u);
  }
}

TEST_F(NotificationEngine, ShutdownDeliversQueuedEventsAndTheThreadRestarts) {
  const SinkPtr queued = makeSink();
  const SinkPtr synchronous = makeSink();
  subscribe("K", kModified, queued.get(), false);
  subscribe("K", kModified, synchronous.get(), true);
  const auto release = blockNotificationThread();
  for (ULONG label = 1; label <= 3; ++label) EXPECT_EQ(post({"K"}, kModified, label), S_OK);

  // Shutdown waits for the notification thread, which is held in the gate. Called directly here,
  // it would keep this thread from reaching the release below.
  std::thread stopper([&] { engine_->shutdownNotificationThread(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the shutdown begin
  release->set_value();
  stopper.join();
  // No wait is needed: shutdown returned only after the three queued events had been delivered.
  EXPECT_EQ(labels(queued->calls()), (std::vector<ULONG>{1, 2, 3}));

  // While the thread is stopped, postings are kept; synchronous sinks are still served.
  EXPECT_EQ(post({"K"}, kModified, 4), S_OK);
  EXPECT_EQ(synchronous->count(), 4u);
  EXPECT_EQ(queued->count(), 3u);

  EXPECT_EQ(engine_->startNotificationThread(), S_OK);
  EXPECT_EQ(engine_->startNotificationThread(), S_OK);  // already running
  EXPECT_EQ(post({"K"}, kModified, 5), S_OK);
  ASSERT_TRUE(queued->waitForCalls(5));
  // Label 4 was posted while the thread was stopped. It was kept and comes out ahead of 5 after
  // the restart.
  EXPECT_EQ(labels(queued->calls()), (std::vector<ULONG>{1, 2, 3, 4, 5}));
  EXPECT_NE(queued->calls()[4].thread, std::this_thread::get_id());

  // Events still queued when the engine goes are released with it, undelivered.
  engine_->shutdownNotificationThread();
  EXPECT_EQ(post({"K"}, kModified, 6), S_OK);
  engine_.reset();
  iface_.reset();
  EXPECT_EQ(queued->count(), 5u);
}

TEST_F(NotificationEngine, SinkListReachesExactlyTheGivenSinks) {
  const SinkPtr subscribed = makeSink();
  subscribe("K", kModified, subscribed.get(), true);
  const SinkPtr synchronous = makeSink();
  const SinkPtr queued = makeSink();
  // These holders are made from a sink and a synchronous flag only. They have no key or mask, so
  // type 0x100 reaches them, and the sink subscribed under "K" is left out.
  const std::vector<CDbNotificationEngine::NotifSinkHolderPtr> holders{
      std::make_shared<CDbNotificationEngine::NotifSinkHolder>(synchronous.get(), true),
      std::make_shared<CDbNotificationEngine::NotifSinkHolder>(queued.get(), false)};

  auto record = std::make_shared<NOTIFICATION>();
  record->ulEventType = 0x100;
  record->ulAlignPad = 0;
  // The same record listed twice still counts as two notifications, delivered together in one
  // call.
  std::list<std::shared_ptr<NOTIFICATION>> list{record, record};
  EXPECT_EQ(engine_->notifyWithSinkList(holders, list), S_OK);
  record->ulEventType = kModified;  // the engine delivers its own copies
  EXPECT_EQ(synchronous->count(), 1u);
  ASSERT_TRUE(queued->waitForCalls(1));
  EXPECT_EQ(queued->calls()[0].records.size(), 2u);
  EXPECT_EQ(queued->calls()[0].records[0].eventType, 0x100u);
  EXPECT_EQ(subscribed->count(), 0u);

  // An empty notification list is an error, whereas an empty sink list, as below, is a success
  // that calls nobody.
  EXPECT_EQ(engine_->notifyWithSinkList(holders, {}), E_INVALIDARG);
  EXPECT_NE(lastErrorText(iface_.get(), E_INVALIDARG).find(L"Invalid pNotifications pointer"), std::wstring::npos);
  EXPECT_EQ(engine_->notifyWithSinkList({}, list), S_OK);
}

TEST_F(NotificationEngine, NotifyCopiesTheCallersArray) {
  const SinkPtr sink = makeSink();
  subscribe("K", kModified, sink.get(), false);
  Holder array = makeArray(kModified, 1);
  EXPECT_EQ(iface_->notify(nullptr, array.get()), E_POINTER);
  EXPECT_EQ(iface_->notify("K", nullptr), E_POINTER);
  EXPECT_EQ(iface_->notify("K", array.get()), S_OK);
  array->notifications[0].info.obj.ulObjType = 9;  // the caller still owns its array
  ASSERT_TRUE(sink->waitForCalls(1));
  EXPECT_EQ(labels(sink->calls()), std::vector<ULONG>{1});

  // A held array the engine does not own is copied, and stays with its holder.
  Holder borrowed(MapiAlloc::taskMemoryFunctions().freeBuffer, array.get(), false);
  EXPECT_EQ(engine_->notifyWithKeyList({"K"}, borrowed), S_OK);
  EXPECT_EQ(borrowed.get(), array.get());
  ASSERT_TRUE(sink->waitForCalls(2));
  EXPECT_EQ(labels(sink->calls()), (std::vector<ULONG>{1, 9}));
}

TEST_F(NotificationEngine, ObjectEventsOfAWriteGoPerTableThenOneByOne) {
  const Guid store = Guid::create();
  const Guid root = Guid::create();
  const Guid folder = Guid::create();
  const Guid message = Guid::create();
  // A new mail message in a folder that lies in root. This single event yields the created message
  // (0x4), the new mail (0x2) and the modified parent folder (0x10), plus batches for the tables
  // of root and of folder.
  DbNotification creation;
  creation.eventType = dbEvent::created;
  creation.objectId = message;
  creation.objectType = otMessage;
  creation.parentId = folder;
  creation.parentType = otFolder;
  creation.grandparentId = root;
  creation.grandparentType = otFolder;
  creation.storeId = store;
  creation.isNewMail = 1;
  creation.messageClass = L"IPM.Note";
  DbNotificationList list;
  list.addObjectEvent(creation);

  std::atomic<int> sequence{0};
  const SinkPtr storeSink = makeSink(&sequence);
  const SinkPtr folderObject = makeSink(&sequence);
  const SinkPtr messages = makeSink(&sequence);
  const SinkPtr folders = makeSink(&sequence);
  const SinkPtr children = makeSink(&sequence);
  subscribe(notificationKey(otStore, store).c_str(), 0xFE, storeSink.get(), true);
  // The mask 0x12 is 0x10 + 0x2, so this sink takes the modification and the new mail but would
  // pass over a creation.
  subscribe(notificationKey(otFolder, folder).c_str(), 0x12, folderObject.get(), true);
  subscribe(notificationKeyT(otMessage, folder).c_str(), 0xFC, messages.get(), true);
  subscribe(notificationKeyT(otFolder, root).c_str(), 0xFC, folders.get(), true);
  // The only queued sink here, so it has to be waited for, and its place in the sequence is not
  // checked.
  subscribe(notificationKeyR(otMessage, folder).c_str(), 0xFC, children.get(), false);
  const SinkPtr createdObject = makeSink();
  subscribe(notificationKey(otFolder, message).c_str(), 0xFE, createdObject.get(), true);

  EXPECT_EQ(engine_->notifyDbNotifications(list), S_OK);

  const EntryId messageId = EntryId::fromComponents(store, otMessage, message);
  const EntryId folderId = EntryId::fromComponents(store, otFolder, folder);
  const EntryId rootId = EntryId::fromComponents(store, otFolder, root);
  // The table batches come first, in key order ("Tfo" before "Tme").
  ASSERT_EQ(folders->count(), 1u);
  ASSERT_EQ(messages->count(), 1u);
  EXPECT_EQ(folders->calls()[0].sequence, 1);
  EXPECT_EQ(messages->calls()[0].sequence, 2);
  // The table of root reports a change to its row for folder, while the table of folder below
  // reports the new message.
  EXPECT_EQ(folders->calls()[0].records.at(0).entryId, folderId);
  EXPECT_EQ(folders->calls()[0].records.at(0).parentId, rootId);
  ASSERT_EQ(messages->calls()[0].records.size(), 1u);
  EXPECT_EQ(messages->calls()[0].records[0].eventType, 0x4u);
  EXPECT_EQ(messages->calls()[0].records[0].entryId, messageId);
  EXPECT_EQ(messages->calls()[0].records[0].parentId, folderId);

  // Then each event under its own keys.
  std::vector<ULONG> storeTypes;
  for (const auto& call : storeSink->calls()) {
    ASSERT_EQ(call.records.size(), 1u);
    // Numbers 1 and 2 went to the two table batches, so each single event must come after them.
    EXPECT_GT(call.sequence, 2);
    storeTypes.push_back(call.records[0].eventType);
  }
  EXPECT_EQ(storeTypes, (std::vector<ULONG>{0x4, 0x2, 0x10}));
  const auto newMail = storeSink->calls()[1].records[0];
  EXPECT_EQ(newMail.entryId, messageId);
  EXPECT_EQ(newMail.parentId, folderId);
  ASSERT_EQ(folderObject->count(), 2u);
  EXPECT_EQ(folderObject->calls()[0].records[0].eventType, 0x2u);
  EXPECT_EQ(folderObject->calls()[1].records[0].eventType, 0x10u);

  EXPECT_EQ(createdObject->count(), 0u);  // a created object is not posted under its own key
  ASSERT_TRUE(children->waitForCalls(1));
  EXPECT_EQ(children->calls()[0].records.at(0).eventType, 0x4u);
  EXPECT_TRUE(children->calls()[0].onSystemThread);
}

TEST(NotificationEngineLog, DispatchAndSubscriptionLines) {
  vesk::testing::RecordingPair pair;
  pair.settings->setLevels(0, logFacility::notif | logFacility::database, 0);
  TestGroup group;
  group.log = ComPtr<ILog>(pair.log.get());
  ComPtr<IDbNotificationEngine> iface;
  ASSERT_EQ(CDbNotificationEngine::create(group, iface.put()), S_OK);
  ComPtr<CDbNotificationEngine> engine;
  ASSERT_EQ(iface->QueryInterface(IID_CDbNotificationEngine, engine.putVoid()), S_OK);

  const SinkPtr sink = makeSink();
  unsigned long long cookie = 0;
  // The mask covers bits 0x4 to 0x100. It matches types 0x10 and 0x100 but not 0x200, whose line
  // is still logged because the array goes out whole.
  ASSERT_EQ(iface->subscribe("K", 0x1FC, sink.get(), 1, &cookie), S_OK);

  const Guid store = Guid::create();
  const Guid object = Guid::create();
  const EntryId id = EntryId::fromComponents(store, otMessage, object);
  Holder array = makeArray(kModified, MAPI_MESSAGE, {0, 0, 0});
  InternalMapiAlloc::copyEntryId(id.data(), id.size(), &array->notifications[0].info.obj.lpEntryID,
                                 &array->notifications[0].info.obj.cbEntryID, array->notifications,
                                 MapiAlloc::taskMemoryFunctions());
  NOTIFICATION& table = array->notifications[1];
  // Clears the label that makeArray wrote, which would otherwise show through in the table fields
  // of the union. The prior key stays zero and is logged as PR_NULL.
  table = NOTIFICATION{};
  table.ulEventType = 0x100;
  table.info.tab.ulTableEvent = 3;
  static BYTE key[] = {0xAB, 0x01};
  table.info.tab.propIndex.ulPropTag = PR_INSTANCE_KEY;
  table.info.tab.propIndex.Value.bin.cb = 2;
  table.info.tab.propIndex.Value.bin.lpb = key;
  array->notifications[2] = NOTIFICATION{};
  array->notifications[2].ulEventType = 0x200;
  ASSERT_EQ(engine->notifyWithKeyList({"K"}, array), S_OK);
  // The log is read only after both references are gone, because the shutdown line is written when
  // the engine goes away.
  engine.reset();
  iface.reset();

  std::vector<std::wstring> texts;
  for (const auto& message : pair.log->messages()) texts.push_back(message.text);
  const auto has = [&](const std::wstring& text) {
    for (const auto& line : texts) {
      if (line.find(text) != std::wstring::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(L"Registered new subscription with key=K, mask=000001fc, cookie=1"));
  // Type 5 is MAPI_MESSAGE, the label given to makeArray. The id logged is the object's own GUID,
  // not the whole entry id.
  EXPECT_TRUE(has(L"Started dispatch: index=0000, type=00000010, objType=00000005, objId=" +
                  utf::utf8ToWide(object.toString())));
  EXPECT_TRUE(
      has(L"Started dispatch: index=0001, type=00000100, table_event=00000003, prop_index=AB01, "
          L"prop_prior=PR_NULL"));
  EXPECT_TRUE(has(L"Started dispatch: index=0002, type=00000200"));
  EXPECT_TRUE(has(L"Finished dispatch: sync=true, 1 sinks of 1"));
  EXPECT_TRUE(has(L"Starting notification engine event loop"));
  EXPECT_TRUE(has(L"Shutdown of notification thread finished"));
}

}  // namespace
