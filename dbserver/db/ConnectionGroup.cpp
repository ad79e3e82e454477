/*
 * Keeps what the connections of one profile share: configuration, counts of hard and soft clients,
 * notification engine, background services, running searches and one synchronizator. Connecting
 * clients count themselves in and activate the group; close counts them out, and the close that
 * brings both counts to zero tears the shared objects down and, if asked, removes the profile's
 * files. The state lock guards counts and lifecycle and is taken before the services, search,
 * configuration and synchronizator locks. Shared objects are made on demand through the factory
 * and stored once complete, so a failed attempt can be repeated.
 */
#include "dbserver/db/ConnectionGroup.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <new>
#include <string_view>
#include <utility>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "common/SafeFormat.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "dbserver/db/DbConnection.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "platform/TimeStamps.h"
#include "platform/hresults.h"
#include "platform/kernel/Time.h"
#include "platform/syncengine/ISynchronizator.h"
#include "platform/text/Utf.h"

namespace {

// The profile's online-mode flag and the update decision, both in the global section.
constexpr ULONG kOnlineModeTag = 0x672C000B;
// setUpSyncUi compares this value with 2; a missing value counts as not 2.
constexpr ULONG kUpdateDecisionTag = 0x67290003;
constexpr ULONG kEmailAddressTag = 0x3003001F;  // PR_EMAIL_ADDRESS_W
// Section for the two profile-wide values; the e-mail address is read from the section numbered by
// getServiceNumber() instead.
constexpr ULONG kGlobalSection = 0;

// Made only through ConnectionGroup::create, by make_shared.
class ConnectionGroupCreator final : public ConnectionGroup {
 public:
  ConnectionGroupCreator(const _ServerConfiguration* configuration, const std::wstring& profileName,
                         const boost::shared_ptr<CommonLog>& commonLog,
                         const boost::shared_ptr<FTSIndexingService>& indexingService,
                         const boost::shared_ptr<IConnectionGroupFactory>& factory, const CLock& lock)
      : ConnectionGroup(configuration, profileName, commonLog, indexingService, factory, lock) {}
};

// A record's text up to its first zero unit; null reads as empty.
std::u16string_view textOf(BSTR text) noexcept { return text != nullptr ? std::u16string_view(text) : u""; }

// Folds the 26 letters A to Z and leaves other units alone, so the result does not depend on a
// locale: 'Q' becomes 'q', while 'É' stays as it is.
char16_t asciiLower(char16_t unit) noexcept { return unit >= u'A' && unit <= u'Z' ? unit + (u'a' - u'A') : unit; }

// The sizes are compared first because std::equal with three iterators would read past the end of
// a shorter b.
bool equalIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char16_t x, char16_t y) { return asciiLower(x) == asciiLower(y); });
}

// Joins the two halves so that times compare as plain numbers: high 1 and low 5 give 4294967301.
// The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
std::uint64_t ticksOf(const FILETIME& time) noexcept {
  return static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

}  // namespace

// ---- Creation and configuration -----------------------------------------------------

boost::shared_ptr<ConnectionGroup> ConnectionGroup::create(const _ServerConfiguration* configuration,
                                                           const std::wstring& profileName,
                                                           const boost::shared_ptr<CommonLog>& commonLog,
                                                           const boost::shared_ptr<FTSIndexingService>& indexingService,
                                                           const boost::shared_ptr<IConnectionGroupFactory>& factory) {
  // Both checks come before construction, since the constructor's initialisers already call the
  // factory.
  testConfigData(configuration);
  if (!factory) VESK_HERE("ConnectionGroup::create").raise(E_INVALIDARG, L"No factory for the connection group");
  const CLock lock;
  // The group must be owned by a shared_ptr, because the services and searches are given
  // shared_from_this().
  return boost::make_shared<ConnectionGroupCreator>(configuration, profileName, commonLog, indexingService, factory,
                                                    lock);
}

