/*
 * Keeps the state the whole backend process shares: the shared log, cookies, remembered passwords,
 * the cleanup period and the migration flag, guarded by one global lock. publish() makes an object
 * reachable through instance() and lets the cache databases query it. The shared log is counted,
 * so each successful getLog needs one releaseLog, and the last of them drops the log. The lock
 * must be recursive, because getLog creates the log while holding it and getCommonLog takes it
 * again. Objects whose end or stop may take long are moved or copied out and handled after the
 * lock is left.
 */
#include "dbserver/server/GlobalObject.h"

#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "comsupport/Log/CLog.h"
#include "comsupport/Log/CLogManager.h"
#include "comsupport/OutOfThreadCaller.h"
#include "config/Log/CommonLog.h"
#include "config/Log/Logger.h"
#include "config/Registry/RegistrySettings.h"
#include "dbserver/db/FTSIndexingService.h"
#include "dbserver/db/IConnectionGroupFactory.h"
#include "dbserver/server/BrokerPluginRegistration.h"
#include "dbserver/server/RegistryPermissions.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

namespace {

std::atomic<GlobalObject*> publishedInstance{nullptr};

// Answers the cache databases' process state from the published instance.
class PublishedProcessState final : public DbProcess::IProcessState {
 public:
  // Keeps a plain reference, so the object has to be unpublished before it ends; the destructor of
  // GlobalObject does this if it is still the published one.
  explicit PublishedProcessState(GlobalObject& object) : object_(object) {}
  bool isDatabaseOptimizationEnabled(DWORD bits) override { return object_.isDatabaseOptimizationEnabled(bits); }
  bool testAndSetMigrationRunning(bool set) override { return object_.testAndSetMigrationRunning(set); }

 private:
  GlobalObject& object_;
};

// Text of a BSTR up to its first zero unit (a null BSTR is empty).
std::u16string bstrText(BSTR text) { return text == nullptr ? std::u16string() : std::u16string(text); }

// Remembering, forgetting and restoring a password all build their key through this function; a
// different conversion in one of them would miss the entries of the others.
std::wstring profileKeyText(BSTR profileName) { return utf::utf16ToWide(bstrText(profileName), utf::Surrogates::Keep); }

// A pointer to the holder's ILog that releaseLog clears at the end of a scope.
class SharedLogHold {
 public:
  // If getLog fails, log_ stays null and no user is counted; releaseLog then ignores the null
  // pointer, so the count stays balanced.
  explicit SharedLogHold(GlobalObject& owner) : owner_(owner) { owner_.getLog(log_.put()); }
  ~SharedLogHold() {
    // Detached because releaseLog itself releases the reference; left in log_, it would be
    // released twice.
    ILog* held = log_.detach();
    owner_.releaseLog(&held);
  }
  SharedLogHold(const SharedLogHold&) = delete;
  SharedLogHold& operator=(const SharedLogHold&) = delete;

  const ComPtr<ILog>& log() const noexcept { return log_; }

 private:
  GlobalObject& owner_;
  ComPtr<ILog> log_;
};

}  // namespace

GlobalObject::GlobalObject() : globalLock_(DbProcess::globalLock()) {
  // An abort here writes no message and reaches no fault reporting, as the program
  // asks: nothing is to be set for it.
  outOfThreadCaller_ = OutOfThreadCaller::instance(true);
  updateRegistryPermissions();
}

GlobalObject::~GlobalObject() {
  if (publishedInstance.load() == this) publish(nullptr);
  // Stopped before the global lock is taken: waiting under the lock for a thread that wants it
  // would never end.
  performanceMonitor_.stopMonitoringThread();
  // Let go of after the global lock is left: what the factory holds ends outside it.
  boost::shared_ptr<IConnectionGroupFactory> factory;
  // Must stay declared after factory: locals end in reverse order, so the lock is released first
  // and the factory's reference after it.
  const std::lock_guard guard(globalLock_);
  indexingService_.reset();
  outOfThreadCaller_.reset();
  cookies_.clear();
  passwords_.clear();
  groups_.clear();
  factory = std::move(groupFactory_);
  performanceMonitor_.releaseServer();
  commonLog_.reset();
  sharedLog_.reset();
  sharedLogUsers_ = 0;
}

