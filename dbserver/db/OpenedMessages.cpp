// The registry of open root messages.

#include "dbserver/db/OpenedMessages.h"

#include <new>
#include <utility>

#include "common/ErrorLocation.h"
#include "common/ObjectTypes.h"
#include "comsupport/EntryId.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr int kHardKind = 2;

using detail::FakeWaiterObject;
using detail::RealWaiterObject;

OpenedMessages::WaiterPtr immediate(bool refused) { return std::make_shared<FakeWaiterObject>(refused); }

// The waiter shares the entry lock, so it can still leave it after the state is erased from the
// map.
OpenedMessages::WaiterPtr real(const OpenedMessageState& state, OpenedMessages::OpenerToken opener, bool refused) {
  return std::make_shared<RealWaiterObject>(state.entryLock, opener, refused);
}

ULONG releaseEvent(const OpenedMessageState& state) {
  return state.openedAsNew ? fnevObjectCreated : fnevObjectModified;
}

}  // namespace

// The private constructor rules out make_shared. Shared ownership is required because openMessage
// passes shared_from_this to the guards.
std::shared_ptr<OpenedMessages> OpenedMessages::create() {
  return std::shared_ptr<OpenedMessages>(new OpenedMessages());
}

// ---- Openings ----------------------------------------------------------------------

HRESULT OpenedMessages::openMessage(int connectionKind, OpenerToken opener, const Guid& messageId, bool modifying,
                                    bool newMessage, std::shared_ptr<OpenMessageGuard>& guard) {
  guard.reset();
  Releases releases;
  HRESULT hr = S_OK;
  {
    CLockGuard locked(lock_);
    WaiterPtr waiter;
    const bool granted = requestAccessLocked(connectionKind, opener, messageId, modifying, newMessage, waiter);
    // A refused new message ends here without a guard. For an existing message the refused waiter
    // goes into the guard, whose wait asks for access again.
    if (!granted && (newMessage || !waiter)) return MAPI_E_BUSY;
    try {
      guard = std::make_shared<OpenMessageGuard>(OpenMessageGuard::Key{}, messageId, connectionKind, opener, waiter,
                                                 modifying, shared_from_this(), newMessage);
    } catch (const std::bad_alloc&) {
      // The waiter goes first, so that a hard one has left the entry lock before its opening is
      // counted down. A refused opening was never counted and must not be closed.
      waiter.reset();
      if (granted) closeMessageLocked(messageId, modifying, connectionKind, releases);
      hr = E_OUTOFMEMORY;
    }
  }
  notifyReleased(releases);
  return hr;
}

bool OpenedMessages::requestAccess(int connectionKind, OpenerToken opener, const Guid& messageId, bool modifying,
                                   bool newMessage, WaiterPtr& waiter) {
  CLockGuard locked(lock_);
  return requestAccessLocked(connectionKind, opener, messageId, modifying, newMessage, waiter);
}

bool OpenedMessages::requestAccessLocked(int kind, OpenerToken opener, const Guid& messageId, bool modifying,
                                         bool newMessage, WaiterPtr& waiter) {
  // This creates the state at the first request. A refusal cannot leave an empty state behind,
  // because openForWrite refuses only when another writer is already counted.
  OpenedMessageState& state = messages_[messageId];
  // Read-only openings of either kind get an immediate waiter: they enter no entry lock, but their
  // count keeps the message registered.
  if (!modifying) {
    ++state.readOpenings;
    waiter = immediate(false);
    return true;
  }
  const bool granted = openForWrite(state, kind, opener, newMessage, waiter);
  // A granted hard opening enters the entry lock here: it is free or the opener's, so
  // this never waits, and the opener holds the message until its waiter goes.
  if (granted) waiter->wait();
  return granted;
}

