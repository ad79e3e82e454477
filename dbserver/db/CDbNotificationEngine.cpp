/*
 * Passes notification arrays to sinks that subscribed under a key with an event mask. A posting
 * collects the matching sinks, wraps them with an array of its own into an event, calls
 * synchronous sinks on the posting thread and queues the event for the others. One notification
 * thread takes events from the queue, whose length is counted by a semaphore. The subscriptions,
 * the queue and the thread object each have their own lock, and sinks are called with none of them
 * held. init has to follow construction, since it creates the logger and starts the thread.
 */
#include "dbserver/db/CDbNotificationEngine.h"

#include <algorithm>
#include <boost/algorithm/hex.hpp>
#include <iterator>

#include "common/ErrorLocation.h"
#include "common/ExceptionToHResult.h"
#include "common/Guid.h"
#include "common/HResultException.h"
#include "common/SafeFormat.h"
#include "common/SizeCast.h"
#include "common/TextHelpers.h"
#include "comsupport/EntryId.h"
#include "comsupport/ExternalConnection.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/ThreadHop.h"
#include "config/Log/Logger.h"
#include "platform/com/Apartment.h"
#include "platform/kernel/Semaphore.h"
#include "platform/kernel/Time.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/threads/Thread.h"

namespace {

// A sink that answers with this code is marked dead and loses its subscription later; other
// failures are only recorded.
constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BA);
// Only the top byte of ulAlignPad is compared: 0x01000005 & 0xFF000000 is 0x01000000, so it is
// marked, while 0x02000005 is not.
constexpr ULONG kSequenceMarkerMask = 0xFF000000;
constexpr ULONG kSequenceMarker = 0x01000000;
constexpr ULONG kObjectEventTypes = 0xFC;
constexpr ULONG kTableModified = 0x100;
// How long one wait lasts before eventQueueRemove looks at queueRunning_ again.
constexpr DWORD kQueueWaitMs = 1000;

// One source for the functions that allocate and free arrays, so that each array is freed by the
// partner of what allocated it.
const MapiAllocFunctions& allocator() { return MapiAlloc::taskMemoryFunctions(); }

// Has to be called right after the failed call. HRESULT_FROM_WIN32(0) would be S_OK and turn the
// failure into a success, hence E_FAIL when no error code was set.
HRESULT lastErrorOrFail() {
  const DWORD error = GetLastError();
  return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// True for an empty array as well, but makeEvent has refused those before postEvent asks.
bool allMarked(const _NOTIFICATION_ARRAY& array) {
  return std::all_of(array.notifications, array.notifications + array.count,
                     [](const NOTIFICATION& n) { return (n.ulAlignPad & kSequenceMarkerMask) == kSequenceMarker; });
}

// Only an instance key is written out, as hexadecimal digits: the bytes 0A 1F give "0A1F". A key
// without data gives an empty text.
std::string propertyText(const SPropValue& value) {
  if (value.ulPropTag != PR_INSTANCE_KEY) return "PR_NULL";
  std::string text;
  if (value.Value.bin.lpb != nullptr) {
    boost::algorithm::hex(value.Value.bin.lpb, value.Value.bin.lpb + value.Value.bin.cb, std::back_inserter(text));
  }
  return text;
}

}  // namespace

// The thread that delivers queued events, one at a time, in queue order.
class CDbNotificationEngine::NotificationThread final : public Thread {
 public:
  explicit NotificationThread(CDbNotificationEngine& engine) : Thread(false, "NotificationThread"), engine_(engine) {}
  // Stops the thread here because it runs execute and uses engine_, both of which belong to this
  // class and are gone by the time the base destructor runs.
  ~NotificationThread() override { shutDown(); }

 protected:
  void execute() override {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    engine_.notificationEventLoop(getTerminationEvent());
    // Only a successful CoInitializeEx may be balanced, and S_FALSE counts as one. The event loop
    // runs even when COM could not be initialised.
    if (SUCCEEDED(hr)) CoUninitialize();
  }

