// The connection group's life: activation, counting clients out, the synchronizator and
// the sync-events UI, searches and the removal of the profile's files, over a real
// profile whose databases come from the carried images.

#include "dbserver/db/ConnectionGroup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "common/HResultException.h"
#include "comsupport/MapiAlloc.h"
#include "config/Registry/RegistryConfig.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/testing/GroupTesting.h"
#include "dbserver/server/testing/RecordingAdviseSink.h"
#include "platform/hresults.h"
#include "platform/testing/WaitBound.h"
#include "sqlclient/testing/EngineForTests.h"

namespace {

namespace fs = std::filesystem;
using vesk::testing::RecordingAdviseSink;
using vesk::testing::RecordingGroupFactory;
using vesk::testing::TestGroup;

// The kinds passed to countClient and close. Kind 2 counts as hard; 0 stands here for the other
// kinds, which count as soft.
constexpr int kSoft = 0;
constexpr int kHard = 2;

// The first byte tells the sort of object and the last its number, so objects of different sorts
// never share a GUID. The tests use 0x51 for stores, 0x52 for root folders, 0x5E for search
// folders, 0x5F for other folders and 0x60 for messages.
Guid guidOf(unsigned char kind, unsigned char last) {
  unsigned char bytes[16] = {};
  bytes[0] = kind;
  bytes[15] = last;
  Guid id;
  id.setData(bytes, 16);
  return id;
}

// The code of a raised HResultException, or S_OK when nothing was raised; exceptions of other
// types pass through to the test.
HRESULT raisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const HResultException& error) {
    return error.getHResult();
  }
  return S_OK;
}

// Runs the action on a thread of its own and answers whether it ended within 10 s. The
// thread is left to finish on its own, so that a test that fails does not hang: the
// action must hold what it uses.
bool endsInTime(std::function<void()> action) {
  // The promise is shared because the caller may give up and return while the thread is still
  // running; the thread can then still set it.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  // The action must not raise: an exception that leaves the function of a detached thread ends the
  // whole process.
  std::thread([action = std::move(action), done] {
    action();
    done->set_value();
  }).detach();
  return ended.wait_for(vesk::testing::kWaitBound) == std::future_status::ready;
}

// A stand-in for the application server the synchronizator's connection is made through.
class TestAppServer : public ComObjectRoot, public vesk::testing::ITestHardConnection {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<TestAppServer, vesk::testing::ITestHardConnection>()};
  }
};

class ConnectionGroupTest : public ::testing::Test {
 protected:
  // The engine root is set before the first database is made. A failed ASSERT here keeps the test
  // body from running.
  void SetUp() override {
    vesk::testing::useEngineRoot();
    ASSERT_EQ(group().createCommonDatabase(DatabaseOperations::kUseTemplate), S_OK);
    ComObject<TestAppServer>::create(appServer_);
  }

  // The soft clients leave, so that a synchronizator lets its hard connection (and with
  // it the group) go.
  void TearDown() override {
    while (group().getClientCount(kSoft) > 0) group().close(kSoft);
  }

  ConnectionGroup& group() { return *test_.group; }
  RecordingGroupFactory& factory() { return *test_.factory; }
  IUnknown* appServer() { return appServer_->identity(); }

