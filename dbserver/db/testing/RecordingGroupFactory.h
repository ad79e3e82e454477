/*
 * Keeps one list of short event texts, to which the factory's methods and most of its doubles
 * append as things happen, so a test can check both the order and the number of the group's
 * requests. The services, searches, synchronizator and UI hold the factory strongly, so it is
 * still there to take their last events. In the other direction it holds the group and the
 * searches weakly, so that recording prolongs neither. One mutex guards the recorded lists and
 * atomics hold the scripted failures; the callbacks and appServerGroup have no guard, so set them
 * before other threads use the factory.
 */
#pragma once
// Test support: a connection group factory that records what the group asks of it.
// The notification engine and the opened-message registry are the real ones; the
// services, running searches, synchronizator, sync-events UI and the application
// server's hard connection are recording doubles whose failures a test can script.
// The hard connection behaves as a client connection does: made through connectHard,
// it counts itself into the group (kind 2) and activates it on the caller's thread,
// and when its last reference goes it counts itself out.

#include <array>
#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/IConnectionGroupFactory.h"
#include "dbserver/db/OpenedMessages.h"
#include "platform/com/ComObject.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

// The interface the synchronizator double answers ISynchronizator with.
struct ITestSynchronizator : IUnknown {
  // The type behind this IID declares nothing beyond IUnknown, so a caller may query for the
  // pointer and hold it, but must not call other methods through it.
  static constexpr const IID& iid() noexcept { return IID_ISynchronizator; }

 protected:
  // Protected, so the object cannot be deleted through an interface pointer; it goes by its
  // reference count.
  ~ITestSynchronizator() = default;
};

VESK_DEFINE_IID(IID_ITestHardConnection, 0x6D1E2A40, 0x0B7C, 0x4C11, 0x93, 0x5E, 0x2F, 0x61, 0x0A, 0x44, 0x7B, 0x19);
// Adds no methods: connectHard hands the object out as a plain IUnknown, and this interface gives
// its interface map an entry.
struct ITestHardConnection : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_ITestHardConnection; }

 protected:
  ~ITestHardConnection() = default;
};