 private:
  CDbNotificationEngine& engine_;
};

HRESULT CDbNotificationEngine::create(IProfileLogSource& group, IDbNotificationEngine** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Holds the engine during construction, so that an early return on failure releases it. On
  // success QueryInterface gives the caller a reference of its own.
  ComPtr<ComObject<CDbNotificationEngine>> engine;
  HRESULT hr = ComObject<CDbNotificationEngine>::create(engine);
  if (FAILED(hr)) return hr;
  hr = engine->init(group);
  if (FAILED(hr)) return hr;
  return engine->QueryInterface(IID_IDbNotificationEngine, reinterpret_cast<void**>(out));
}

// Covers an engine destroyed without FinalRelease; after a FinalRelease the thread is already gone
// and the call returns at once.
CDbNotificationEngine::~CDbNotificationEngine() { shutdownNotificationThread(); }

HRESULT CDbNotificationEngine::FinalConstruct() {
  HRESULT hr = CoCreateFreeThreadedMarshaler(controllingUnknown(), marshaler_.put());
  if (FAILED(hr)) return hr;
  hr = CExternalConnection<true>::create(controllingUnknown(), connection_.put());
  if (FAILED(hr)) return hr;
  // The count starts at 0 to match the empty queue, and from then on each queued event adds one.
  // The maximum is the largest value a LONG can hold.
  queueSemaphore_.reset(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
  if (!queueSemaphore_) return lastErrorOrFail();
  return S_OK;
}

void CDbNotificationEngine::FinalRelease() {
  // The thread goes first: it waits on the semaphore and takes events from the queue, both of
  // which are torn down below.
  shutdownNotificationThread();
  {
    CLockGuard guard(queueLock_);
    queue_.clear();
  }
  queueSemaphore_.reset();
  connection_.reset();
  marshaler_.reset();
}

HRESULT CDbNotificationEngine::init(IProfileLogSource& group) noexcept {
  try {
    const HRESULT hr = createLogger(logger_, group.getProfileLog());
    if (FAILED(hr)) return hr;
  } catch (const std::exception& error) {
    return handleException(error, "CDbNotificationEngine::init");
  }
  // Started after the logger exists, because the new thread logs from its first step on. A failed
  // logger means that no thread is started.
  return startNotificationThread();
}

// ---- Interface ----------------------------------------------------------------------

HRESULT CDbNotificationEngine::getConnection(IAppConnection** out) {
  // The public methods hold no logic: each goes through threadHop to its AS_ counterpart, where
  // the arguments are checked and the work is done.
  return threadHop(this, &CDbNotificationEngine::AS_getConnection, out);
}
HRESULT CDbNotificationEngine::getLastError(long hr, _DbError** out) {
  return threadHop(this, &CDbNotificationEngine::AS_getLastError, hr, out);
}
HRESULT CDbNotificationEngine::subscribe(const char* key, ULONG mask, IDbAdviseSink* sink, int synchronous,
                                         unsigned long long* cookie) {
  return threadHop(this, &CDbNotificationEngine::AS_subscribe, key, mask, sink, synchronous, cookie);
}
HRESULT CDbNotificationEngine::unsubscribe(unsigned long long cookie) {
  return threadHop(this, &CDbNotificationEngine::AS_unsubscribe, cookie);
}
HRESULT CDbNotificationEngine::notify(const char* key, _NOTIFICATION_ARRAY* notifications) {
  return threadHop(this, &CDbNotificationEngine::AS_notify, key, notifications);
}

// The engine has no connection to hand out, so the out pointer is neither checked nor written.
HRESULT CDbNotificationEngine::AS_getConnection(IAppConnection**) {
  return fail(MAPI_E_NO_SUPPORT, logFacility::notif, "CDbNotificationEngine::AS_getConnection",
              L"getConnection cannot be used in notification engine");
}

HRESULT CDbNotificationEngine::AS_getLastError(long hr, _DbError** out) {
  // Returns what fail and handleException last put into errorReporter_. Paths that return a bare
  // code, such as E_INVALIDARG for cookie 0, leave the earlier error in place.
  return errorReporter_.getLastError(static_cast<HRESULT>(hr), out);
}

HRESULT CDbNotificationEngine::AS_subscribe(const char* key, ULONG mask, IDbAdviseSink* sink, int synchronous,
                                            unsigned long long* cookie) {
  if (key == nullptr || sink == nullptr || cookie == nullptr) {
    return fail(E_POINTER, logFacility::database, "CDbNotificationEngine::AS_subscribe",
                L"NULL pointer passed as argument");
  }
  // Kept in a local first, so that the caller's cookie stays as it was when the subscription
  // cannot be stored.
  unsigned long long newCookie = 0;
  try {
    // Shared, because collected sink lists and queued events keep using the holder after the
    // subscription itself is erased.
    auto holder = std::make_shared<NotifSinkHolder>(sink, synchronous != 0);
    CLockGuard guard(subscriptionLock_);
    // Counted up under the lock, so that two subscribers at the same moment cannot get the same
    // cookie.
    newCookie = ++cookieCounter_;
    subscriptions_.insert(NotifSink{newCookie, key, mask, std::move(holder)});
  } catch (const std::exception& error) {
    return handleException(error, "CDbNotificationEngine::AS_subscribe");
  }
  *cookie = newCookie;
  if (isLogging(logSeverity::debug, logFacility::notif)) {
    log(logSeverity::debug, logFacility::notif, "CDbNotificationEngine::AS_subscribe",
        safeFormat(L"Registered new subscription with key=%s, mask=%08x, cookie=%d", key, mask, newCookie));
  }
  return S_OK;
}

HRESULT CDbNotificationEngine::AS_unsubscribe(unsigned long long cookie) {
  if (isLogging(logSeverity::debug, logFacility::notif)) {
    log(logSeverity::debug, logFacility::notif, "CDbNotificationEngine::AS_unsubscribe",
        safeFormat(L"Unregistering subscription with cookie=%d", cookie));
  }
  if (cookie == 0) return E_INVALIDARG;
  // Declared outside the block so that the lock is released before a failure is logged.
  std::size_t erased = 0;
  {
    CLockGuard guard(subscriptionLock_);
    // Stops future postings only. An event that was queued before still holds the sink and will
    // call it.
    erased = subscriptions_.get<ByCookie>().erase(cookie);
  }
  if (erased == 0) {
    return fail(MAPI_E_NOT_FOUND, logFacility::notif, "CDbNotificationEngine::AS_unsubscribe",
                safeFormat(L"Cannot unregister subscription: cookie %d not found", cookie));
  }
  return S_OK;
}

HRESULT CDbNotificationEngine::AS_notify(const char* key, _NOTIFICATION_ARRAY* notifications) {
  if (key == nullptr || notifications == nullptr) return E_POINTER;
  // The caller keeps its own array, and delivery may happen after this call has returned, so the
  // engine works on a copy.
  NotificationArrayHolder copy(allocator().freeBuffer);
  try {
    InternalMapiAlloc::copyNotificationArray(notifications, copy.out(), allocator());
  } catch (const std::exception& error) {
    return handleException(error, "CDbNotificationEngine::AS_notify");
  }
  return notifyWithKeyList({key}, copy);
}

// ---- Posting -------------------------------------------------------------------------

HRESULT CDbNotificationEngine::notifyWithKeyList(const std::vector<std::string>& keys,
                                                 NotificationArrayHolder& notifications) noexcept {
  try {
    ULONG bits = 0;
    if (notifications) {
      // All event types of the array are combined: 0x04 and 0x100 give 0x104. A sink matches if
      // its mask shares one bit, and it then receives the whole array, including records it did
      // not ask for. With no records the bits stay 0, no sink matches and the posting ends as
      // S_OK.
      for (ULONG i = 0; i < notifications->count && notifications->notifications != nullptr; ++i) {
        bits |= notifications->notifications[i].ulEventType;
      }
    }
    const HRESULT hr = postEvent(collectSinks(keys, bits), notifications);
    // Raised so that the failure passes through handleException, which records it under this
    // function's name.
    if (FAILED(hr)) VESK_HERE("CDbNotificationEngine::notifyWithKeyList").raise(hr);
    return hr;
  } catch (const std::exception& error) {
    return handleException(error, "CDbNotificationEngine::notifyWithKeyList");
  }
}

// The sinks are given, so neither keys nor masks are consulted. The separate records are copied
// into one array, as delivery expects.
HRESULT CDbNotificationEngine::notifyWithSinkList(
    const std::vector<NotifSinkHolderPtr>& holders,
    const std::list<std::shared_ptr<NOTIFICATION>>& notifications) noexcept {
  try {
    NotificationArrayHolder array(allocator().freeBuffer);
    InternalMapiAlloc::allocNotificationArray(array.out(), size_cast<ULONG>(notifications.size()), allocator());
    NOTIFICATION* record = array->notifications;
    for (const auto& notification : notifications) {
      // One null record gives up the whole posting; nothing has been queued at this point, and the
      // array is freed by its holder.
      if (!notification) VESK_HERE("CDbNotificationEngine::notifyWithSinkList").raise(E_INVALIDARG);
      InternalMapiAlloc::copyNotification(notification.get(), record++, array->notifications, allocator());
    }
    return postEvent(holders, array);
  } catch (const std::exception& error) {
    return handleException(error, "CDbNotificationEngine::notifyWithSinkList");
  }
}

std::vector<CDbNotificationEngine::NotifSinkHolderPtr> CDbNotificationEngine::collectSinks(
    const std::vector<std::string>& keys, ULONG bits) {
  std::vector<NotifSinkHolderPtr> holders;
  // Cookies are gathered first and erased after the loops, because erasing a subscription while
  // walking its range would invalidate the iterator.
  std::vector<unsigned long long> dead;
  CLockGuard guard(subscriptionLock_);
  const auto& byKey = subscriptions_.get<ByKey>();
  for (const std::string& key : keys) {
    const auto [first, last] = byKey.equal_range(key);
    for (auto it = first; it != last; ++it) {
      // A dead sink is removed when its key is posted next, whatever its mask. One under a key
      // that is never posted again stays until it is unsubscribed.
      if (it->holder->dead) {
        dead.push_back(it->cookie);
      } else if ((it->mask & bits) != 0) {
        // Duplicates are kept: a sink subscribed twice under a matching key is called twice.
        // Returning the holders lets the calls happen after the lock is released, so a sink may
        // itself subscribe or unsubscribe.
        holders.push_back(it->holder);
      }
    }
  }
  auto& byCookie = subscriptions_.get<ByCookie>();
  for (const unsigned long long cookie : dead) byCookie.erase(cookie);
  return holders;
}

CDbNotificationEngine::EventPtr CDbNotificationEngine::makeEvent(const std::vector<NotifSinkHolderPtr>& holders,
                                                                 NotificationArrayHolder& notifications) {
  if (!notifications || notifications->count == 0 || notifications->notifications == nullptr) {
    VESK_HERE("CDbNotificationEngine::makeEvent").raise(E_INVALIDARG, L"Invalid pNotifications pointer");
  }
  auto event = std::make_shared<Event>();
  event->sinks = holders;
  // An array the holder owns is moved into the event, which leaves the caller's holder without it.
  // Otherwise it is copied, since the event can outlive the caller's array.
  if (notifications.owned()) {
    event->notifications = std::move(notifications);
  } else {
    event->notifications = NotificationArrayHolder(allocator().freeBuffer);
    InternalMapiAlloc::copyNotificationArray(notifications.get(), event->notifications.out(), allocator());
  }
  event->createdTick = GetTickCount();
  return event;
}

HRESULT CDbNotificationEngine::postEvent(const std::vector<NotifSinkHolderPtr>& holders,
                                         NotificationArrayHolder& notifications) noexcept {
  try {
    const bool hasSynchronous =
        std::any_of(holders.begin(), holders.end(), [](const auto& h) { return h->synchronous; });
    const bool hasAsynchronous =
        std::any_of(holders.begin(), holders.end(), [](const auto& h) { return !h->synchronous; });
    // Tested before makeEvent, which raises on an empty array: a posting that nobody listens to
    // succeeds whatever it holds.
    if (holders.empty()) return S_OK;
    EventPtr event = makeEvent(holders, notifications);
    // No sink needs an answer on this thread, so the event goes to the queue as it is.
    if (!hasSynchronous) {
      eventQueueAdd(std::move(event));
    } else if (allMarked(*event->notifications.get())) {
      // Every record carries the marker, so synchronous sinks are served by the notification
      // thread too, in queue order with the rest. The kind is set before queuing because the
      // thread may take the event at once.
      event->deliveryKind = DeliveryKind::AllOnThread;
      eventQueueAdd(std::move(event));
    } else {
      // Synchronous sinks are called before the event is queued, so they have been served when the
      // posting returns. The same event then goes to the queue, where they are passed over. A
      // sink's failure does not change the result of the posting.
      dispatchEvent(*event, DispatchMode::PostingThread);
      if (hasAsynchronous) eventQueueAdd(std::move(event));
    }
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, "CDbNotificationEngine::postEvent");
  }
}