  // A new store with its root folder and the given numbers of search and other folders.
  Guid addStore(unsigned char number, int searchFolders, int otherFolders = 1) {
    // The store's number also gives its root folder's GUID, so a test can name the root later, as
    // guidOf(0x52, 1) does for store 1.
    const Guid store = guidOf(0x51, number), root = guidOf(0x52, number);
    std::int64_t version = 0;
    ULONG storeNumber = 0;
    Guid namespaceGuid;
    EXPECT_EQ(group().createStoreDatabase(store, root, 0, L"owner@example.com", DatabaseOperations::kUseTemplate,
                                          version, storeNumber, namespaceGuid),
              S_OK);
    DbTransaction transaction(group().getDbConnection(store, false, true));
    for (int i = 0; i < searchFolders + otherFolders; ++i) {
      const bool search = i < searchFolders;
      // Sixteen numbers are set aside for each store: folder 1 of store 2 gets 2 * 16 + 1 = 33.
      // The GUIDs stay distinct while a store has at most 16 folders and its number is at most 15,
      // beyond which the byte would wrap.
      const Guid folder = guidOf(search ? 0x5E : 0x5F, static_cast<unsigned char>(number * 16 + i));
      const auto made = transaction.execProc("create_folder", folder, root,
                                             std::string(search ? "Search " : "Folder ") + std::to_string(i),
                                             std::int32_t{search ? 2 : 1}, false);
      // Starts at a value that counts as failure, so a result that is never filled in cannot pass
      // for success.
      std::int32_t result = -1;
      made->Get("result_code", result);
      EXPECT_EQ(result, 0);
      if (search) searchFolders_.push_back({folder, store});
    }
    // The group reads the folders in transactions of its own, which see them only after the
    // commit.
    transaction.commit();
    return store;
  }

  // "search <folder> in <store>" for each search folder made.
  std::vector<std::string> searchEvents() const {
    // The events come in the order the folders were made. The group may start its searches in
    // another order, so a comparison has to sort both lists.
    std::vector<std::string> events;
    for (const auto& [folder, store] : searchFolders_)
      events.push_back("search " + folder.toString() + " in " + store.toString());
    return events;
  }

  std::vector<std::string> searchEventsRecorded() {
    std::vector<std::string> found;
    // Searching backwards from position 0 makes this a test of the beginning only. The brace that
    // opens the GUID keeps out the "search released" events.
    for (const auto& event : factory().events()) {
      if (event.rfind("search {", 0) == 0) found.push_back(event);
    }
    return found;
  }

  // The client is counted before the activation, in the order a real connect uses.
  void connectSoft() {
    group().countClient(kSoft);
    group().activate();
  }

  // The returned pointer is a reference of its own. A test that expects the synchronizator to be
  // released on a close must drop it first or ignore the result.
  ComPtr<IUnknown> synchronizator(ULONG flags = 0, bool setUpUi = false) {
    ComPtr<IUnknown> out;
    EXPECT_EQ(group().getSynchronizator(appServer(), flags, setUpUi, out.put()), S_OK);
    return out;
  }

  fs::path dataFolder() { return fs::path(utf::wideToUtf8(group().getDatabasePath(L"", false))).parent_path(); }

  // Members are destroyed in reverse order, so the group's holder goes last, after the application
  // server.
  TestGroup test_;
  ComPtr<ComObject<TestAppServer>> appServer_;
  std::vector<std::pair<Guid, Guid>> searchFolders_;
};

TEST_F(ConnectionGroupTest, ActivationStartsEachPartOnce) {
  // Three stores with two, one and no search folders: three searches are expected, and the store
  // without any must add none.
  addStore(1, 2);
  addStore(2, 1);
  addStore(3, 0);
  // The id is zero until activation starts the maintenance thread.
  EXPECT_EQ(group().getId(), 0u);
  connectSoft();
  EXPECT_TRUE(group().isActivated());
  EXPECT_NE(group().getId(), 0u) << "the maintenance thread runs";

  std::vector<std::string> expected{"cleanup made", "cleanup start", "eviction made", "eviction start",
                                    "engine created"};
  std::vector<std::string> searches = searchEvents();
  std::sort(searches.begin(), searches.end());
  std::vector<std::string> events = factory().events();
  // The sizes have to match before the list is split, or the iterators five places in could run
  // past its end.
  ASSERT_EQ(events.size(), expected.size() + searches.size()) << ::testing::PrintToString(events);
  // The services and the engine come in a fixed order before any search. The searches after them
  // are compared sorted.
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5), expected);
  std::vector<std::string> recorded(events.begin() + 5, events.end());
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, searches);
  for (const auto& [folder, store] : factory().searchIdentities()) {
    EXPECT_NE(folder.version, 0) << "the search gets the folder's version";
    EXPECT_NE(store.version, 0) << "and the store's";
  }

  // A second activation does nothing; the engine and the searches are the group's.
  group().countClient(kSoft);
  group().activate();
  EXPECT_EQ(factory().events().size(), events.size());
  EXPECT_EQ(group().getNotificationEngine(nullptr), E_POINTER);
  ComPtr<IDbNotificationEngine> engine;
  ASSERT_EQ(group().getNotificationEngine(engine.put()), S_OK);
  EXPECT_EQ(factory().count("engine created"), 1);

  const auto [folder, store] = searchFolders_.front();
  // No versions are given here, yet the running search is found and no new event is recorded.
  const auto running = group().getRunningSearch({folder}, {store});
  ASSERT_TRUE(running);
  EXPECT_EQ(factory().events().size(), events.size());
  // A stopped search is dropped and made again when asked for.
  running->onStopSearch();
  const auto again = group().getRunningSearch({folder}, {store});
  // The stopped search is still held by the test, so its address cannot be reused and differing
  // pointers really mean two objects.
  EXPECT_NE(again, running);
  EXPECT_EQ(factory().count("search " + folder.toString() + " in " + store.toString()), 2);
}