GlobalObject* GlobalObject::instance() noexcept { return publishedInstance.load(); }

void GlobalObject::publish(GlobalObject* object) {
  DbProcess::installProcessState(object != nullptr ? boost::make_shared<PublishedProcessState>(*object)
                                                   : boost::shared_ptr<DbProcess::IProcessState>());
  publishedInstance.store(object);
}

HRESULT GlobalObject::getLog(ILog** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const std::lock_guard guard(globalLock_);
  // Only the first user creates the log. After a failure nothing is stored, so the next call tries
  // again.
  if (sharedLogUsers_ == 0 && !sharedLog_) {
    ComPtr<ILog> log;
    const HRESULT hr = createSharedLog(log);
    if (FAILED(hr)) return hr;
    sharedLog_ = std::move(log);
  }
  if (!sharedLog_) return E_POINTER;
  // This reference belongs to the caller and comes on top of the one sharedLog_ holds.
  sharedLog_->AddRef();
  *out = sharedLog_.get();
  ++sharedLogUsers_;
  return S_OK;
}

HRESULT GlobalObject::createSharedLog(ComPtr<ILog>& out) {
  ComPtr<ILogManager> manager;
  const HRESULT hr = CLogManager::create(manager.put());
  if (FAILED(hr)) return hr;
  return CLog::create(L"", 0, manager.get(), getCommonLog(), 0, out.put());
}

void GlobalObject::releaseLog(ILog** holder) {
  if (holder == nullptr || *holder == nullptr) return;
  ILog* const released = *holder;
  *holder = nullptr;
  // Takes over the holder's own reference when the last user leaves, and drops it outside the
  // lock. With two users, the first release only lowers the count to 1; the second reaches 0 and
  // empties sharedLog_, so a later getLog creates a new log.
  ComPtr<ILog> last;
  {
    const std::lock_guard guard(globalLock_);
    if (sharedLogUsers_ > 0 && --sharedLogUsers_ == 0) last = std::move(sharedLog_);
  }
  released->Release();
}

boost::shared_ptr<CommonLog> GlobalObject::getCommonLog() {
  const std::lock_guard guard(globalLock_);
  // Only a weak reference is kept, so the common log lives as long as someone uses it and is
  // created anew afterwards. A failed creation is not cached.
  boost::shared_ptr<CommonLog> log = commonLog_.lock();
  if (!log && createCommonLog(log)) commonLog_ = log;
  return log;
}

void GlobalObject::setCleanupPeriod(ULONG milliseconds) {
  const std::lock_guard guard(globalLock_);
  cleanupPeriod_ = milliseconds;
}

ULONG GlobalObject::getCleanupPeriod() {
  const std::lock_guard guard(globalLock_);
  return cleanupPeriod_;
}

bool GlobalObject::isDatabaseOptimizationEnabled(DWORD bits) {
  // The mask is read once per object, so a later registry change has no effect on it. Set bits
  // mean disabled: with a mask of 5, asking for 2 gives true, while 4 or 6 gives false, since one
  // disabled bit is enough.
  std::call_once(optimizationMaskRead_, [this] {
    optimizationMask_ = registrySettings::readDatabaseOptimizationsDisabled(RegistrySchema::instance());
  });
  return (optimizationMask_ & bits) == 0;
}

bool GlobalObject::testAndSetMigrationRunning(bool set) {
  const std::lock_guard guard(globalLock_);
  // The old state is read and the flag set under one lock, so of several callers passing true only
  // one gets false back and may take the migration as its own. Passing false just asks.
  const bool running = migrationRunning_;
  if (set) migrationRunning_ = true;
  return running;
}

bool GlobalObject::clearMigrationRunning() {
  const std::lock_guard guard(globalLock_);
  const bool running = migrationRunning_;
  migrationRunning_ = false;
  return running;
}

