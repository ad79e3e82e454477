/*
 * Drives one search folder from creation to stop. init loads the criteria, subscribes to the
 * folders they name and starts a thread whose loop, runPass, takes one queued event or one due
 * server job at a time. The work runs under searchLock_, which is released while the thread waits
 * for the next event. A criteria update from another thread is only queued, and its caller gets
 * the outcome through updateError_. A stop event ends the loop, after which updates still waiting
 * are answered with E_ABORT.
 */
#include "dbserver/search/RunningSearch.h"

#include <algorithm>
#include <boost/make_shared.hpp>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "common/SafeFormat.h"
#include "dbserver/db/CDbNotificationEngine.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/search/SearchCriteria.h"
#include "dbserver/search/SearchFolderScope.h"
#include "dbserver/search/ServerSearchConditions.h"
#include "platform/com/Apartment.h"
#include "platform/hresults.h"
#include "platform/kernel/Time.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"
#include "platform/text/Utf.h"
#include "platform/threads/Thread.h"

namespace {

constexpr const char* kFile = "RunningSearch";

// Delays of the batched server question about new messages.
constexpr DWORD kExactBatchDelay = 2000;
constexpr DWORD kBatchDelay = 15000;

// Masks of the subscriptions.
constexpr ULONG kObjectDeleted = 0x08;
constexpr ULONG kMessageEvents = 0xFC;
constexpr ULONG kFolderEvents = 0x64;

constexpr const char* kStoppedText = "The search stopped before it took the criteria update";

}  // namespace

// The factory subclass: the only maker of running searches.
class RunningSearchCreator : public RunningSearch {
 public:
  // Public because boost::make_shared constructs the object itself; the base constructor is
  // private and reached here through friendship.
  RunningSearchCreator() = default;
};

class RunningSearch::SearchEventThread : public Thread {
 public:
  explicit SearchEventThread(RunningSearch* search) : Thread(false, "SearchEventThread"), search_(search) {}
  // Called here and not left to the base: once this destructor is done, the object is a plain
  // Thread without this class's execute.
  ~SearchEventThread() override { shutDown(); }

 protected:
  void execute() override {
    // COM is initialised per thread, so this comes before the loop's first COM call and is paired
    // with CoUninitialize after its last.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (search_ != nullptr) search_->searchEventLoop();
    CoUninitialize();
  }

 private:
  RunningSearch* const search_;  // not owned: the search outlives its thread
};

// ---- Creation and destruction -------------------------------------------------------

RunningSearch::RunningSearch() = default;

boost::shared_ptr<RunningSearch> RunningSearch::create(const boost::shared_ptr<ConnectionGroup>& group,
                                                       const VersionedId& folderId, const VersionedId& storeId) {
  const boost::shared_ptr<RunningSearch> search = boost::make_shared<RunningSearchCreator>();
  // The shared pointer already owns the object, so an exception from init runs the destructor,
  // whose stop drops the subscriptions made so far.
  search->init(group, folderId, storeId);
  return search;
}