// Initialisers run before the checks in the body, which is why profileType_ tests configuration
// for null itself. The group then stores a record obtained through get() and not the caller's
// pointer.
ConnectionGroup::ConnectionGroup(const _ServerConfiguration* configuration, const std::wstring& profileName,
                                 const boost::shared_ptr<CommonLog>& commonLog,
                                 const boost::shared_ptr<FTSIndexingService>& indexingService,
                                 const boost::shared_ptr<IConnectionGroupFactory>& factory, const CLock& lock)
    : DatabaseOperations(configuration, profileName, commonLog, lock),
      factory_(factory),
      servicesLock_(lock),
      openedMessages_(factory->createOpenedMessages()),
      profileType_(configuration != nullptr ? configuration->profileType : 0),
      indexingService_(indexingService) {
  if (configuration == nullptr) VESK_HERE("ConnectionGroup::ConnectionGroup").raise(E_INVALIDARG);
  if (!openedMessages_) VESK_HERE("ConnectionGroup::ConnectionGroup").raise(E_OUTOFMEMORY);
  _ServerConfiguration* copy = nullptr;
  ServerConfigurationGuard(const_cast<_ServerConfiguration*>(configuration), false).get(&copy);
  configuration_ = ServerConfigurationGuard(copy);
}

ConnectionGroup::~ConnectionGroup() = default;

// Raises E_INVALIDARG unless there is a profile name and either a user name or a nonzero
// keepsPassword. An empty user name is therefore accepted when keepsPassword is set.
void ConnectionGroup::testConfigData(const _ServerConfiguration* configuration) {
  if (configuration == nullptr || textOf(configuration->profileName).empty() ||
      (configuration->keepsPassword == 0 && textOf(configuration->userName).empty())) {
    VESK_HERE("ConnectionGroup::testConfigData").raise(E_INVALIDARG, L"Invalid configuration data");
  }
}

// Host and user name match without regard to ASCII case, the password exactly: "MAIL" and "mail"
// are the same host, but "Key" and "key" are different passwords. A null argument or an absent
// stored record gives false.
bool ConnectionGroup::isSameConfiguration(const _ServerConfiguration* configuration) const {
  if (configuration == nullptr) return false;
  std::lock_guard<std::mutex> guard(configurationLock_);
  const _ServerConfiguration* stored = configuration_.record();
  if (stored == nullptr) return false;
  return equalIgnoringAsciiCase(textOf(configuration->serverHost), textOf(stored->serverHost)) &&
         equalIgnoringAsciiCase(textOf(configuration->userName), textOf(stored->userName)) &&
         textOf(configuration->password) == textOf(stored->password);
}

// Hands out a separate record, so the caller can go on using it without a lock while
// setConfiguration replaces the stored one. If nothing is stored it raises, and out keeps its
// former content.
void ConnectionGroup::getConfiguration(ServerConfigurationGuard& out) const {
  _ServerConfiguration* copy = nullptr;
  {
    std::lock_guard<std::mutex> guard(configurationLock_);
    if (configuration_.record() == nullptr)
      VESK_HERE("ConnectionGroup::getConfiguration").raise(MAPI_E_NOT_INITIALIZED);
    configuration_.get(&copy);
  }
  out = ServerConfigurationGuard(copy);
}

// Replaces the stored record and then passes the new one to a live synchronizator. The state lock
// is held throughout, so the synchronizator cannot be closed, nor the record replaced again,
// between the two steps.
void ConnectionGroup::setConfiguration(const _ServerConfiguration* configuration) {
  CLockGuard state(stateLock_);
  if (configuration == nullptr) VESK_HERE("ConnectionGroup::setConfiguration").raise(E_POINTER);
  _ServerConfiguration* copy = nullptr;
  ServerConfigurationGuard(const_cast<_ServerConfiguration*>(configuration), false).get(&copy);
  // Declared outside the inner block: after the swap it holds the old record, which is thus let go
  // once configurationLock_ has been left.
  ServerConfigurationGuard replaced(copy);
  {
    std::lock_guard<std::mutex> guard(configurationLock_);
    std::swap(replaced, configuration_);
  }
  if (synchronizator_) {
    // copy is still valid here, because configuration_ now holds it and replacing that needs the
    // state lock. If the call fails, the new record stays stored and the caller gets the error.
    const HRESULT hr = factory_->changeSynchronizatorConfiguration(*synchronizator_, copy);
    if (FAILED(hr)) VESK_HERE("ConnectionGroup::setConfiguration").raise(hr);
  }
}