// ---- Delivery ------------------------------------------------------------------------

void CDbNotificationEngine::logDispatchStart(const _NOTIFICATION_ARRAY& notifications) {
  try {
    for (ULONG i = 0; i < notifications.count; ++i) {
      const NOTIFICATION& n = notifications.notifications[i];
      std::wstring text;
      // The event type tells which member of the info union is valid, so object fields are read
      // only for these types and table fields only for a table change.
      if ((n.ulEventType & kObjectEventTypes) != 0) {
        const Guid objectId = EntryId::getObjectGuid(n.info.obj.cbEntryID, n.info.obj.lpEntryID);
        text = safeFormat(L"Started dispatch: index=%04d, type=%08x, objType=%08x, objId=%s", i, n.ulEventType,
                          n.info.obj.ulObjType, objectId.toString());
      } else if ((n.ulEventType & kTableModified) != 0) {
        text = safeFormat(L"Started dispatch: index=%04d, type=%08x, table_event=%08x, prop_index=%s, prop_prior=%s", i,
                          n.ulEventType, n.info.tab.ulTableEvent, propertyText(n.info.tab.propIndex),
                          propertyText(n.info.tab.propPrior));
      } else {
        text = safeFormat(L"Started dispatch: index=%04d, type=%08x", i, n.ulEventType);
      }
      log(logSeverity::debug, logFacility::notif, "CDbNotificationEngine::dispatchEvent", text);
    }
  } catch (...) {
    // These lines only describe the posting; a record they cannot show does not stop it.
  }
}