// Tries the cases in order: first writer, message held by the hard side, soft writer joining soft
// ones, hard writer joining soft ones. The opening counts change only where access is granted, so
// a refused caller has nothing to close.
bool OpenedMessages::openForWrite(OpenedMessageState& state, int kind, OpenerToken opener, bool newMessage,
                                  WaiterPtr& waiter) {
  const bool hard = kind == kHardKind;
  if (state.writeOpenings == 0) {
    state.hardOpenings = hard ? 1 : 0;
    state.writeOpenings = 1;
    state.openedAsNew = newMessage;
    // A soft new message starts with one exclusive hold, which makes later hard writers fail. A
    // hard opening needs none, as its entry lock keeps the others out.
    state.softExclusive = newMessage && !hard ? 1 : 0;
    waiter = detail::makeWaiter(state.entryLock, kind, opener, false);
    return true;
  }
  if (state.hardOpenings > 0) {
    // Two openings by the same hard opener give writeOpenings 2, hardOpenings 2 and two entries in
    // the lock, so both must be released before others get in.
    if (hard && state.entryLock->canEnter(opener)) {
      ++state.writeOpenings;
      ++state.hardOpenings;
      waiter = real(state, opener, false);
      return true;
    }
    // This serves soft writers and other hard openers alike. Their wait ends when the entry lock
    // is free, but they must then ask again, since nothing was counted for them.
    waiter = real(state, opener, true);
    return false;
  }
  if (!hard) {
    ++state.writeOpenings;
    waiter = immediate(false);
    return true;
  }
  if (state.softExclusive > 0) {
    // Soft holders do not enter the entry lock, so there is nothing to wait on. The flag lets the
    // last soft holder announce the message instead.
    state.refusedHard = true;
    waiter = immediate(true);
    return false;
  }
  // Soft writers without exclusive access do not stop the hard side. From here on new soft writers
  // are refused, and those already open have to wait when they ask for exclusive access.
  state.hardOpenings = 1;
  ++state.writeOpenings;
  waiter = real(state, opener, false);
  return true;
}

// ---- Exclusive access --------------------------------------------------------------

bool OpenedMessages::lockExclusive(int connectionKind, const OpenMessageGuard& guard, WaiterPtr& waiter) {
  CLockGuard locked(lock_);
  return lockExclusiveLocked(connectionKind, guard.opener(), guard.messageId(), waiter);
}

// The result only says whether the message is registered; whether access was granted must be read
// from the waiter.
bool OpenedMessages::lockExclusiveLocked(int kind, OpenerToken opener, const Guid& messageId, WaiterPtr& waiter) {
  const auto it = messages_.find(messageId);
  if (it == messages_.end()) return false;
  OpenedMessageState& state = it->second;
  const bool hard = kind == kHardKind;
  if (state.hardOpenings > 0) {
    // Refused or not, the caller waits on the entry lock before it goes on.
    waiter = real(state, opener, !(hard && state.entryLock->canEnter(opener)));
    return true;
  }
  if (!hard) {
    // Soft holders are counted and do not exclude each other: with two of them the count is 2, and
    // hard writers stay refused until both have unlocked.
    ++state.softExclusive;
    waiter = immediate(false);
    return true;
  }
  if (state.softExclusive > 0) {
    state.refusedHard = true;
    waiter = immediate(true);
    return true;
  }
  // With no hard opening counted, a hard caller's exclusive access is kept in the same counter, so
  // unlockExclusiveLocked gives it back the same way.
  state.softExclusive = 1;
  waiter = immediate(false);
  return true;
}

void OpenedMessages::unlockExclusive(int, const Guid& messageId, WaiterPtr& waiter) {
  Releases releases;
  {
    CLockGuard locked(lock_);
    unlockExclusiveLocked(messageId, waiter, releases);
  }
  notifyReleased(releases);
}

void OpenedMessages::unlockExclusiveLocked(const Guid& messageId, WaiterPtr& waiter, Releases& releases) {
  const auto it = messages_.find(messageId);
  if (it == messages_.end()) return;
  waiter = immediate(false);
  OpenedMessageState& state = it->second;
  // An unlock without a matching lock stops here, before the unsigned count could wrap below 0.
  if (state.softExclusive == 0) return;
  --state.softExclusive;
  // Only the last holder announces: with two holders, going from 2 to 1 is silent and going from 1
  // to 0 adds the release.
  if (state.softExclusive == 0 && state.refusedHard)
    addRelease(releaseEvent(state), messageId, state.storeId, releases);
}

// ---- Closing -----------------------------------------------------------------------

bool OpenedMessages::closeMessage(const Guid& messageId, bool modifying, int connectionKind) {
  Releases releases;
  bool removed = false;
  {
    CLockGuard locked(lock_);
    removed = closeMessageLocked(messageId, modifying, connectionKind, releases);
  }
  notifyReleased(releases);
  return removed;
}

bool OpenedMessages::closeMessageLocked(const Guid& messageId, bool modifying, int kind, Releases& releases) {
  const auto it = messages_.find(messageId);
  if (it == messages_.end()) return true;
  OpenedMessageState& state = it->second;
  ULONG event = 0;
  if (modifying) {
    // The zero test must precede the decrement. The event arises here only if the last writer
    // closes with exclusive access still counted; a guard unlocks first, which leaves the
    // announcement to unlockExclusiveLocked.
    if (state.writeOpenings > 0 && --state.writeOpenings == 0 && state.refusedHard && state.softExclusive > 0) {
      event = releaseEvent(state);
    }
    if (kind == kHardKind && state.hardOpenings > 0) --state.hardOpenings;
  } else if (state.readOpenings > 0) {
    --state.readOpenings;
  }
  // Copied before the erase, which destroys the state it is read from.
  const Guid storeId = state.storeId;
  const bool removed = state.writeOpenings == 0 && state.readOpenings == 0;
  if (removed) messages_.erase(it);
  if (event != 0) addRelease(event, messageId, storeId, releases);
  return removed;
}