// A value that cannot be read counts the same as zero.
bool ConnectionGroup::isProfileFlagSet() const {
  DWORD value = 0;
  return VeskRegistryUtils::getDwordProp(getMapiProfileName(), kGlobalSection, kOnlineModeTag, value) && value != 0;
}

// ---- Connections --------------------------------------------------------------------

void ConnectionGroup::countClient(int kind) {
  CLockGuard state(stateLock_);
  ++(kind == kHardConnection ? hardClients_ : softClients_);
}

bool ConnectionGroup::isActivated() const {
  CLockGuard state(stateLock_);
  return activated_;
}

int ConnectionGroup::getClientCount(int kind) const {
  CLockGuard state(stateLock_);
  return kind == kHardConnection ? hardClients_ : softClients_;
}

// Does nothing once the group is active. Failure of the cleanup or eviction service is swallowed
// in its own start method, while failure of the notification engine or the searches fails the
// activation. activated_ is set last, so after a failure the next call runs through the steps
// again and skips the services already kept.
void ConnectionGroup::activate() {
  CLockGuard state(stateLock_);
  if (activated_) return;
  try {
    startThread();
    startCleanupService();
    startBodyEvictionService();
    ComPtr<IDbNotificationEngine> engine;
    {
      // The services lock is left before startSearches, which reads the databases and takes the
      // search lock.
      CLockGuard services(servicesLock_);
      const HRESULT hr = ensureNotificationEngine();
      if (FAILED(hr)) VESK_HERE("ConnectionGroup::activate").raise(hr);
      engine = notificationEngine_;
    }
    startSearches();
    activated_ = true;
  } catch (const std::exception& error) {
    // Turns whatever was caught into an HRESULT and raises that, so callers see one form of error.
    const HRESULT hr = handleException(error, "ConnectionGroup::activate");
    VESK_HERE("ConnectionGroup::activate").raise(hr);
  }
}

// A service is kept only once its thread runs, so that a later activation tries again.
void ConnectionGroup::startCleanupService() {
  // Declared outside the try block so that, if the thread fails to start, the service is released
  // after the services lock has been left.
  boost::shared_ptr<IDbCleanupService> made;
  try {
    CLockGuard services(servicesLock_);
    if (cleanupService_) return;
    made = factory_->createCleanupService(shared_from_this());
    if (!made) return;
    made->startCleanupThread();
    cleanupService_ = std::move(made);
  } catch (const std::exception& error) {
    handleException(error, "ConnectionGroup::activate");
  }
}

// Works as startCleanupService does: a null from the factory or an exception leaves
// evictionService_ empty and does not stop the activation.
void ConnectionGroup::startBodyEvictionService() {
  boost::shared_ptr<IDbBodyEvictionService> made;
  try {
    CLockGuard services(servicesLock_);
    if (evictionService_) return;
    made = factory_->createBodyEvictionService(shared_from_this());
    if (!made) return;
    made->startEvictionThread();
    evictionService_ = std::move(made);
  } catch (const std::exception& error) {
    handleException(error, "ConnectionGroup::activate");
  }
}