TEST_F(ConnectionGroupTest, FailedSearchLoadLeavesTheGroupInactiveUntilTheNextActivation) {
  addStore(1, 2);
  // Each counter makes one attempt fail. The service's failure is only logged, so the E_FAIL
  // raised below comes from the search.
  factory().cleanupStartFailures = 1;
  factory().searchCreationFailures = 1;
  group().countClient(kSoft);
  EXPECT_EQ(raisedBy([&] { group().activate(); }), E_FAIL);
  EXPECT_FALSE(group().isActivated());
  EXPECT_EQ(factory().count("cleanup released"), 1) << "a service that did not start is not kept";

  group().countClient(kSoft);
  group().activate();
  EXPECT_TRUE(group().isActivated());
  // The retry starts the cleanup service that failed; the rest was kept from the first try.
  EXPECT_EQ(factory().count("cleanup made"), 2);
  EXPECT_EQ(factory().count("cleanup start"), 2);
  EXPECT_EQ(factory().count("eviction made"), 1);
  EXPECT_EQ(factory().count("engine created"), 1);
  // Two folders and two events: the failed creation recorded none, and the retry started each
  // search once.
  EXPECT_EQ(searchEventsRecorded().size(), 2u);
}

TEST_F(ConnectionGroupTest, AServiceThatFailsToStartIsLoggedAndSkipped) {
  factory().evictionStartFailures = 1;
  connectSoft();
  EXPECT_TRUE(group().isActivated());
  // The service that did not start is let go, and activation still goes on to make the engine.
  EXPECT_EQ(factory().count("eviction released"), 1);
  EXPECT_EQ(factory().count("engine created"), 1);
}

TEST_F(ConnectionGroupTest, TheSynchronizatorNeedsASoftClient) {
  // A hard client is enough to activate the group but not to get a synchronizator.
  group().countClient(kHard);
  group().activate();
  ComPtr<IUnknown> out;
  // Both refusals apply here, and the missing out pointer is reported first.
  EXPECT_EQ(group().getSynchronizator(appServer(), 0, false, nullptr), E_INVALIDARG);
  EXPECT_EQ(group().getSynchronizator(appServer(), 0, false, out.put()), VESK_E_CLOSING);
  EXPECT_FALSE(out);
  // The call is refused before any connection is tried.
  EXPECT_EQ(factory().count("connect mail.example.com"), 0);
  EXPECT_FALSE(group().peekSynchronizator());

  group().countClient(kSoft);
  const ComPtr<IUnknown> made = synchronizator(1);
  ASSERT_TRUE(made);
  EXPECT_EQ(factory().count("connect mail.example.com"), 1);
  EXPECT_EQ(factory().count("synchronizator made, mode 1"), 1);
  // The synchronizator's own hard connection counted itself.
  EXPECT_EQ(group().getClientCount(kHard), 2);
  EXPECT_EQ(group().getClientCount(kSoft), 1);
  EXPECT_EQ(group().peekSynchronizator(), made);
  // The flags matter only when the synchronizator is made: asking with 0 returns the one made with
  // 1, over the same connection.
  EXPECT_EQ(synchronizator(), made);
  EXPECT_EQ(factory().count("connect mail.example.com"), 1);

  // A new configuration reaches it.
  const auto changed = vesk::testing::makeConfiguration({.serverHost = L"other.example.com"});
  group().setConfiguration(changed.record());
  EXPECT_EQ(factory().count("synchronizator configured other.example.com"), 1);
}

