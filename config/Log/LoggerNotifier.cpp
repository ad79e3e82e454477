/*
 * Tells loggers about changed log settings through one watching thread per notifier. The first
 * registerLogger starts the thread; counters are grouped by the id of their log manager. When the
 * product's registry key changes, watchKey calls notifyAll, which reloads each manager and raises
 * its counters, and the loggers notice at their next isEnabled. The entries are shared between the
 * callers and the thread, under the notifier's lock.
 */
#include "config/Log/LoggerNotifier.h"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "common/ErrorLocation.h"
#include "config/Registry/RegistrySchema.h"
#include "platform/hresults.h"
#include "platform/kernel/Event.h"
#include "platform/kernel/Wait.h"
#include "platform/threads/Thread.h"
#include "platform/winerror.h"

namespace loggerNotifierDetail {

void watchKey(HANDLE termination, HANDLE changeEvent, HKEY key, const std::function<bool()>& terminated,
              const std::function<void()>& changed) {
  if (changeEvent != nullptr) {
    // When both handles are signalled the wait reports the lower index, so termination goes before
    // a pending change.
    const HANDLE handles[] = {termination, changeEvent};
    // A registry notification fires once, so each round arms it again before waiting.
    while (!terminated()) {
      // Fails for a null key: then nothing but termination ends the wait.
      RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changeEvent, TRUE);
      const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (woken == WAIT_OBJECT_0 + 1) {
        changed();
      } else if (woken != WAIT_OBJECT_0) {
        break;  // the wait cannot work: fall back to waiting for termination alone
      }
    }
    // Reached after termination or after a failed wait; only the second still has to wait below.
    if (terminated()) return;
  }
  WaitForSingleObject(termination, INFINITE);
}

}  // namespace loggerNotifierDetail

class LoggerNotifier::RegistryWatch : public Thread {
 public:
  explicit RegistryWatch(LoggerNotifier* notifier) : Thread(false, ""), notifier_(notifier) {}
  // Stops the thread here, while notifier_ and this class's execute still exist.
  ~RegistryWatch() override { shutDown(); }

 protected:
  void execute() override {
    if (notifier_ == nullptr) return;
    const RegistrySchema& schema = RegistrySchema::instance();
    HKEY key = nullptr;
    // Creates the key when it is missing, so that there is something to watch. On failure the null
    // key leaves the thread waiting for termination.
    if (RegCreateKeyExW(schema.currentUser, schema.getProductKey().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
      key = nullptr;
    // An auto-reset event: the wait that it wakes also clears it, ready for the next arming.
    const UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    loggerNotifierDetail::watchKey(
        getTerminationEvent(), event.get(), key, [this] { return isTerminated(); }, [this] { notifier_->notifyAll(); });
    // The key first: closing it fires its armed watch, which still finds its event.
    if (key != nullptr) RegCloseKey(key);
  }

 private:
  LoggerNotifier* const notifier_;
};

LoggerNotifier::LoggerNotifier() = default;

LoggerNotifier::~LoggerNotifier() {
  // The thread goes first, since notifyAll walks the entries. The lock is not held here, because a
  // notifyAll under way needs it to finish.
  watch_.reset();
  entries_.clear();
}

boost::shared_ptr<LoggerNotifier> LoggerNotifier::instance() {
  static boost::weak_ptr<LoggerNotifier> current;
  static std::atomic<std::int32_t> spin{0};
  // Held across both the look-up and the creation, so two first callers cannot each make a
  // notifier. The weak pointer lets it end with its last holder, and a later call makes a new one.
  SpinFlagGuard guard(spin);
  boost::shared_ptr<LoggerNotifier> notifier = current.lock();
  if (!notifier) {
    notifier = boost::make_shared<LoggerNotifier>();
    current = notifier;
  }
  return notifier;
}

HRESULT LoggerNotifier::registerLogger(ILogManager* settings, LogChangeCounter* counter) {
  CLockGuard guard(*this);
  try {
    if (!watch_) {
      watch_ = std::make_unique<RegistryWatch>(this);
      watch_->run();
    }
    if (settings == nullptr || counter == nullptr) VESK_HERE("LoggerNotifier::registerLogger").raise(E_INVALIDARG);
    GUID id = GUID_NULL;
    const HRESULT hr = settings->getId(&id);
    if (FAILED(hr)) VESK_HERE("LoggerNotifier::registerLogger").raise(hr);
    auto entry = entries_.find(Guid(id));
    // Managers with the same id share one entry, which keeps the first of them; a change then
    // reloads it once for all its counters.
    if (entry == entries_.end()) entry = entries_.emplace(Guid(id), Entry{ComPtr<ILogManager>(settings), {}}).first;
    entry->second.counters.insert(counter);
    return S_OK;
  } catch (const HResultException& error) {
    return error.getHResult();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT LoggerNotifier::unregisterLogger(LogChangeCounter* counter) {
  CLockGuard guard(*this);
  if (counter == nullptr) return E_INVALIDARG;
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (entry->second.counters.erase(counter) == 0) continue;
    // The last counter takes the entry and its manager reference along. The iterator is invalid
    // after this, so the loop is left at once.
    if (entry->second.counters.empty()) entries_.erase(entry);
    return S_OK;
  }
  return S_FALSE;
}

void LoggerNotifier::notifyAll() {
  CLockGuard guard(*this);
  for (auto& [id, entry] : entries_) {
    // The reload comes before the counters: a logger that sees a new count must find the new
    // settings. The lock also makes unregisterLogger wait for this loop, so a counter is not
    // touched after it has been withdrawn.
    entry.settings->reload();
    for (LogChangeCounter* counter : entry.counters) counter->fetch_add(1);
  }
}