// Counts one client out and, if none is left, shuts the group down in two phases. The notification
// thread is stopped without the state lock, so clients may connect meanwhile; the counts are then
// read again, and the shutdown is either called off or completed under the state lock.
void ConnectionGroup::close(int kind) noexcept {
  ComPtr<IUnknown> stoppedSynchronizator;
  ComPtr<IDbNotificationEngine> engine;
  bool stopping = false;
  {
    CLockGuard state(stateLock_);
    if (kind == kHardConnection) {
      // Example with one soft client and a synchronizator that owns the one hard connection: the
      // soft close makes the counts 0 and 1, so it does not start the shutdown. Releasing the
      // synchronizator then leads to a nested hard close, which brings the counts to 0 and 0 and
      // does the shutdown itself.
      --hardClients_;
    } else if (--softClients_ == 0 && synchronizator_) {
      factory_->stopSynchronizator(*synchronizator_);
      // peekSynchronizator reads the pointer without the state lock, so changing it needs this
      // lock as well.
      const std::lock_guard<std::mutex> peek(synchronizatorLock_);
      stoppedSynchronizator = std::move(synchronizator_);
    }
    // closing_ lets one close at a time do the shutdown. A client that comes and goes while the
    // notification thread is stopping finds it set and returns; the first close then sees zero
    // counts and finishes.
    if (!closing_ && softClients_ == 0 && hardClients_ == 0) {
      CLockGuard services(servicesLock_);
      engine = notificationEngine_;
      closing_ = true;
      stopping = true;
    }
  }
  // The synchronizator lets its hard connection go with it, and that connection counts
  // itself out: release it without the state lock, so that this is an ordinary close.
  stoppedSynchronizator.reset();
  if (!stopping) return;

  // Uses its own reference to the engine, since no lock is held here and the member still points
  // to it.
  if (engine) factory_->shutdownNotificationThread(*engine);

  CLockGuard state(stateLock_);
  closing_ = false;
  // A client arrived in the meantime. activated_ is still true, so its activate call did nothing,
  // and the thread stopped above has to be started again here.
  if (softClients_ != 0 || hardClients_ != 0) {
    try {
      if (engine) factory_->startNotificationThread(*engine);
    } catch (const std::exception& error) {
      handleException(error, "ConnectionGroup::close");
    }
    return;
  }

  // From here the group counts as inactive, and the next client's activate builds everything
  // afresh. That client waits, because the state lock is held to the end.
  activated_ = false;
  syncUiInitialised_ = false;
  boost::shared_ptr<IDbCleanupService> cleanup;
  boost::shared_ptr<IDbBodyEvictionService> eviction;
  ComPtr<StatusUi::ISyncEventsUI> ui;
  ComPtr<IDbNotificationEngine> released;
  {
    // The members are emptied under the services lock but released after it, so that their
    // destructors do not run while it is held. The opened messages drop their link to the engine
    // before the engine's references go.
    CLockGuard services(servicesLock_);
    ui = std::move(syncUi_);
    released = std::move(notificationEngine_);
    openedMessages_->resetNotificationEngine();
    cleanup = std::move(cleanupService_);
    eviction = std::move(evictionService_);
  }
  cleanup.reset();
  eviction.reset();
  ui.reset();
  released.reset();
  engine.reset();
  try {
    // Searches end before the connection pools are cleared, and the file sweep comes last, after
    // both.
    stopSearches();
    clearPools();
  } catch (const std::exception& error) {
    handleException(error, "ConnectionGroup::close");
  }
  // Takes the state lock again on the same thread, so that lock has to be recursive.
  doSweepWhenClosing();
}

// ---- Objects of the group -----------------------------------------------------------

HRESULT ConnectionGroup::ensureNotificationEngine() {
  if (notificationEngine_) return S_OK;
  ComPtr<IDbNotificationEngine> engine;
  const HRESULT hr = factory_->createNotificationEngine(*this, engine.put());
  if (FAILED(hr)) return hr;
  if (!engine) return E_FAIL;
  const HRESULT registered = openedMessages_->setNotificationEngine(engine.get());
  if (FAILED(registered)) return registered;
  notificationEngine_ = std::move(engine);
  return S_OK;
}

HRESULT ConnectionGroup::getNotificationEngine(IDbNotificationEngine** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CLockGuard services(servicesLock_);
  const HRESULT hr = ensureNotificationEngine();
  if (FAILED(hr)) return hr;
  // QueryInterface adds a reference, which the caller must release.
  return notificationEngine_->QueryInterface(IID_IDbNotificationEngine, reinterpret_cast<void**>(out));
}

