#pragma once
// OpenedMessages: the connection group's registry of the root messages that are open
// at the moment, by which kind of connection and for what access. It arbitrates
// between soft connections (clients of the store provider) and the hard side (the
// synchronizator's connection, kind 2):
//   - a hard opening for writing holds the message: soft writers and soft exclusive
//     requests wait until every hard holder has let go;
//   - a soft connection that created the message or holds exclusive access for a save
//     refuses hard writers at once, remembers the refusal and, when it lets go,
//     announces the message once (fnevObjectCreated or fnevObjectModified under the
//     store's "Q" key) so that the synchronizator learns it is free again;
//   - read-only openings never wait and never refuse anybody.
// Each granted opening is an OpenMessageGuard. The cleanup and eviction services read
// the open messages with their recorded sub-objects and leave them alone.
//
// The hard side's entry lock belongs to the opening connection (its opener token), so
// hard openings of one connection never wait for each other whichever threads run
// them, and a guard may be released on any thread.
//
// Locks: the registry lock guards all state; under it an entry lock is only tested or
// entered when it is free or held by the opener, and every blocking wait on an entry
// lock runs without the registry lock. Release notifications are sent after the
// registry lock is left (a synchronous subscriber may open messages from any thread).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/Guid.h"
#include "common/Lock.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/db/OpenedMessageWaiters.h"
#include "dbserver/db/SavedChildrenTree.h"
#include "platform/com/ComPtr.h"

class OpenMessageGuard;

// One open root message; made zeroed at the first request for its id.
struct OpenedMessageState {
  std::uint64_t writeOpenings = 0;  // granted openings for writing, soft and hard
  std::uint64_t readOpenings = 0;   // granted read-only openings
  std::uint64_t softExclusive = 0;  // soft holders of exclusive access (a soft new message is one)
  std::uint64_t hardOpenings = 0;   // granted hard openings for writing: the hard side holds it
  bool refusedHard = false;         // a hard request was refused for soft exclusive access
  bool openedAsNew = false;         // the new-message flag of the opening that started the writers
  std::shared_ptr<detail::EntryLock> entryLock = std::make_shared<detail::EntryLock>();
  std::set<Guid> subObjectIds;  // attachments and embedded messages recorded under it
  Guid storeId;                 // null until set
};

class OpenedMessages : public std::enable_shared_from_this<OpenedMessages> {
 public:
  using OpenerToken = detail::OpenerToken;
  using WaiterPtr = std::shared_ptr<detail::WaiterBase>;

  // An empty registry without an engine.
  static std::shared_ptr<OpenedMessages> create();

  OpenedMessages(const OpenedMessages&) = delete;
  OpenedMessages& operator=(const OpenedMessages&) = delete;

  // Registers an opening by the connection `opener` of the kind. S_OK with a guard (a
  // refused one carries a refused waiter: its owner calls wait before relying on
  // access), or MAPI_E_BUSY and no guard when a new message cannot be opened at once;
  // E_OUTOFMEMORY (the registration undone) when no guard can be made.
  HRESULT openMessage(int connectionKind, OpenerToken opener, const Guid& messageId, bool modifying, bool newMessage,
                      std::shared_ptr<OpenMessageGuard>& guard);
  // Whether access is granted; the waiter to wait on in any case. Adds the state.
  bool requestAccess(int connectionKind, OpenerToken opener, const Guid& messageId, bool modifying, bool newMessage,
                     WaiterPtr& waiter);
  // Exclusive access for the guard's write: true with a granted waiter, or true with a
  // refused one to wait on before asking again; false for a message not registered.
  bool lockExclusive(int connectionKind, const OpenMessageGuard& guard, WaiterPtr& waiter);
  // Gives one exclusive access back (the waiter becomes a granted immediate one) and
  // announces the message when a hard request was refused meanwhile.
  void unlockExclusive(int connectionKind, const Guid& messageId, WaiterPtr& waiter);
  // Counts one granted opening down; true when the message is no longer open (also
  // for an id never opened).
  bool closeMessage(const Guid& messageId, bool modifying, int connectionKind);

  // E_INVALIDARG "Root message not found in OpenedMessages::findOpenedMessage" for a
  // message that is not open.
  void setStoreId(const Guid& messageId, const Guid& storeId);
  void addSubObject(const Guid& messageId, const Guid& subObjectId);
  // Records every id of the tree.
  void addSubObjects(const Guid& messageId, const SavedChildrenTree& tree);

  // Every open message id and every recorded sub-object id.
  std::set<Guid> getOpenedMessages() const;
  // A copy of the message's state, for diagnostics.
  std::optional<OpenedMessageState> getState(const Guid& messageId) const;
  // Held by a caller that needs the open messages unchanged for a while.
  const CLock& registryLock() const noexcept { return lock_; }

  // Keeps the object's IDbNotificationEngine (its answer to QueryInterface); the held
  // engine is released first. Without an engine nothing is announced.
  HRESULT setNotificationEngine(IUnknown* engine);
  void resetNotificationEngine();

 private:
  friend class OpenMessageGuard;

  // An announcement due once the registry lock is left.
  struct Release {
    ComPtr<IDbNotificationEngine> engine;
    ULONG event;
    Guid messageId;
    Guid storeId;
  };
  using Releases = std::vector<Release>;

  OpenedMessages() = default;

  // ---- With the registry lock held --------------------------------------------------
  bool requestAccessLocked(int kind, OpenerToken opener, const Guid& messageId, bool modifying, bool newMessage,
                           WaiterPtr& waiter);
  bool openForWrite(OpenedMessageState& state, int kind, OpenerToken opener, bool newMessage, WaiterPtr& waiter);
  bool lockExclusiveLocked(int kind, OpenerToken opener, const Guid& messageId, WaiterPtr& waiter);
  void unlockExclusiveLocked(const Guid& messageId, WaiterPtr& waiter, Releases& releases);
  bool closeMessageLocked(const Guid& messageId, bool modifying, int kind, Releases& releases);
  void addRelease(ULONG event, const Guid& messageId, const Guid& storeId, Releases& releases) const;
  OpenedMessageState& findOpenedMessage(const Guid& messageId);

  // ---- Without it -------------------------------------------------------------------
  // Publishes each announcement: one object notification of the message.
  static void notifyReleased(const Releases& releases) noexcept;

  CLock lock_;
  ComPtr<IDbNotificationEngine> engine_;         // guarded by lock_
  std::map<Guid, OpenedMessageState> messages_;  // guarded by lock_
};