TEST_F(ConnectionGroupTest, FailedConnectAndCreationMakeNoSynchronizator) {
  connectSoft();
  ComPtr<IUnknown> out;
  factory().connectResult = MAPI_E_LOGON_FAILED;
  EXPECT_EQ(group().getSynchronizator(appServer(), 0, false, out.put()), MAPI_E_LOGON_FAILED);
  factory().connectResult = S_OK;
  // The connect succeeds this time, so the failure comes after a hard connection already exists
  // and has to be undone.
  factory().synchronizatorResult = E_OUTOFMEMORY;
  EXPECT_EQ(group().getSynchronizator(appServer(), 0, false, out.put()), E_OUTOFMEMORY);
  EXPECT_FALSE(group().peekSynchronizator());
  // The connection made for it has counted itself out again.
  EXPECT_EQ(group().getClientCount(kHard), 0);
  // The soft client is still counted, so the failures do not close the group.
  EXPECT_TRUE(group().isActivated());
}

TEST_F(ConnectionGroupTest, TheSynchronizatorsConnectionIsMadeWithoutTheStateLock) {
  // The connect takes the state lock on other threads (the application server's connect
  // counts every client in under its own lock): it runs with the state lock free, and
  // what changed meanwhile decides what is kept.
  connectSoft();
  bool stateLockFree = false;
  ComPtr<IUnknown> first;
  factory().onHardConnected = [&] {
    // The question is asked on another thread because the lock is re-entrant: this thread would
    // get it even while holding it.
    stateLockFree = endsInTime([group = test_.group] { group->getClientCount(kHard); });
    // A nested request while the outer one is still connecting. It finishes first, so its
    // synchronizator is the one to keep.
    first = synchronizator();
  };
  // The comparison takes both sides by reference, so it reads first only after the outer call has
  // let the hook fill it.
  EXPECT_EQ(synchronizator(), first) << "the one made first is kept";
  EXPECT_TRUE(stateLockFree);
  // One from the nested call and one from the outer call, whose own is stopped and released again.
  EXPECT_EQ(factory().count("synchronizator made, mode 0"), 2);
  EXPECT_EQ(factory().count("synchronizator stopped"), 1);
  EXPECT_EQ(factory().count("synchronizator released"), 1);
  EXPECT_EQ(group().getClientCount(kHard), 1) << "the other one's connection went with it";

  // The last soft client leaves while the connection is made: nothing is kept.
  first.reset();
  group().close(kSoft);
  connectSoft();
  // Clears the counts of the first half, so those below concern only the second.
  factory().clearEvents();
  factory().onHardConnected = [&] { group().close(kSoft); };
  ComPtr<IUnknown> out;
  // The soft client was there when the call began; it is checked again after the connection is
  // made.
  EXPECT_EQ(group().getSynchronizator(appServer(), 0, false, out.put()), VESK_E_CLOSING);
  EXPECT_FALSE(out);
  EXPECT_FALSE(group().peekSynchronizator());
  EXPECT_EQ(factory().count("synchronizator stopped"), 1);
  EXPECT_EQ(factory().count("synchronizator released"), 1);
  EXPECT_EQ(group().getClientCount(kHard), 0);
  EXPECT_FALSE(group().isActivated());
}