void CDbNotificationEngine::dispatchEvent(const Event& event, DispatchMode mode) {
  const DWORD started = GetTickCount();
  const bool logging = isLogging(logSeverity::debug, logFacility::notif);
  _NOTIFICATION_ARRAY* notifications = event.notifications.get();
  if (logging) logDispatchStart(*notifications);
  int called = 0;
  for (const NotifSinkHolderPtr& holder : event.sinks) {
    // An AllOnThread event is delivered only by the notification thread. Otherwise each pass
    // serves its own half: with mode PostingThread a synchronous sink gives true == true and is
    // called, an asynchronous one gives false == true and is left for the queue.
    const bool deliver = event.deliveryKind == DeliveryKind::AllOnThread
                             ? mode == DispatchMode::NotificationThread
                             : holder->synchronous == (mode == DispatchMode::PostingThread);
    if (!deliver) continue;
    ++called;
    // All sinks get the same array, one after another, so a slow sink delays those behind it and,
    // on the notification thread, every later event.
    const HRESULT hr = holder->sink->OnNotify(notifications);
    if (FAILED(hr)) {
      fail(hr, logFacility::notif, "CDbNotificationEngine::dispatchEvent",
           safeFormat(L"onNotify call failed (array of %d notifications)", notifications->count));
      // Only marks it, since subscriptionLock_ is not held here; collectSinks erases the
      // subscription. The remaining sinks of this event are still called.
      if (hr == kServerUnavailable) holder->dead = true;
    }
  }
  if (logging) {
    // The tick differences below are unsigned and stay right when the counter wraps: from
    // 0xFFFFFFF0 to 0x10 gives 32 ms. The latency starts at makeEvent and so includes the time in
    // the queue.
    const DWORD now = GetTickCount();
    log(logSeverity::debug, logFacility::notif, "CDbNotificationEngine::dispatchEvent",
        safeFormat(L"Finished dispatch: sync=%s, %d sinks of %d, handle_time=%d ms, latency=%d ms",
                   mode == DispatchMode::PostingThread ? "true" : "false", called, event.sinks.size(), now - started,
                   now - event.createdTick));
  }
}