// ---- Store ids and sub-objects -----------------------------------------------------

OpenedMessageState& OpenedMessages::findOpenedMessage(const Guid& messageId) {
  const auto it = messages_.find(messageId);
  if (it == messages_.end()) {
    VESK_HERE("OpenedMessages::findOpenedMessage")
        .raise(E_INVALIDARG, L"Root message not found in OpenedMessages::findOpenedMessage");
  }
  return it->second;
}

void OpenedMessages::setStoreId(const Guid& messageId, const Guid& storeId) {
  CLockGuard locked(lock_);
  findOpenedMessage(messageId).storeId = storeId;
}

void OpenedMessages::addSubObject(const Guid& messageId, const Guid& subObjectId) {
  CLockGuard locked(lock_);
  findOpenedMessage(messageId).subObjectIds.insert(subObjectId);
}

void OpenedMessages::addSubObjects(const Guid& messageId, const SavedChildrenTree& tree) {
  // The ids are collected before the lock is taken, so other openings do not wait for the walk
  // through the tree.
  const std::vector<Guid> ids = tree.getAllSubobjectIds();
  CLockGuard locked(lock_);
  findOpenedMessage(messageId).subObjectIds.insert(ids.begin(), ids.end());
}

std::set<Guid> OpenedMessages::getOpenedMessages() const {
  CLockGuard locked(lock_);
  std::set<Guid> ids;
  for (const auto& [id, state] : messages_) {
    ids.insert(id);
    ids.insert(state.subObjectIds.begin(), state.subObjectIds.end());
  }
  return ids;
}

std::optional<OpenedMessageState> OpenedMessages::getState(const Guid& messageId) const {
  CLockGuard locked(lock_);
  const auto it = messages_.find(messageId);
  if (it == messages_.end()) return std::nullopt;
  // The copy still shares the live entry lock through its pointer; the counts and ids are a
  // snapshot.
  return it->second;
}

// ---- The engine and the announcements ----------------------------------------------

HRESULT OpenedMessages::setNotificationEngine(IUnknown* engine) {
  ComPtr<IDbNotificationEngine> previous;
  ComPtr<IDbNotificationEngine> next;
  // After a null argument or a failed query next is null and still replaces the old engine, so a
  // failing call leaves the registry without one.
  const HRESULT hr = engine != nullptr ? engine->QueryInterface(IID_IDbNotificationEngine, next.putVoid()) : E_POINTER;
  {
    CLockGuard locked(lock_);
    previous = std::exchange(engine_, std::move(next));
  }
  // The old engine may end here, with its notification thread: not under the lock.
  previous.reset();
  return hr;
}

void OpenedMessages::resetNotificationEngine() {
  // Declared outside the locked scope, so the old engine is released after the lock is left.
  ComPtr<IDbNotificationEngine> previous;
  {
    CLockGuard locked(lock_);
    previous = std::exchange(engine_, nullptr);
  }
}

void OpenedMessages::addRelease(ULONG event, const Guid& messageId, const Guid& storeId, Releases& releases) const {
  // Both the entry id and the notification key need the store id, so a message let go before
  // setStoreId is not announced.
  if (event == 0 || !storeId.isSet() || !engine_) return;
  // The release keeps its own engine reference, so replacing the engine before notifyReleased runs
  // does not end it.
  releases.push_back({engine_, event, messageId, storeId});
}

void OpenedMessages::notifyReleased(const Releases& releases) noexcept {
  const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
  for (const Release& release : releases) {
    // The try is inside the loop, so one failed announcement does not stop the following ones.
    try {
      MapiArrayHolder<_NOTIFICATION_ARRAY> array(alloc.freeBuffer);
      InternalMapiAlloc::allocNotificationArray(array.out(), 1, alloc);
      NOTIFICATION& record = array->notifications[0];
      record.ulEventType = release.event;
      record.info.obj.ulObjType = MAPI_MESSAGE;
      const EntryId entryId = EntryId::fromComponents(release.storeId, otMessage, release.messageId);
      InternalMapiAlloc::copyEntryId(entryId.data(), entryId.size(), &record.info.obj.lpEntryID,
                                     &record.info.obj.cbEntryID, array->notifications, alloc);
      release.engine->notify(notificationKey(otMessage, release.storeId).c_str(), array.get());
    } catch (const std::exception&) {
      // An announcement that cannot be made is dropped: the release itself stands.
    }
  }
}