TEST_F(ConnectionGroupTest, TheSyncUiIsSetUpOnceFromTheProfile) {
  seed::createKey(HKEY_CURRENT_USER, RegistryConfig::instance().getProfilesRoot() + L"\\Outlook");
  // The address goes to section 1 and the number to the global section 0. Both come back in the
  // text of the set-up event, which shows that each is read from its own place.
  VeskRegistryUtils::setPropToTalvoProfileSection(L"Outlook", 1, 0x3003001F, seed::utf16(L"me@example.com"));
  VeskRegistryUtils::setDwordProp(L"Outlook", 0, 0x67290003, 2);
  connectSoft();
  // Asking for the set-up while no UI exists must not use up the one set-up, which still happens
  // further down.
  synchronizator(0, true);
  EXPECT_EQ(factory().count("ui set up me@example.com mail.example.com 2"), 0) << "no UI yet";

  ComPtr<IUnknown> ui;
  EXPECT_EQ(group().getSyncUi(nullptr, nullptr), E_POINTER);
  ASSERT_EQ(group().getSyncUi(nullptr, ui.put()), S_OK);
  synchronizator(0, false);
  EXPECT_EQ(factory().count("ui set up me@example.com mail.example.com 2"), 0);
  // Asked twice, done once. The synchronizator already exists, so the set-up does not depend on
  // its being made in this call.
  synchronizator(0, true);
  synchronizator(0, true);
  EXPECT_EQ(factory().count("ui set up me@example.com mail.example.com 2"), 1);
  ComPtr<IUnknown> same;
  ASSERT_EQ(group().getSyncUi(nullptr, same.put()), S_OK);
  EXPECT_EQ(same, ui);
  EXPECT_EQ(factory().count("ui made"), 1);

  // A group that closed makes a new UI, set up again.
  ui.reset();
  same.reset();
  // The only soft client leaves, and the synchronizator's connection goes with it, so the group
  // becomes inactive and forgets that the UI was set up.
  group().close(kSoft);
  ASSERT_FALSE(group().isActivated());
  connectSoft();
  ASSERT_EQ(group().getSyncUi(nullptr, ui.put()), S_OK);
  synchronizator(0, true);
  EXPECT_EQ(factory().count("ui made"), 2);
  // The total over both lives of the group, one set-up for each UI.
  EXPECT_EQ(factory().count("ui set up me@example.com mail.example.com 2"), 2);
}

TEST_F(ConnectionGroupTest, TheSyncUiReadsAnythingButTwoAsTheOtherKind) {
  connectSoft();
  ComPtr<IUnknown> ui;
  ASSERT_EQ(group().getSyncUi(nullptr, ui.put()), S_OK);
  synchronizator(0, true);
  // The profile holds neither value here: the missing address leaves an empty place between two
  // blanks, and the missing number reads as "other".
  EXPECT_EQ(factory().count("ui set up  mail.example.com other"), 1);
}

TEST_F(ConnectionGroupTest, TheLastSoftClientStopsTheSynchronizatorWhileHardClientsRemain) {
  addStore(1, 1);
  connectSoft();
  synchronizator();
  // A second hard client besides the synchronizator's own, so that the group still has one after
  // the synchronizator is gone.
  group().countClient(kHard);
  group().close(kSoft);
  EXPECT_EQ(factory().count("synchronizator stopped"), 1);
  EXPECT_EQ(factory().count("synchronizator released"), 1);
  EXPECT_FALSE(group().peekSynchronizator());
  // Of two hard clients, the synchronizator's left with it and the counted one remains.
  EXPECT_EQ(group().getClientCount(kHard), 1);
  EXPECT_TRUE(group().isActivated());
  EXPECT_EQ(factory().count("notification thread stopped"), 0);
  ComPtr<IUnknown> out;
  // The group is still active, but without a soft client it makes no new synchronizator.
  EXPECT_EQ(group().getSynchronizator(appServer(), 0, false, out.put()), VESK_E_CLOSING);

  // The last client of all returns the group to inactive.
  group().close(kHard);
  EXPECT_FALSE(group().isActivated());
  for (const char* event : {"notification thread stopped", "cleanup released", "eviction released"}) {
    EXPECT_EQ(factory().count(event), 1) << event;
  }
  EXPECT_EQ(factory().count("search released " + searchFolders_.front().first.toString()), 1);
  // No client arrived during the close, so the stopped thread is not started again.
  EXPECT_EQ(factory().count("notification thread started"), 0);
  EXPECT_TRUE(FAILED(raisedBy([&] { group().getCommonDbConnection(true); }))) << "the pools are released";

  // The next client activates it again from the start.
  connectSoft();
  EXPECT_TRUE(group().isActivated());
  // These counts cover both activations: each made its own engine and cleanup service and loaded
  // the one search folder anew.
  EXPECT_EQ(factory().count("engine created"), 2);
  EXPECT_EQ(factory().count("cleanup made"), 2);
  EXPECT_EQ(searchEventsRecorded().size(), 2u);
}