// ---- The queue and its thread -----------------------------------------------------------

void CDbNotificationEngine::eventQueueAdd(EventPtr event) {
  // Postings are kept while the thread is stopped and delivered once it runs again, so
  // that no queued subscriber misses one between a shutdown and a restart.
  CLockGuard guard(queueLock_);
  // Pushed before the semaphore is raised, so the thread never gets a count without an event
  // behind it.
  queue_.push_back(std::move(event));
  if (!ReleaseSemaphore(queueSemaphore_.get(), 1, nullptr)) {
    // Still under the lock, so the last element is the one just added. Leaving it would put the
    // queue one ahead of the count.
    queue_.pop_back();
    VESK_HERE("CDbNotificationEngine::eventQueueAdd").raise(lastErrorOrFail(), L"Cannot signal the event queue");
  }
}

CDbNotificationEngine::EventPtr CDbNotificationEngine::eventQueueRemove(HANDLE terminationEvent) {
  // The semaphore comes first on purpose: when both are signaled the wait reports the lowest
  // index. With three events queued at shutdown, all three are returned before the termination
  // event is noticed.
  const std::array<HANDLE, 2> handles{queueSemaphore_.get(), terminationEvent};
  for (;;) {
    const DWORD result = WaitForMultipleObjects(2, handles.data(), FALSE, kQueueWaitMs);
    // Taken after the wait, not around it, since eventQueueAdd needs the same lock to signal the
    // semaphore.
    CLockGuard guard(queueLock_);
    if (result == WAIT_OBJECT_0) {
      // The wait has used up one count, which stands for one queued event, and this is the only
      // place that takes events out while the thread runs. The front therefore exists.
      EventPtr event = std::move(queue_.front());
      queue_.pop_front();
      return event;
    }
    if (result == WAIT_OBJECT_0 + 1) {
      log(logSeverity::debug, logFacility::notif, "CDbNotificationEngine::eventQueueRemove",
          L"Shutdown event signaled, returning NULL");
      queueRunning_ = false;
    } else if (result != WAIT_TIMEOUT) {
      fail(lastErrorOrFail(), logFacility::notif, "CDbNotificationEngine::eventQueueRemove",
           L"WaitForMultipleObjects returned error");
    }
    // A timeout or a failed wait ends the loop only if the flag has been cleared; otherwise the
    // wait starts over.
    if (!queueRunning_) return nullptr;
  }
}

