/*
 * Waits for client processes to end and cuts tracked objects off from their clients when no client
 * that counts is left. addClient() records a process handle, starts the thread and wakes it; the
 * thread then rebuilds its list of handles under the lock and waits on it without the lock. A
 * signalled handle leads through clientEnded() to disconnectAll(), which gathers references under
 * the lock and disconnects after releasing it. The client map and the object set are shared with
 * callers, so each access to them holds the watcher's own lock.
 */
#include "comsupport/ClientWatcher.h"

#include <boost/algorithm/string/predicate.hpp>
#include <locale>
#include <new>
#include <utility>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/Remoting.h"
#include "platform/hresults.h"
#include "platform/kernel/Event.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/ProcessImage.h"
#include "platform/kernel/Wait.h"
#include "platform/lasterror.h"

namespace {

// One wait covers the termination and wake-up events and this many clients.
constexpr std::size_t kClientsPerWait = MAXIMUM_WAIT_OBJECTS - 2;
// With more clients the watcher waits on them in turns of this length.
constexpr DWORD kTurnMilliseconds = 250;
// The pause after a wait that failed with every client handle still waitable.
constexpr DWORD kFailedWaitPauseMilliseconds = 100;

// Zero is mapped to E_FAIL because HRESULT_FROM_WIN32(0) is S_OK, which would report a failed call
// as a success.
HRESULT lastErrorResult() {
  const DWORD error = GetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace

namespace detail {

// Each template argument has its own static watcher, so data objects and the other kind have
// separate threads, clients and objects.
template <bool DataObjects>
ClientWatcher<DataObjects>& ClientWatcher<DataObjects>::instance() {
  static ClientWatcher watcher;
  return watcher;
}

template <bool DataObjects>
ClientWatcher<DataObjects>::ClientWatcher()
    : Thread(false, std::string()), wakeUp_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

// Shuts down here and not in the base destructor: execute() uses the maps and the event, which are
// already gone when the base destructor runs.
template <bool DataObjects>
ClientWatcher<DataObjects>::~ClientWatcher() {
  shutDown();
}

template <bool DataObjects>
HRESULT ClientWatcher<DataObjects>::registerObject(CExternalConnection<DataObjects>* object) {
  if (object == nullptr) return E_INVALIDARG;
  CLockGuard guard(*this);
  try {
    return objects_.insert(object).second ? S_OK : S_FALSE;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

template <bool DataObjects>
HRESULT ClientWatcher<DataObjects>::unregisterObject(CExternalConnection<DataObjects>* object) {
  if (object == nullptr) return E_INVALIDARG;
  CLockGuard guard(*this);
  return objects_.erase(object) != 0 ? S_OK : S_FALSE;
}

template <bool DataObjects>
bool ClientWatcher<DataObjects>::isRegistered(const CExternalConnection<DataObjects>* object) const {
  CLockGuard guard(*this);
  // The set's key type is a pointer to non-const; the cast only allows the comparison, and nothing
  // is changed through it.
  return objects_.count(const_cast<CExternalConnection<DataObjects>*>(object)) != 0;
}

template <bool DataObjects>
std::size_t ClientWatcher<DataObjects>::clientCount() const {
  CLockGuard guard(*this);
  return clients_.size();
}

// The lock is held from the duplicate check until the thread is started, so two callers cannot add
// the same process twice, and the watcher cannot copy a handle that is about to be taken back.
template <bool DataObjects>
HRESULT ClientWatcher<DataObjects>::addClient(DWORD processId, HANDLE process) {
  {
    CLockGuard guard(*this);
    if (clients_.count(processId) != 0) return S_FALSE;
    // Remembers who owns the handle. On a failure a handle passed in is released back to the
    // caller, while one opened here is closed by its UniqueHandle.
    const bool given = process != nullptr;
    if (!given) {
      process = OpenProcess(SYNCHRONIZE, FALSE, processId);
      if (process == nullptr) return lastErrorResult();
    }
    UniqueHandle handle(process);
    auto entry = clients_.end();
    try {
      entry = clients_.try_emplace(processId).first;
    } catch (const std::bad_alloc&) {
      if (given) static_cast<void>(handle.release());
      return E_OUTOFMEMORY;
    }
    entry->second = std::move(handle);
    if (!run()) {
      // Read before the clean-up, whose own calls could overwrite the thread's last error.
      const HRESULT hr = lastErrorResult();
      if (given) static_cast<void>(entry->second.release());
      clients_.erase(entry);
      return hr;
    }
  }
  // A wait already in progress does not include the new handle, so it has to be broken off and
  // rebuilt. The event resets itself but stays set until a wait takes it, so a signal sent between
  // two waits is not lost.
  SetEvent(wakeUp_.get());
  return S_OK;
}

// Running out of memory does not end the watcher: it pauses and tries again with the same
// position. The pause is a wait on the termination event, so a request to stop cuts it short.
template <bool DataObjects>
void ClientWatcher<DataObjects>::execute() {
  std::size_t first = 0;
  for (;;) {
    try {
      if (!waitOnce(first)) return;
    } catch (const std::bad_alloc&) {
      WaitForSingleObject(getTerminationEvent(), kFailedWaitPauseMilliseconds);
    }
  }
}

// One wait over the clients from `first` on; false when the watcher is to end.
template <bool DataObjects>
bool ClientWatcher<DataObjects>::waitOnce(std::size_t& first) {
  // The order matters: the termination event is at 0, the wake-up event at 1 and client k at k +
  // 2. When several are signalled the lowest index is reported, so termination comes first.
  std::vector<HANDLE> handles{getTerminationEvent(), wakeUp_.get()};
  std::vector<DWORD> processIds;
  bool inTurns = false;
  {
    CLockGuard guard(*this);
    // Starts over after the last group. With 70 clients the groups begin at 0 and 62, and the next
    // position, 70, becomes 0. A position other than 0 is at least 62, so once 62 or fewer clients
    // are left it returns to 0 and the unlimited wait covers them all.
    if (first >= clients_.size()) first = 0;
    for (auto it = std::next(clients_.begin(), static_cast<std::ptrdiff_t>(first));
         it != clients_.end() && processIds.size() < kClientsPerWait; ++it) {
      // The raw handles stay open during the unlocked wait, because clients the watcher has seen
      // are erased only on its own thread, in clientEnded().
      handles.push_back(it->second.get());
      processIds.push_back(it->first);
    }
    inTurns = clients_.size() > kClientsPerWait;
  }
  const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                              inTurns ? kTurnMilliseconds : INFINITE);
  if (result == WAIT_OBJECT_0) return false;
  if (result == WAIT_OBJECT_0 + 1) return true;
  if (result == WAIT_TIMEOUT) {
    first += processIds.size();
    return true;
  }
  if (result >= WAIT_OBJECT_0 + 2 && result < WAIT_OBJECT_0 + handles.size()) {
    // Result 5, for example, means handles[5] and processIds[3], as the two events have no process
    // id.
    const std::size_t index = result - WAIT_OBJECT_0;
    clientEnded(processIds[index - 2], handles[index]);
    return true;
  }
  dropUnwaitableClients();
  return true;
}

// Expects the watcher lock to be free, as it takes the lock itself and disconnectAll() takes it
// again. The entry must still hold the same handle, so that a different registration under the
// same process id is not removed.
template <bool DataObjects>
void ClientWatcher<DataObjects>::clientEnded(DWORD processId, HANDLE process) {
  bool disconnectDue = false;
  {
    CLockGuard guard(*this);
    const auto entry = clients_.find(processId);
    if (entry == clients_.end() || entry->second.get() != process) return;
    clients_.erase(entry);
    disconnectDue = clients_.empty() || onlyIgnoredClientsRemain();
  }
  if (disconnectDue) disconnectAll();
}

// A wait failed: a client whose handle can no longer be waited on is taken as ended,
// so that watching goes on for the others.
template <bool DataObjects>
void ClientWatcher<DataObjects>::dropUnwaitableClients() {
  // The pairs are copied first because clientEnded() erases from the map, which must not happen
  // while the map is being iterated.
  std::vector<std::pair<DWORD, HANDLE>> unwaitable;
  {
    CLockGuard guard(*this);
    for (const auto& [processId, handle] : clients_) {
      // A zero timeout only tests the handle. A client that has ended gives WAIT_OBJECT_0 here and
      // is left for the next regular wait.
      if (WaitForSingleObject(handle.get(), 0) == WAIT_FAILED) unwaitable.emplace_back(processId, handle.get());
    }
  }
  for (const auto& [processId, handle] : unwaitable) clientEnded(processId, handle);
  // Nothing was found to drop, so the same wait may fail again at once; the pause keeps the loop
  // from spinning.
  if (unwaitable.empty()) WaitForSingleObject(getTerminationEvent(), kFailedWaitPauseMilliseconds);
}

// The caller must hold the lock. A process whose name cannot be read counts as a real client, so
// doubt keeps the objects connected.
template <bool DataObjects>
bool ClientWatcher<DataObjects>::onlyIgnoredClientsRemain() const {
  for (const auto& [processId, handle] : clients_) {
    if (isRealClient(processId)) return false;
  }
  return true;
}

// Only objects that connected clients hold are disconnected: those references keep
// them alive, so the one taken here never revives an object that is being destroyed.
// An object no client holds has nobody to be cut from; it stays registered until it
// is destroyed or connected again.
template <bool DataObjects>
void ClientWatcher<DataObjects>::disconnectAll() {
  std::vector<std::pair<ComPtr<IUnknown>, CExternalConnection<DataObjects>*>> held;
  try {
    CLockGuard guard(*this);
    held.reserve(objects_.size());
    for (CExternalConnection<DataObjects>* object : objects_) {
      ComPtr<IUnknown> reference = StubManager::referenceHeldByClients(object->outerIdentity());
      if (reference) held.emplace_back(std::move(reference), object);
    }
  } catch (const std::bad_alloc&) {
    // Those gathered so far are still disconnected.
  }
  // Runs without the lock. The references keep the objects alive through this loop; when the
  // vector goes, one of them may be the last, and destroying that object needs the watcher lock.
  for (auto& [reference, object] : held) object->disconnect();
}

// The member definitions are only in this source file, so both kinds are instantiated here for
// other users to link against.
template class ClientWatcher<true>;
template class ClientWatcher<false>;

}  // namespace detail

// "/usr/bin/sleep" gives "sleep" when the full path is not wanted; a name without a slash is
// returned whole.
std::wstring getProcessName(DWORD processId, bool fullPath) {
  std::wstring name = processImagePath(processId);
  if (name.empty()) return L"unknown";
  if (!fullPath) {
    const auto slash = name.find_last_of(L'/');
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
  }
  return name;
}

// Compares in the classic locale, so the result does not change with the program's global locale.
// The name "unknown" does not match, which makes an unreadable process a real client.
bool isRealClient(DWORD processId) {
  return !boost::algorithm::iequals(getProcessName(processId, false), L"SearchProtocolHost.exe",
                                    std::locale::classic());
}