TEST_F(ConnectionGroupTest, TheSynchronizatorsConnectionClosesTheGroupWithoutItsLocks) {
  connectSoft();
  // The result is dropped at once, which leaves the group as the holder of the synchronizator.
  synchronizator();
  // The soft client's departure releases the synchronizator, whose hard connection is
  // the last client: the notification thread stops while other threads can enter.
  bool stateLockFree = false;
  // The hook runs in the middle of the close and takes itself out first, so that it runs once.
  factory().onNotificationThreadStopped = [&] {
    factory().onNotificationThreadStopped = nullptr;
    stateLockFree = endsInTime([group = test_.group] { group->getClientCount(kHard); });
  };
  group().close(kSoft);
  EXPECT_TRUE(stateLockFree);
  EXPECT_FALSE(group().isActivated());
  EXPECT_EQ(group().getClientCount(kHard), 0);
  EXPECT_EQ(factory().count("synchronizator stopped"), 1);
  EXPECT_EQ(factory().count("notification thread stopped"), 1);
  EXPECT_EQ(factory().count("cleanup released"), 1);
}

TEST_F(ConnectionGroupTest, AClientArrivingWhileTheLastLeavesFindsTheGroupActive) {
  connectSoft();
  ComPtr<IDbNotificationEngine> engine;
  ASSERT_EQ(group().getNotificationEngine(engine.put()), S_OK);
  ComPtr<ComObject<RecordingAdviseSink>> sink;
  ComObject<RecordingAdviseSink>::create(sink);
  unsigned long long cookie = 0;
  // Subscribed before the close, so the delivery at the end shows that the same engine and its
  // subscription survived.
  ASSERT_EQ(engine->subscribe("K", 0x10, sink.get(), 0, &cookie), S_OK);

  // While the notification thread is stopped (no group lock held), a client comes.
  bool arrivedInTime = false;
  factory().onNotificationThreadStopped = [&] {
    // The new client stays until TearDown, whose close stops the thread again. The hook must be
    // gone by then, because it writes to a local of this test.
    factory().onNotificationThreadStopped = nullptr;
    // The client arrives on a thread of its own, as a real one would. On this thread a re-entrant
    // lock would hide that the close still held it.
    arrivedInTime = endsInTime([group = test_.group] {
      group->countClient(kSoft);
      group->activate();
    });
  };
  group().close(kSoft);
  ASSERT_TRUE(arrivedInTime);
  EXPECT_EQ(factory().count("notification thread started"), 1);
  EXPECT_TRUE(group().isActivated());
  // The close finds the new client after stopping the thread, so it starts the thread again and
  // keeps the services and the engine.
  EXPECT_EQ(factory().count("cleanup released"), 0);
  EXPECT_EQ(factory().count("engine created"), 1);

  // The restarted thread delivers.
  CDbNotificationEngine::NotificationArrayHolder array(MapiAlloc::taskMemoryFunctions().freeBuffer);
  // The array is allocated with the same memory functions whose freeBuffer the holder was given,
  // so allocation and release match.
  InternalMapiAlloc::allocNotificationArray(array.out(), 1, MapiAlloc::taskMemoryFunctions());
  // The event type and the key "K" are those of the subscription; the sink is called only for what
  // it subscribed to.
  array->notifications[0].ulEventType = 0x10;
  ASSERT_EQ(engine->notify("K", array.get()), S_OK);
  // Delivery happens on the notification thread, so the test waits for the call.
  EXPECT_TRUE(sink->waitForCalls(1));
  EXPECT_EQ(engine->unsubscribe(cookie), S_OK);
}