void CDbNotificationEngine::notificationEventLoop(HANDLE terminationEvent) {
  log(logSeverity::debug, logFacility::database, "CDbNotificationEngine::notificationEventLoop",
      L"Starting notification engine event loop");
  {
    CLockGuard guard(queueLock_);
    // Set on every start, because the shutdown of an earlier thread left it false and the new loop
    // would end at its first timeout.
    queueRunning_ = true;
  }
  // A null event is the signal to stop. The pointer keeps the event and its array alive until all
  // sinks have been called.
  while (const EventPtr event = eventQueueRemove(terminationEvent)) {
    dispatchEvent(*event, DispatchMode::NotificationThread);
  }
  log(logSeverity::debug, logFacility::database, "CDbNotificationEngine::notificationEventLoop",
      L"NULL pointer returned by eventQueueRemove(), ending the notification loop");
}

HRESULT CDbNotificationEngine::startNotificationThread() noexcept {
  try {
    CLockGuard guard(threadLock_);
    // A start while a thread object is held changes nothing, so there is at most one thread and
    // the queue order holds.
    if (notificationThread_) return S_OK;
    notificationThread_ = std::make_shared<NotificationThread>(*this);
    if (!notificationThread_->run()) {
      return fail(lastErrorOrFail(), logFacility::database, "CDbNotificationEngine::startNotificationThread",
                  L"Cannot create notification thread in notification engine");
    }
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, "CDbNotificationEngine::startNotificationThread");
  }
}