// The UI is made once and then shared until close drops it, so log matters only for the call that
// creates it. The notification engine has to exist first because the UI is built on it.
HRESULT ConnectionGroup::getSyncUi(ILog* log, IUnknown** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CLockGuard services(servicesLock_);
  if (!syncUi_) {
    HRESULT hr = ensureNotificationEngine();
    if (FAILED(hr)) return hr;
    ComPtr<StatusUi::ISyncEventsUI> ui;
    hr = factory_->createSyncEventsUI(notificationEngine_.get(), log, ui.put());
    if (!ui) return FAILED(hr) ? hr : E_FAIL;
    syncUi_ = std::move(ui);
  }
  return syncUi_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
}

// The hard connection is made without the state lock: its connect takes the process-wide
// connection lock and, under it, this group's state lock (it counts itself in and
// activates the group), as every client's connect does.
HRESULT ConnectionGroup::getSynchronizator(IUnknown* appServer, ULONG flags, bool setUpUi, IUnknown** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  // Made here but not kept (another caller's came first, or the soft clients left):
  // stopped and released after the state lock is left.
  ComPtr<IUnknown> made;
  HRESULT hr = S_OK;
  try {
    hr = findOrMakeSynchronizator(appServer, flags, setUpUi, made, out);
  } catch (const std::exception& error) {
    hr = handleException(error, "ConnectionGroup::getSynchronizator");
  }
  if (made) factory_->stopSynchronizator(*made);
  return hr;
}

// Looks for a synchronizator under the state lock, makes one without it, then looks again under
// it. Two callers may both make one; the first to return stores its own, and the other hands out
// the stored one and leaves its own in made for the caller to stop.
HRESULT ConnectionGroup::findOrMakeSynchronizator(IUnknown* appServer, ULONG flags, bool setUpUi,
                                                  ComPtr<IUnknown>& made, IUnknown** out) {
  ServerConfigurationGuard configuration;
  {
    CLockGuard state(stateLock_);
    if (synchronizator_) return handOutSynchronizator(setUpUi, out);
    // close stops the synchronizator when the last soft client leaves, so one made with no soft
    // client present would have nobody to stop it.
    if (softClients_ == 0) return VESK_E_CLOSING;
    if (appServer == nullptr) return E_INVALIDARG;
    // Taken as a separate record because connectHard runs after the state lock is left.
    getConfiguration(configuration);
  }
  {
    // The synchronizator keeps its own reference; this one goes before the state lock
    // is taken again.
    ComPtr<IUnknown> connection;
    HRESULT hr = factory_->connectHard(appServer, configuration.record(), connection.put());
    if (FAILED(hr)) return hr;
    // Flags are reduced to 0 or 1: a value of 4 is passed on as 1.
    hr = factory_->createSynchronizator(connection.get(), flags != 0 ? 1 : 0, made.put());
    if (FAILED(hr)) return hr;
    if (!made) return E_FAIL;
  }
  CLockGuard state(stateLock_);
  if (!synchronizator_) {
    // The last soft client left meanwhile: it stopped no synchronizator, so none is kept.
    if (softClients_ == 0) return VESK_E_CLOSING;
    const std::lock_guard<std::mutex> peek(synchronizatorLock_);
    // The move empties made, which tells getSynchronizator that there is nothing to stop.
    synchronizator_ = std::move(made);
  }
  return handOutSynchronizator(setUpUi, out);
}

// With the state lock held.
HRESULT ConnectionGroup::handOutSynchronizator(bool setUpUi, IUnknown** out) {
  // If the UI setup raises, the synchronizator stays stored, so a later call finds it at once and
  // tries the setup again.
  if (setUpUi) setUpSyncUi();
  return synchronizator_->QueryInterface(IID_ISynchronizator, reinterpret_cast<void**>(out));
}