void RunningSearch::init(const boost::shared_ptr<ConnectionGroup>& group, const VersionedId& folderId,
                         const VersionedId& storeId) {
  constexpr const char* function = "RunningSearch::init";
  if (!group) VESK_HERE(function).raise(E_INVALIDARG, L"No connection group");
  stopRequested_.exchange(0);
  accessor_.init(*group, storeId.id);
  folderId_ = folderId;
  storeId_ = storeId;
  indexingService_ = group->getIndexingService();
  // Weak because the group keeps its searches: strong pointers both ways would keep each other
  // alive.
  group_ = boost::weak_ptr<ConnectionGroup>(group->shared_from_this());
  {
    ComPtr<IDbNotificationEngine> engine;
    HRESULT hr = group->getNotificationEngine(engine.put());
    if (SUCCEEDED(hr)) hr = engine->QueryInterface(IID_CDbNotificationEngine, notificationEngine_.putVoid());
    if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot get the notification engine");
  }
  HRESULT hr = ComObject<RunningSearchSink>::create(sinkObject_);
  if (SUCCEEDED(hr)) {
    // The sink needs its search before subscribe hands it to the engine, since events may arrive
    // from then on.
    sinkObject_->attach(this);
    hr = sinkObject_->QueryInterface(IID_RunningSearchSink, sink_.putVoid());
  }
  if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot create the search's advise sink");

  // The order below matters: subscribe reads the criteria and folders that retrieveSearchCriteria
  // fills, and the thread starts last. Its first pass waits for this lock, so it sees a finished
  // init.
  CLockGuard guard(searchLock_);
  retrieveSearchCriteria();
  subscribe(nullptr);
  eventThread_ = std::make_unique<SearchEventThread>(this);
  eventThread_->setPriority(THREAD_PRIORITY_LOWEST);
  if (!eventThread_->run()) {
    // Read before another call can replace it. A zero becomes E_FAIL below, because
    // HRESULT_FROM_WIN32(0) is S_OK, a success code.
    const DWORD error = GetLastError();
    VESK_HERE(function).raise(error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL, L"Cannot start SearchEventThread");
  }
}

RunningSearch::~RunningSearch() {
  stop();
  // The thread leaves its loop at the stop event, which stop has queued.
  eventThread_.reset();
  if (sinkObject_) sinkObject_->detach();
}

// ---- Calls of the search folder object ---------------------------------------------

void RunningSearch::onUpdateSearchCriteria() {
  if (isStopped()) return;
  logDebug(__LINE__, "RunningSearch::onUpdateSearchCriteria",
           safeFormat(L"Search %s: onUpdateSearchCriteria", folderText()));
  stoppedByClient_.exchange(0);
  // A closed queue: the thread has left its loop, the update will never run.
  if (!eventQueue_.addEvent(searchEvent::criteriaUpdate, Guid())) return;
  // The thread's answer arrives here: processCriteriaUpdate reports through updateError_, and a
  // loop that ends first reports E_ABORT.
  updateError_.raiseIfError();
}

void RunningSearch::onStopSearch() {
  if (isStopped()) return;
  logDebug(__LINE__, "RunningSearch::onStopSearch", safeFormat(L"Search %s: onStopSearch", folderText()));
  // No event is queued, because a full search may be occupying the thread. Both flags are atomics,
  // written without searchLock_, which that search holds. The stop event sets stopRequested_ too,
  // whereas stoppedByClient_ follows only the client's calls and the stored search state.
  stopRequested_.exchange(1);
  stoppedByClient_.exchange(1);
}

HRESULT RunningSearch::stop() {
  constexpr const char* function = "RunningSearch::stop";
  stopping_ = true;
  CLockGuard guard(searchLock_);
  // A repeated call changes nothing, as when runPass has stopped the search and the destructor
  // calls stop again.
  if (stopped_) return S_OK;
  logDebug(__LINE__, function, safeFormat(L"Search %s: stopping", folderText()));
  HRESULT result = S_OK;
  try {
    unsubscribeAll();
  } catch (const std::exception& error) {
    result = DbUtilities::handleException(accessor_.getLogger(), accessor_.getErrorReporter(), error, kFile, __LINE__,
                                          function);
  }
  // Done also after a failed unsubscription: the thread must reach its stop event.
  if (sinkObject_) sinkObject_->detach();
  eventQueue_.stop();
  stopped_ = true;
  messageQuery_.reset();
  return result;
}

// ---- Criteria and subscriptions -----------------------------------------------------