bool GlobalObject::putCookie(const wchar_t* key, const wchar_t* name, LONG value, bool overwrite) {
  if (key == nullptr || name == nullptr) VESK_HERE("GlobalObject::putCookie").raise(E_INVALIDARG);
  const std::lock_guard guard(globalLock_);
  auto& cookies = cookies_[key];
  // try_emplace leaves an existing value alone, so false comes back only when the cookie exists
  // and overwrite is not set.
  const auto [at, inserted] = cookies.try_emplace(name, value);
  if (inserted) return true;
  if (!overwrite) return false;
  at->second = value;
  return true;
}

bool GlobalObject::getCookie(const wchar_t* key, const wchar_t* name, LONG* value) {
  if (key == nullptr || name == nullptr || value == nullptr) VESK_HERE("GlobalObject::getCookie").raise(E_INVALIDARG);
  const std::lock_guard guard(globalLock_);
  *value = 0;
  const auto outer = cookies_.find(key);
  // The value is already 0 here; only the result tells a missing cookie from a stored 0.
  if (outer == cookies_.end()) return false;
  const auto found = outer->second.find(name);
  if (found == outer->second.end()) return false;
  *value = found->second;
  return true;
}

HRESULT GlobalObject::rememberPassword(const _ServerConfiguration* configuration) {
  if (configuration == nullptr || configuration->profileName == nullptr) return E_INVALIDARG;
  const GroupKey key{profileKeyText(configuration->profileName), configuration->serviceNumber};
  std::u16string password = bstrText(configuration->password);
  const std::lock_guard guard(globalLock_);
  passwords_[key] = std::move(password);
  return S_OK;
}

HRESULT GlobalObject::forgetPassword(const _ServerConfiguration* configuration) {
  if (configuration == nullptr || configuration->profileName == nullptr) return E_INVALIDARG;
  const GroupKey key{profileKeyText(configuration->profileName), configuration->serviceNumber};
  const std::lock_guard guard(globalLock_);
  // The entry stays, and is even created if there was none, so a later restorePassword replaces
  // the configuration's password with an empty one instead of leaving it as it was.
  passwords_[key].clear();
  return S_OK;
}

HRESULT GlobalObject::restorePassword(_ServerConfiguration* configuration) {
  if (configuration == nullptr) return E_INVALIDARG;
  // A configuration that keeps its password is left untouched, as is one for which nothing was
  // remembered; both count as success.
  if (configuration->keepsPassword != 0) return S_OK;
  const GroupKey key{profileKeyText(configuration->profileName), configuration->serviceNumber};
  BSTR copy = nullptr;
  {
    const std::lock_guard guard(globalLock_);
    const auto found = passwords_.find(key);
    if (found == passwords_.end()) return S_OK;
    // Copied under the lock, because another thread may change the entry once it is released.
    copy = SysAllocStringLen(found->second.data(), static_cast<UINT>(found->second.size()));
  }
  if (copy == nullptr) return E_OUTOFMEMORY;
  // The old string is freed only once the copy exists, so running out of memory leaves the
  // configuration intact. The configuration then owns the new string.
  SysFreeString(configuration->password);
  configuration->password = copy;
  return S_OK;
}

void GlobalObject::shutdown() {
  boost::shared_ptr<FTSIndexingService> service;
  {
    const std::lock_guard guard(globalLock_);
    service = indexingService_.lock();
  }
  // The strong reference keeps the service alive while it stops, and the lock is already free for
  // threads that need it to finish.
  if (service) service->stop();
}

void GlobalObject::updateRegistryPermissions() {
  // Declared before the logger, so the logger is let go first and the shared log is given back
  // after it, also when an exception is raised.
  const SharedLogHold hold(*this);
  boost::shared_ptr<ILogger> logger;
  const HRESULT hr = createLogger(logger, hold.log());
  if (FAILED(hr)) VESK_HERE("GlobalObject::updateRegistryPermissions").raise(hr, L"Cannot create logger");
  setAapPermissionsInRegistry(logger);
  registerAdBrokenPlugin(logger);
}