// With the state lock held.
void ConnectionGroup::setUpSyncUi() {
  if (syncUiInitialised_) return;
  ComPtr<StatusUi::ISyncEventsUI> ui;
  {
    CLockGuard services(servicesLock_);
    ui = syncUi_;
  }
  // Without a UI the flag stays unset, so the setup happens on a later call, after getSyncUi has
  // made one.
  if (!ui) return;
  std::wstring email;
  VeskRegistryUtils::getStringProp(getMapiProfileName(), getServiceNumber(), kEmailAddressTag, email);
  DWORD decision = 0;
  const bool secondKind =
      VeskRegistryUtils::getDwordProp(getMapiProfileName(), kGlobalSection, kUpdateDecisionTag, decision) &&
      decision == 2;
  ServerConfigurationGuard configuration;
  getConfiguration(configuration);
  // Named strings keep the text alive and zero-terminated for the setUp call.
  const std::u16string address = utf::wideToUtf16(email);
  const std::u16string host(textOf(configuration.record()->serverHost));
  const HRESULT hr = ui->setUp(address.c_str(), host.c_str(), secondKind ? TRUE : FALSE);
  if (FAILED(hr)) VESK_HERE("ConnectionGroup::getSynchronizator").raise(hr, L"Cannot set up the sync-events UI");
  syncUiInitialised_ = true;
}

// Without the state lock: a running search asks while it holds its own lock, which the
// state lock comes before (a closing group lets its searches go under the state lock).
ComPtr<IUnknown> ConnectionGroup::peekSynchronizator() const {
  const std::lock_guard<std::mutex> peek(synchronizatorLock_);
  // The returned copy holds its own reference, so the object outlives a close that happens right
  // afterwards.
  return synchronizator_;
}

// Does not create anything: the result is null if there is no synchronizator or it lacks the
// interface.
ComPtr<SyncEngine::ISynchronizator> ConnectionGroup::getSynchronizatorIfCreated() const {
  ComPtr<SyncEngine::ISynchronizator> synchronizator;
  if (const ComPtr<IUnknown> held = peekSynchronizator()) {
    if (FAILED(held->QueryInterface(SyncEngine::IID_ISynchronizator, synchronizator.putVoid()))) synchronizator.reset();
  }
  return synchronizator;
}

HRESULT ConnectionGroup::openObject(int connectionKind, OpenedMessages::OpenerToken opener, const Guid& messageId,
                                    bool modifying, bool newMessage, std::shared_ptr<OpenMessageGuard>& guard) {
  return openedMessages_->openMessage(connectionKind, opener, messageId, modifying, newMessage, guard);
}

// Returns the folder's live search or makes one. Stopped searches are weeded out first, so a
// stopped search for this folder is replaced and not handed out again. The search lock is held
// during creation, which keeps two callers from making a search for the same folder.
boost::shared_ptr<IRunningSearch> ConnectionGroup::getRunningSearch(const VersionedId& folderId,
                                                                    const VersionedId& storeId) {
  std::vector<boost::shared_ptr<IRunningSearch>> stopped;  // ended after the search lock is left
  CLockGuard search(searchLock_);
  for (auto entry = runningSearches_.begin(); entry != runningSearches_.end();) {
    if (entry->second->isStopped()) {
      stopped.push_back(std::move(entry->second));
      entry = runningSearches_.erase(entry);
    } else {
      ++entry;
    }
  }
  if (const auto found = runningSearches_.find(folderId.id); found != runningSearches_.end()) return found->second;
  // Noted before creation, so the id is known even if the factory returns nothing.
  noteSearchFolder(folderId.id);
  auto made = factory_->createRunningSearch(shared_from_this(), folderId, storeId);
  // A null result is not stored, so the next call tries again.
  if (made) runningSearches_.emplace(folderId.id, made);
  return made;
}

void ConnectionGroup::noteSearchFolder(const Guid& folderId) {
  const std::lock_guard guard(searchFoldersLock_);
  searchFolders_.insert(folderId);
}

// Has its own lock, so asking does not wait for the search lock, which startSearches holds while
// it reads the databases. stopSearches leaves the set alone, so an id stays known after its search
// has ended.
bool ConnectionGroup::isKnownSearchFolder(const Guid& folderId) const {
  const std::lock_guard guard(searchFoldersLock_);
  return searchFolders_.count(folderId) != 0;
}

// ---- First calls and message access -------------------------------------------------

bool ConnectionGroup::isFirstCall(const Guid& storeId) {
  CLockGuard state(stateLock_);
  return firstCallStores_.insert(storeId).second;
}