void CDbNotificationEngine::shutdownNotificationThread() noexcept {
  // Held until the old thread has been dropped, so a start from another thread waits for that.
  CLockGuard guard(threadLock_);
  if (!notificationThread_) return;
  log(logSeverity::debug, logFacility::notif, "CDbNotificationEngine::shutdownNotificationThread",
      L"Shutdown of notification thread started");
  // Drops the engine's reference to the thread object, whose destructor shuts the thread down.
  // Events that are already queued are handed out before it sees the termination event.
  notificationThread_.reset();
  log(logSeverity::debug, logFacility::notif, "CDbNotificationEngine::shutdownNotificationThread",
      L"Shutdown of notification thread finished");
}

// ---- Logging and errors ---------------------------------------------------------------

bool CDbNotificationEngine::isLogging(int severity, unsigned facility) const {
  // Before init has created the logger this is false, so logging calls are harmless then.
  return logger_ && logger_->isEnabled(severity, facility);
}

void CDbNotificationEngine::log(int severity, unsigned facility, const char* function, const std::wstring& text,
                                HRESULT hr) {
  if (isLogging(severity, facility)) logger_->log(severity, facility, __FILE__, __LINE__, function, text, hr);
}

// Returns the code it was given so that it can stand in a return statement. The error is kept for
// AS_getLastError even when logging is off.
HRESULT CDbNotificationEngine::fail(HRESULT hr, unsigned facility, const char* function, const std::wstring& text) {
  log(logSeverity::error, facility, function, text, hr);
  errorReporter_.setLastError(hr, function, text.c_str());
  return hr;
}

HRESULT CDbNotificationEngine::handleException(const std::exception& error, const char* function) noexcept {
  const HRESULT hr = exceptionToHResult(logger_, error, logFacility::notif, __FILE__, __LINE__, function);
  try {
    const auto* hresultError = dynamic_cast<const HResultException*>(&error);
    // An HResultException carries a wide message of its own; other exceptions have only the narrow
    // text from what(), which is converted.
    const std::wstring text = hresultError != nullptr ? std::wstring(hresultError->message()) : toWString(error.what());
    errorReporter_.setLastError(hr, function, text.c_str());
  } catch (...) {
    // The code still goes back to the caller when the text cannot be kept.
  }
  return hr;
}