// Must be owned by a boost::shared_ptr before it makes a service, search, synchronizator or UI,
// because each of these is given shared_from_this(), which throws when there is no owner.
class RecordingGroupFactory : public IConnectionGroupFactory,
                              public boost::enable_shared_from_this<RecordingGroupFactory> {
 public:
  // ---- The record -------------------------------------------------------------------
  void record(const std::string& event) {
    // Events of several threads stand in the order in which the threads got the lock.
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
  }
  // The folder and store records of every search made, in order.
  std::vector<std::pair<VersionedId, VersionedId>> searchIdentities() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return identities_;
  }
  std::vector<std::string> events() const {
    // Returns a copy made under the lock, so a test can walk it while other threads go on
    // recording.
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  void clearEvents() {
    // Drops only the texts; searchIdentities() and liveSearches() still report the searches made
    // before.
    std::lock_guard<std::mutex> guard(mutex_);
    events_.clear();
  }
  int count(const std::string& event) const {
    std::lock_guard<std::mutex> guard(mutex_);
    int found = 0;
    // Whole texts are compared, so count("cleanup") finds neither "cleanup made" nor "cleanup
    // start".
    for (const auto& e : events_) found += e == event ? 1 : 0;
    return found;
  }

  // ---- Scripted failures (each counts down) -----------------------------------------
  std::atomic<int> cleanupStartFailures{0};
  std::atomic<int> evictionStartFailures{0};
  std::atomic<int> searchCreationFailures{0};
  // This result and the next do not count down: a failure code applies to every call until the
  // test sets another value.
  std::atomic<HRESULT> connectResult{S_OK};
  std::atomic<HRESULT> synchronizatorResult{S_OK};

  // Runs on the thread that stops the notification thread, once it has been stopped.
  std::function<void()> onNotificationThreadStopped;
  // Runs once, on the connecting thread, when the next hard connection has been made and
  // counted in.
  std::function<void()> onHardConnected;

  // ---- Doubles ----------------------------------------------------------------------
  class Service : public IDbCleanupService, public IDbBodyEvictionService {
   public:
    Service(boost::shared_ptr<RecordingGroupFactory> factory, std::string name, bool fails)
        : factory_(std::move(factory)), name_(std::move(name)), fails_(fails) {}
    // Shows when the last reference to the service went, which may be well after its start.
    ~Service() override { factory_->record(name_ + " released"); }
    void startCleanupThread() override { start(L"Cannot start cleanup service"); }
    void startEvictionThread() override { start(L"Cannot start body eviction service"); }

   private:
    void start(const wchar_t* failure) {
      // Recorded before the failure is raised, so a failed start leaves the same event as a good
      // one.
      factory_->record(name_ + " start");
      if (fails_) VESK_HERE("Service::start").raise(E_FAIL, failure);
    }
    const boost::shared_ptr<RecordingGroupFactory> factory_;
    const std::string name_;
    const bool fails_;
  };

  class Search : public IRunningSearch {
   public:
    Search(boost::shared_ptr<RecordingGroupFactory> factory, const Guid& folderId)
        : factory_(std::move(factory)), folderId_(folderId) {}
    ~Search() override { factory_->record("search released " + folderId_.toString()); }
    bool isStopped() const override { return stopped; }
    const CLock& getLock() const override { return lock_; }
    void onUpdateSearchCriteria() override {}
    // Leaves no event: a stop shows only in the flag, and the release event comes later, when the
    // last reference goes.
    void onStopSearch() override { stopped = true; }

    // Public, so a test can read it or mark the search as stopped without going through the group.
    std::atomic<bool> stopped{false};

   private:
    const boost::shared_ptr<RecordingGroupFactory> factory_;
    const Guid folderId_;
    CLock lock_;
  };

  class HardConnection : public ComObjectRoot, public ITestHardConnection {
   public:
    static constexpr auto interfaceMap() { return std::array{comInterface<HardConnection, ITestHardConnection>()}; }
    explicit HardConnection(boost::shared_ptr<ConnectionGroup> group) : group_(std::move(group)) {
      // Counted in first, so that the group already has this client when it is activated.
      group_->countClient(kHardConnection);
      group_->activate();
    }
    ~HardConnection() { group_->close(kHardConnection); }

   private:
    // A strong reference: the group lives at least as long as the connection, and if the group
    // keeps the connection in turn, neither goes until the group releases it.
    const boost::shared_ptr<ConnectionGroup> group_;
  };

  class Synchronizator : public ComObjectRoot, public ITestSynchronizator {
   public:
    static constexpr auto interfaceMap() { return std::array{comInterface<Synchronizator, ITestSynchronizator>()}; }
    Synchronizator(boost::shared_ptr<RecordingGroupFactory> factory, IUnknown* connection)
        : factory_(std::move(factory)), connection_(connection) {}
    // Members are destroyed after this body, so the event is recorded before connection_ is let
    // go.
    ~Synchronizator() { factory_->record("synchronizator released"); }

   private:
    const boost::shared_ptr<RecordingGroupFactory> factory_;
    ComPtr<IUnknown> connection_;
  };

  class SyncUi : public ComObjectRoot, public StatusUi::ISyncEventsUI {
   public:
    static constexpr auto interfaceMap() { return std::array{comInterface<SyncUi, StatusUi::ISyncEventsUI>()}; }
    explicit SyncUi(boost::shared_ptr<RecordingGroupFactory> factory) : factory_(std::move(factory)) {}
    HRESULT setUp(const WCHAR* emailAddress, const WCHAR* serverHost, BOOL secondKind) override {
      // Address "a", host "b" and TRUE give "ui set up a b 2"; with FALSE the text ends in
      // "other".
      factory_->record("ui set up " + utf::utf16ToUtf8(emailAddress) + " " + utf::utf16ToUtf8(serverHost) + " " +
                       (secondKind ? "2" : "other"));
      return S_OK;
    }

   private:
    const boost::shared_ptr<RecordingGroupFactory> factory_;
  };

  // The group the application server double connects to.
  boost::weak_ptr<ConnectionGroup> appServerGroup;

  // ---- IConnectionGroupFactory ------------------------------------------------------
  HRESULT createNotificationEngine(IProfileLogSource& group, IDbNotificationEngine** out) noexcept override {
    // Recorded before the attempt, so the event does not prove that an engine was made.
    record("engine created");
    return CDbNotificationEngine::create(group, out);
  }
  void shutdownNotificationThread(IDbNotificationEngine& engine) noexcept override {
    implementation(engine)->shutdownNotificationThread();
    record("notification thread stopped");
    // Runs without mutex_ held, so the callback may read or add events. This method is noexcept,
    // so an exception leaving the callback ends the process.
    if (onNotificationThreadStopped) onNotificationThreadStopped();
  }
  void startNotificationThread(IDbNotificationEngine& engine) override {
    const HRESULT hr = implementation(engine)->startNotificationThread();
    // A failed start raises and leaves no event, unlike the calls that record before they try.
    if (FAILED(hr)) {
      VESK_HERE("RecordingGroupFactory::startNotificationThread")
          .raise(hr, L"Cannot create notification thread in notification engine");
    }
    record("notification thread started");
  }
  unsigned getNotificationCounter(IDbNotificationEngine& engine) override {
    return implementation(engine)->getNotificationCounter();
  }

  boost::shared_ptr<IDbCleanupService> createCleanupService(const boost::shared_ptr<ConnectionGroup>&) override {
    record("cleanup made");
    // The failure is used up when the service is made, not when it starts: with a count of 1 the
    // next service made fails at each start, and the one after it starts.
    return boost::make_shared<Service>(shared_from_this(), "cleanup", countDown(cleanupStartFailures));
  }
  boost::shared_ptr<IDbBodyEvictionService> createBodyEvictionService(
      const boost::shared_ptr<ConnectionGroup>&) override {
    record("eviction made");
    return boost::make_shared<Service>(shared_from_this(), "eviction", countDown(evictionStartFailures));
  }

  HRESULT connectHard(IUnknown* appServer, const _ServerConfiguration* configuration, IUnknown** out) override {
    // Recorded ahead of the checks, so refused attempts count too; a null host gives "connect "
    // with nothing after it.
    record("connect " + utf::utf16ToUtf8(configuration->serverHost != nullptr ? configuration->serverHost : u""));
    if (FAILED(connectResult.load())) return connectResult.load();
    // The application server is only tested for null; the group to join comes from appServerGroup.
    if (appServer == nullptr) return E_INVALIDARG;
    const auto group = appServerGroup.lock();
    // Reached when the test has set no group or the group is already gone.
    if (!group) return E_FAIL;
    const HRESULT hr = ComObject<HardConnection>::createInstance(IID_IUnknown, reinterpret_cast<void**>(out), group);
    // The callback is emptied before it is called, so it can connect again without running twice,
    // or install a new callback for the next connection.
    if (SUCCEEDED(hr) && onHardConnected) std::exchange(onHardConnected, nullptr)();
    return hr;
  }
  HRESULT createSynchronizator(IUnknown* connection, ULONG mode, IUnknown** out) override {
    record("synchronizator made, mode " + std::to_string(mode));
    // A scripted failure comes after the "synchronizator made" event, so that text counts requests
    // rather than objects.
    if (FAILED(synchronizatorResult.load())) return synchronizatorResult.load();
    return ComObject<Synchronizator>::createInstance(IID_IUnknown, reinterpret_cast<void**>(out), shared_from_this(),
                                                     connection);
  }
  void stopSynchronizator(IUnknown&) noexcept override { record("synchronizator stopped"); }
  HRESULT changeSynchronizatorConfiguration(IUnknown&, const _ServerConfiguration* configuration) override {
    record("synchronizator configured " + utf::utf16ToUtf8(configuration->serverHost));
    return S_OK;
  }

  HRESULT createSyncEventsUI(IDbNotificationEngine* engine, ILog*, StatusUi::ISyncEventsUI** out) override {
    // A null engine is not refused; it only changes the text, which lets a test tell the two cases
    // apart.
    record(engine != nullptr ? "ui made" : "ui made without engine");
    return ComObject<SyncUi>::createInstance(StatusUi::IID_ISyncEventsUI, reinterpret_cast<void**>(out),
                                             shared_from_this());
  }

  std::shared_ptr<OpenedMessages> createOpenedMessages() override { return OpenedMessages::create(); }

  boost::shared_ptr<IRunningSearch> createRunningSearch(const boost::shared_ptr<ConnectionGroup>&,
                                                        const VersionedId& folder, const VersionedId& store) override {
    const Guid& folderId = folder.id;
    const Guid& storeId = store.id;
    // A scripted failure leaves only the "search failed" event: no search and no identities are
    // stored.
    if (countDown(searchCreationFailures)) {
      record("search failed " + folderId.toString());
      VESK_HERE("RecordingGroupFactory::createRunningSearch").raise(E_FAIL, L"Search cannot start");
    }
    record("search " + folderId.toString() + " in " + storeId.toString());
    auto search = boost::make_shared<Search>(shared_from_this(), folderId);
    // Locked only now, because record() above takes the same mutex.
    std::lock_guard<std::mutex> guard(mutex_);
    // Kept weakly, so the search is released as soon as its users drop it.
    searches_.push_back(search);
    identities_.emplace_back(folder, store);
    return search;
  }

  // Every running search made so far, while it lives.
  std::vector<boost::shared_ptr<Search>> liveSearches() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // The result holds strong references, so a test must drop it before it expects a "search
    // released" event.
    std::vector<boost::shared_ptr<Search>> live;
    for (const auto& search : searches_) {
      // Released searches stay in the list as expired pointers and are passed over here.
      if (auto held = search.lock()) live.push_back(held);
    }
    return live;
  }

 private:
  // The thread calls are made on the concrete engine class, so the interface is queried for it;
  // the returned pointer holds the engine for the length of the call.
  static ComPtr<CDbNotificationEngine> implementation(IDbNotificationEngine& engine) {
    ComPtr<CDbNotificationEngine> found;
    if (FAILED(engine.QueryInterface(IID_CDbNotificationEngine, found.putVoid()))) {
      VESK_HERE("RecordingGroupFactory::implementation").raise(E_NOINTERFACE);
    }
    return found;
  }
  static bool countDown(std::atomic<int>& failures) {
    int left = failures.load();
    // A failed exchange reloads left and tries again, so two threads cannot use up the same
    // failure and the count does not drop below 0.
    while (left > 0 && !failures.compare_exchange_weak(left, left - 1)) {
    }
    // left still has the value from before the decrement: a count of 2 gives true, true, then
    // false.
    return left > 0;
  }

  // Not recursive, and record() takes it, so code holding it must not call record() or a test's
  // callback. Mutable because the const readers lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;                              // guarded by mutex_
  std::vector<boost::weak_ptr<Search>> searches_;                // guarded by mutex_
  std::vector<std::pair<VersionedId, VersionedId>> identities_;  // guarded by mutex_
};

}  // namespace vesk::testing