void RunningSearch::retrieveSearchCriteria() {
  constexpr const char* function = "RunningSearch::retrieveSearchCriteria";
  SearchCriteria* loaded = nullptr;
  const HRESULT hr = SearchCriteriaLoader::load(accessor_, folderId_.id, storeId_.id, &loaded);
  // A folder without criteria is no failure. Nothing is replaced; in a new search criteria_ is
  // then still null, and subscribe watches only the search folder itself.
  if (hr == MAPI_E_NOT_INITIALIZED) return;
  if (FAILED(hr)) {
    VESK_HERE(function).raiseFormatted(hr, "Failed to load search criteria from folder %s", folderId_.id.toString());
  }
  const std::unique_ptr<SearchCriteria, decltype(&SearchCriteriaLoader::free)> record(loaded,
                                                                                      &SearchCriteriaLoader::free);
  std::shared_ptr<ActiveSearchCriteria> criteria = makeActiveSearchCriteria(*record);
  // A stored state without kSearchRunning counts as stopped by the client, which also keeps
  // retryDue from asking the server again.
  stoppedByClient_.exchange((record->searchState & kSearchRunning) == 0 ? 1 : 0);
  std::vector<Guid> searched = criteria->expandFolders(accessor_, folderId_.id);
  // The set sorts and removes duplicates: folders B, A, B and the search folder itself give A, B.
  std::set<Guid> top;
  for (const Guid& folder : criteria->folders) {
    if (folder != folderId_.id) top.insert(folder);
  }
  // Replaced only now, so that a failed expansion above leaves the former criteria together with
  // their own folder lists.
  criteria_ = std::move(criteria);
  searchedFolders_ = std::move(searched);
  topFolders_.assign(top.begin(), top.end());
  messageQuery_.reset();
  loadServerConditions();
  logDebug(__LINE__, function,
           safeFormat(L"Search %s: criteria retrieved, expanded %d folders to %d", folderText(),
                      static_cast<int>(criteria_->folders.size()), static_cast<int>(searchedFolders_.size())));
}

void RunningSearch::subscribe(const std::vector<Guid>* folders) {
  constexpr const char* function = "RunningSearch::subscribe";
  // Made once: the cookie stays nonzero until unsubscribeAll, so later calls from resubscribe skip
  // this. Unlike the searched folders below, a failure here is raised.
  if (folderCookie_ == 0) {
    unsigned long long cookie = 0;
    const HRESULT hr = notificationEngine_->subscribe(notificationKey(1, folderId_.id).c_str(), kObjectDeleted,
                                                      sink_.get(), 1, &cookie);
    if (FAILED(hr)) VESK_HERE(function).raise(hr, L"Cannot subscribe to the search folder");
    folderCookie_ = cookie;
  }
  if (!criteria_) return;
  auto add = [&](const Guid& folder, const std::string& key, ULONG mask) {
    unsigned long long cookie = 0;
    // A folder that cannot be watched simply sends nothing.
    if (SUCCEEDED(notificationEngine_->subscribe(key.c_str(), mask, sink_.get(), 1, &cookie))) {
      subscriptions_.emplace_back(folder, cookie);
    }
  };
  // Two folders give four subscriptions, or six when the criteria are recursive. Each is recorded
  // under its folder, so that resubscribe can pick out those of a removed one.
  for (const Guid& folder : folders != nullptr ? *folders : searchedFolders_) {
    add(folder, notificationKeyR(otMessage, folder), kMessageEvents);
    add(folder, notificationKey(1, folder), kObjectDeleted);
    if (criteria_->recursive) add(folder, notificationKeyR(otFolder, folder), kFolderEvents);
  }
}

void RunningSearch::resubscribe(const std::vector<Guid>* removed, const std::vector<Guid>* added) {
  std::list<std::pair<Guid, unsigned long long>> old;
  for (auto record = subscriptions_.begin(); record != subscriptions_.end();) {
    // Taken before the splice, which moves the node into the other list; stepping on from it
    // afterwards would walk that list instead.
    const auto next = std::next(record);
    if (removed == nullptr || std::find(removed->begin(), removed->end(), record->first) != removed->end()) {
      old.splice(old.end(), subscriptions_, record);
    }
    record = next;
  }
  try {
    subscribe(added);
  } catch (const std::exception&) {
    // The old subscriptions are still open at the engine, so they go back to the list that
    // unsubscribeAll works from.
    subscriptions_.splice(subscriptions_.end(), old);
    throw;
  }
  if (betweenSubscriptions_) betweenSubscriptions_();
  while (!old.empty()) {
    const HRESULT hr = notificationEngine_->unsubscribe(old.front().second);
    if (FAILED(hr)) {
      // The ones not dropped stay listed, for the search's stop to try again.
      subscriptions_.splice(subscriptions_.end(), old);
      VESK_HERE("RunningSearch::resubscribe").raise(hr, L"Cannot unsubscribe");
    }
    // Removed only after its unsubscription succeeded, so that a failure returns this record to
    // the list along with the rest.
    old.pop_front();
  }
}