// True if the store had been recorded, that is, if there was something to reset.
bool ConnectionGroup::resetFirstCall(const Guid& storeId) {
  CLockGuard state(stateLock_);
  return firstCallStores_.erase(storeId) != 0;
}

void ConnectionGroup::recordMessageAccess(const Guid& storeId, const Guid& messageId) noexcept {
  const FILETIME now = fileTimeNow();
  try {
    CLockGuard access(accessLock_);
    MessageAccessTimes& store = messageAccessTimes_[storeId];
    // Room is made only for a message not yet listed; an update of a listed one does not grow the
    // map. With a limit of 3 and entries at ticks 10, 20 and 30, a new message pushes out the one
    // at 10.
    if (store.size() >= kMaxAccessTimesPerStore && store.find(messageId) == store.end()) {
      const auto oldest = std::min_element(store.begin(), store.end(), [](const auto& a, const auto& b) {
        return ticksOf(a.second) < ticksOf(b.second);
      });
      store.erase(oldest);
    }
    store[messageId] = now;
  } catch (const std::bad_alloc&) {
  }
}

void ConnectionGroup::mergeMessageAccessTimes(const Guid& storeId, const MessageAccessTimes& times) {
  CLockGuard access(accessLock_);
  MessageAccessTimes& store = messageAccessTimes_[storeId];
  for (const auto& [message, time] : times) {
    // A new entry starts at zero, so a nonzero time replaces it. For a listed message the later
    // time wins: 50 merged into 70 leaves 70.
    FILETIME& stored = store.try_emplace(message, FILETIME{0, 0}).first->second;
    if (ticksOf(time) > ticksOf(stored)) stored = time;
  }
}

// Moves the collected times out by a swap, which is short under the lock. Because out is cleared
// first, the group is left with an empty map and a time is not handed out twice.
void ConnectionGroup::takeMessageAccessTimes(StoreAccessTimes& out) {
  out.clear();
  CLockGuard access(accessLock_);
  out.swap(messageAccessTimes_);
}

// ---- Searches and files -------------------------------------------------------------

void ConnectionGroup::startSearches() {
  // The differences below are unsigned, so they survive one wrap of the counter: from 0xFFFFFFF0
  // to 0x10 is 32 ms.
  const DWORD start = GetTickCount();
  const auto& log = logger();
  try {
    // Held for the whole load; getRunningSearch takes it again on the same thread, so it must be
    // recursive.
    CLockGuard search(searchLock_);
    if (searchesStarted_) return;
    if (log && log->isEnabled(logSeverity::debug, logFacility::search)) {
      log->log(logSeverity::debug, logFacility::search, __FILE__, __LINE__, "ConnectionGroup::startSearches",
               L"Starting load of search folders", S_OK);
    }
    boost::shared_ptr<DbConnection> common;
    std::vector<boost::shared_ptr<DbConnection>> stores;
    getAllConnections(true, common, stores);
    // The folder lists of the stores are read in full before the first search is made.
    std::vector<SearchFolderEntry> folders;
    for (const auto& store : stores) getSearchFolders(store, folders);
    for (const auto& folder : folders) {
      getRunningSearch({folder.folderId, folder.folderVersion}, {folder.storeId, folder.storeVersion});
    }
    // Set last, so a failed load is repeated by the next activation. Searches made before the
    // failure stay in the map and are found again then.
    searchesStarted_ = true;
  } catch (const std::exception&) {
    if (log && log->isEnabled(logSeverity::debug, logFacility::search)) {
      log->log(logSeverity::debug, logFacility::search, __FILE__, __LINE__, "ConnectionGroup::startSearches",
               safeFormat(L"failed startSearches finished in %d ms", GetTickCount() - start), S_OK);
    }
    throw;
  }
  if (log && log->isEnabled(logSeverity::debug, logFacility::search)) {
    log->log(logSeverity::debug, logFacility::search, __FILE__, __LINE__, "ConnectionGroup::startSearches",
             safeFormat(L"startSearches finished in %d ms", GetTickCount() - start), S_OK);
  }
}