TEST_F(ConnectionGroupTest, ClosingRemovesTheProfilesFilesWhenAskedAndSynchronized) {
  const Guid store = addStore(1, 0);
  connectSoft();
  const fs::path folder = dataFolder();
  ASSERT_TRUE(fs::exists(folder / "base.fdb"));

  // A client change after the snapshot keeps every file.
  group().setRemoveFilesOnClose(true, true);
  {
    // The block ends the transaction before the close, which releases the connection pools.
    const Guid folderId = guidOf(0x5F, 0x77), messageId = guidOf(0x60, 0x77);
    DbTransaction transaction(group().getDbConnection(store, true, true));
    transaction.execProc("create_folder", folderId, guidOf(0x52, 1), std::string("Client"), std::int32_t{1}, false);
    transaction.executeImmediate("update OBJECT set IPM_LOCATION = 1 where OBJECT_TYPE = 'fo'");
    std::int64_t version = 0;
    sqlClientUtils::getNotNull(transaction.execProc("create_shadow_message", messageId, folderId, std::string("me")),
                               "new_object_version", version, E_FAIL);
    transaction.execProc("save_new_message", version, folderId);
    transaction.executeImmediate("update OBJECT set PROPS_CHANGED = 9 where OBJECT_TYPE = 'me'");
    // The check at the close sees the change only once it is committed.
    transaction.commit();
  }
  group().close(kSoft);
  EXPECT_FALSE(group().isActivated());
  EXPECT_TRUE(fs::exists(folder / "base.fdb"));
  _DbError* aborted = nullptr;
  ASSERT_EQ(group().getErrorReporter().getLastError(E_ABORT, &aborted), S_OK);
  EXPECT_NE(aborted, nullptr) << "the synchronized check refused the removal";
  // The error record was handed to the caller, who has to free it.
  freeDbError(aborted);

  // The request was forgotten with the close: asked again, the files go.
  connectSoft();
  group().setRemoveFilesOnClose(true, false);
  // The later call wins: withdrawing the request before the close keeps the files.
  group().setRemoveFilesOnClose(false, false);
  group().close(kSoft);
  EXPECT_TRUE(fs::exists(folder / "base.fdb"));

  connectSoft();
  // The versions are noted anew, after the earlier change, so nothing is newer than the snapshot
  // and the removal goes ahead.
  group().setRemoveFilesOnClose(true, true);
  group().close(kSoft);
  EXPECT_FALSE(fs::exists(folder / "base.fdb"));
  // The emptied folder goes too, not only the databases in it.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ConnectionGroupTest, OpenedMessagesGetTheEngineWhileItLives) {
  // The registry exists before the first activation, and the check at the end shows that
  // activating does not replace it.
  const auto registry = group().getOpenedMessages();
  ASSERT_TRUE(registry);
  connectSoft();
  std::shared_ptr<OpenMessageGuard> guard;
  // The address of a test member serves as the opener's token; it only has to identify the opener.
  EXPECT_EQ(group().openObject(kSoft, &test_, guidOf(0x60, 1), false, false, guard), S_OK);
  EXPECT_TRUE(guard);
  // The message is looked up while the guard is still held.
  EXPECT_TRUE(registry->getState(guidOf(0x60, 1)).has_value());
  EXPECT_EQ(group().getOpenedMessages(), registry);
}

}  // namespace