void RunningSearch::unsubscribeAll() {
  HRESULT failure = S_OK;
  auto drop = [&](unsigned long long cookie) {
    const HRESULT hr = notificationEngine_->unsubscribe(cookie);
    if (FAILED(hr) && SUCCEEDED(failure)) failure = hr;
  };
  for (const auto& record : subscriptions_) drop(record.second);
  // Cleared even when some cookies failed, as is folderCookie_ below, so a later call does not try
  // them again.
  subscriptions_.clear();
  if (folderCookie_ != 0) drop(folderCookie_);
  folderCookie_ = 0;
  if (FAILED(failure)) VESK_HERE("RunningSearch::unsubscribe").raise(failure, L"Cannot unsubscribe");
}

// ---- The event loop -----------------------------------------------------------------

void RunningSearch::searchEventLoop() {
  while (runPass()) {
  }
  // Updates that will never run get their answer now: an armed one, and those queued
  // after the stop event.
  updateError_.setError(E_ABORT, kStoppedText);
  updateError_.failWaiters(eventQueue_.close(), E_ABORT, kStoppedText);
}

DWORD RunningSearch::batchWait() const {
  // Without pending messages there is no deadline. Otherwise it counts from the first one, and
  // later arrivals do not extend it: with exact lists and 500 ms gone, 2000 - 500 leaves 1500, and
  // from 2000 on the answer is 0, which makes runPass process the batch. The unsigned subtraction
  // stays right when the tick count wraps.
  if (pendingNewMessages_.empty()) return INFINITE;
  const DWORD delay = serverConditions_ && serverConditions_->listsExact() ? kExactBatchDelay : kBatchDelay;
  const DWORD elapsed = GetTickCount() - firstPendingTick_;
  return elapsed < delay ? delay - elapsed : 0;
}

// True means that a retry is planned, not that it is due; it is due when the wait is 0. With the
// initial delay of 60000 and 45000 ms gone, the wait is 15000.
bool RunningSearch::retryDue(DWORD* wait) const {
  *wait = INFINITE;
  if (!serverConditions_ || serverConditions_->serverAnswered() || !criteria_ || stopRequested_.load() != 0 ||
      stoppedByClient_.load() != 0) {
    return false;
  }
  const DWORD elapsed = GetTickCount() - retryBaseTick_;
  *wait = elapsed < retryDelay_ ? retryDelay_ - elapsed : 0;
  return true;
}

bool RunningSearch::runPass() {
  constexpr const char* function = "RunningSearch::searchEventLoop";
  try {
    DWORD wait = INFINITE;
    {
      // The batch and the retry state are guarded by the search lock like the rest of the
      // search; only the wait for the next event goes without it.
      CLockGuard guard(searchLock_);
      DWORD retryWait = INFINITE;
      const bool retrying = retryDue(&retryWait);
      // INFINITE is the largest DWORD, so a job without a deadline never wins the minimum.
      wait = std::min(batchWait(), retryWait);
      if (wait == 0) {
        // One job a pass: when both are due the retry goes first. Returning true releases the
        // lock, and the next pass works out the waits anew.
        if (retrying && retryWait == 0) {
          retryServerAnswer();
        } else {
          processNewMessages();
        }
        return true;
      }
    }
    const SearchEvent event = eventQueue_.releaseEvent(wait);
    if (event.type == searchEvent::stop) {
      stopRequested_.exchange(1);
      if (folderDeleted_.load() != 0) {
        // Caught separately, so that a failed erase still lets the stop below run.
        try {
          CLockGuard guard(searchLock_);
          eraseServerHits();
        } catch (const std::exception& error) {
          DbUtilities::handleException(accessor_.getLogger(), accessor_.getErrorReporter(), error, kFile, __LINE__,
                                       function);
        }
      }
      // Does the whole stop when the event came another way; when stop itself queued the event,
      // this returns at once.
      stop();
      return false;
    }
    if (event.type == searchEvent::wakeUp) return true;
    CLockGuard guard(searchLock_);
    handleEvent(event);
  } catch (const std::exception& error) {
    const HRESULT hr = DbUtilities::handleException(accessor_.getLogger(), accessor_.getErrorReporter(), error, kFile,
                                                    __LINE__, function);
    // The guard inside the try was released as the exception left it, so the lock is taken again.
    // A failed event does not end the loop.
    CLockGuard guard(searchLock_);
    noteFailedResultFill(hr);
  }
  return true;
}