// Appends to list, so one vector can collect the folders of several stores. A null in a required
// column raises VESK_E_DATABASE.
void ConnectionGroup::getSearchFolders(const boost::shared_ptr<DbConnection>& connection,
                                       std::vector<SearchFolderEntry>& list) {
  const auto& log = logger();
  const bool logging = log && log->isEnabled(logSeverity::debug, logFacility::search);
  DbTransaction transaction(connection, DbTransactionKind::readOnly);
  auto statement =
      transaction.prepare("select folder_id, folder_version, store_id, store_version from get_search_folder_list");
  statement->Execute();
  Guid storeId;
  std::int64_t storeVersion = 0;
  int count = 0;
  while (statement->Fetch()) {
    SearchFolderEntry entry;
    sqlClientUtils::getNotNull(statement, "folder_id", entry.folderId, VESK_E_DATABASE);
    sqlClientUtils::getNotNull(statement, "folder_version", entry.folderVersion, VESK_E_DATABASE);
    // Every row of one store database names the same store.
    if (count == 0) {
      sqlClientUtils::getNotNull(statement, "store_id", storeId, VESK_E_DATABASE);
      sqlClientUtils::getNotNull(statement, "store_version", storeVersion, VESK_E_DATABASE);
    }
    entry.storeId = storeId;
    entry.storeVersion = storeVersion;
    list.push_back(entry);
    ++count;
    if (logging) {
      log->log(logSeverity::debug, logFacility::search, __FILE__, __LINE__, "ConnectionGroup::getSearchFolders",
               safeFormat(L"Search folder loaded: folderId: %s, folderVersion: 0x%08x, storeId: %s",
                          entry.folderId.toWString(), entry.folderVersion, storeId.toWString()),
               S_OK);
    }
  }
  transaction.commit();
  if (logging) {
    log->log(logSeverity::debug, logFacility::search, __FILE__, __LINE__, "ConnectionGroup::getSearchFolders",
             safeFormat(L"Number of Search folders in store %s loaded: %d", storeId.toWString(), count), S_OK);
  }
}

// Resetting searchesStarted_ lets the next activation load the search folders again.
void ConnectionGroup::stopSearches() {
  std::map<Guid, boost::shared_ptr<IRunningSearch>> dropped;  // ended after the search lock is left
  CLockGuard search(searchLock_);
  dropped.swap(runningSearches_);
  searchesStarted_ = false;
}

// Sets what doSweepWhenClosing will do. The file list is collected only if both arguments are
// true; otherwise an earlier list is discarded.
void ConnectionGroup::setRemoveFilesOnClose(bool remove, bool collect) {
  CLockGuard state(stateLock_);
  if (remove && collect) {
    // Collected into a local first, so that an exception leaves the former list and flag as they
    // were.
    std::vector<StoreFileEntry> files;
    DbFilesUtils::collectStoreVersions(getProfileName(), getServiceNumber(), files);
    profileFiles_ = std::move(files);
  } else {
    profileFiles_.clear();
  }
  removeFilesOnClose_ = remove;
}

void ConnectionGroup::doSweepWhenClosing() {
  CLockGuard state(stateLock_);
  if (removeFilesOnClose_) {
    try {
      DbFilesUtils::removeProfileFiles(getProfileName(), getServiceNumber(), logger(), true, profileFiles_);
    } catch (const std::exception& error) {
      handleException(error, "ConnectionGroup::doSweepWhenClosing");
    }
  }
  // Cleared even if the removal failed: a request holds for one close and must be made again for
  // the next.
  profileFiles_.clear();
  removeFilesOnClose_ = false;
}

ComPtr<ILog> ConnectionGroup::getProfileLog() {
  ComPtr<ILog> log;
  getLog(log.put());
  return log;
}

// The file and line passed on are those of this method, so function is what tells the reader where
// the error was caught.
HRESULT ConnectionGroup::handleException(const std::exception& error, const char* function) noexcept {
  return DbUtilities::handleException(logger(), &getErrorReporter(), error, __FILE__, __LINE__, function);
}