void RunningSearch::handleEvent(const SearchEvent& event) {
  auto ownAnswer = [&] {
    if (serverConditions_ && (serverConditions_->listsForAllFolders() || serverConditions_->listsPerMailFolder()) &&
        serverConditions_->serverAnswered()) {
      markOwnAnswer(event.objectId);
    }
  };
  switch (event.type) {
    case searchEvent::criteriaUpdate: processCriteriaUpdate(); break;
    case searchEvent::folderChange: processFolderNotification(); break;
    case searchEvent::messageChange:
      ownAnswer();
      processMessageNotification(event.objectId);
      break;
    case searchEvent::messageArrival:
      // With server conditions an arrival also joins the batch; a message heard twice is held
      // once. Its single-message update below does not wait for the batch.
      if (serverConditions_) {
        ownAnswer();
        if (pendingNewMessages_.empty()) firstPendingTick_ = GetTickCount();
        pendingNewMessages_.insert(event.objectId);
      }
      processMessageNotification(event.objectId);
      break;
    default:
      VESK_HERE("RunningSearch::searchEventLoop")
          .raiseFormatted(E_INVALIDARG, "Invalid search event type: %d", static_cast<int>(event.type));
  }
}

void RunningSearch::processCriteriaUpdate() {
  constexpr const char* function = "RunningSearch::processCriteriaUpdate";
  // Armed before anything that can fail, so that a failure while loading the criteria also reaches
  // the waiting caller.
  updateError_.arm();
  try {
    retrieveSearchCriteria();
    performSearch(true, nullptr, nullptr);
    updateError_.setSuccess();
  } catch (const std::exception& error) {
    // Before the old results went, the waiting caller gets the failure as it is; only a
    // statement too complex becomes the "too many words" answer.
    const HRESULT hr = DbUtilities::exceptionToHResult(error);
    // On true the caller has the failure, and runPass logs it and notes the failed fill. Otherwise
    // both happen here, and the completion notification still goes out, because the search had
    // already begun to replace its results.
    if (updateError_.setError(hr, error.what())) throw;
    const HRESULT logged = DbUtilities::handleException(accessor_.getLogger(), accessor_.getErrorReporter(), error,
                                                        kFile, __LINE__, function);
    noteFailedResultFill(logged);
    const HRESULT sent = sendSearchCompleteNotification();
    if (FAILED(sent)) VESK_HERE(function).raise(sent, L"Cannot send the search complete notification");
  }
}

// ---- Logging ------------------------------------------------------------------------

bool RunningSearch::isLogging() const {
  // A null logger counts as logging turned off, so logDebug can use the pointer after this check.
  const auto& logger = accessor_.getLogger();
  return logger && logger->isEnabled(logSeverity::debug, logFacility::search);
}

void RunningSearch::logDebug(int line, const char* function, const std::wstring& text) const {
  if (!isLogging()) return;
  accessor_.getLogger()->log(logSeverity::debug, logFacility::search, kFile, line, function, text, S_OK);
}

std::wstring RunningSearch::folderText() const { return folderId_.id.toWString(); }
