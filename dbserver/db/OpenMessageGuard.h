#pragma once
// OpenMessageGuard: one granted (or refused) opening of a root message, held by the
// message object and shared by every object below it, so that the message stays
// registered as open until the last of them is released. Made only by
// OpenedMessages::openMessage; its state is guarded by the registry's lock.
//
// Access moves: granted (writing or read-only) -> exclusive (soft: lockExclusive, or
// opening a new message) -> granted again (unlockExclusive) -> read-only
// (switchToReadOnly) -> released (release, also at destruction). A refused guard
// becomes granted through wait or stays refused; releasing it counts nothing down.

#include <memory>

#include "common/Guid.h"
#include "dbserver/db/OpenedMessages.h"

class OpenMessageGuard {
  struct Key {};

 public:
  using OpenerToken = OpenedMessages::OpenerToken;

  OpenMessageGuard(Key, const Guid& messageId, int connectionKind, OpenerToken opener, OpenedMessages::WaiterPtr waiter,
                   bool modifying, std::shared_ptr<OpenedMessages> registry, bool exclusiveHeld);
  ~OpenMessageGuard();
  OpenMessageGuard(const OpenMessageGuard&) = delete;
  OpenMessageGuard& operator=(const OpenMessageGuard&) = delete;

  // S_OK once access is granted (waiting, without a time limit, while the hard side
  // holds the message), MAPI_E_BUSY for an immediate refusal.
  HRESULT wait();
  // Exclusive access for a write: 0 when taken by this call (unlockExclusive must
  // follow), 1 when there is nothing to take (hard side, read-only, already held, or an
  // opening that was never granted), MAPI_E_BUSY when refused. A soft request waits
  // while the hard side holds the message.
  HRESULT lockExclusive();
  void unlockExclusive();
  // Turns a writing opening into a read-only one; the message stays registered.
  void switchToReadOnly();
  void release();

  void setStoreId(const Guid& storeId);
  void addSubObject(const Guid& subObjectId);
  void addSubObjects(const SavedChildrenTree& tree);

  const Guid& messageId() const noexcept { return messageId_; }
  int connectionKind() const noexcept { return kind_; }
  OpenerToken opener() const noexcept { return opener_; }

 private:
  friend class OpenedMessages;

  // With the registry lock held: gives the exclusive access back.
  void unlockExclusiveLocked(OpenedMessages::Releases& releases);
  // With the registry lock held: drops the waiter and, when it was granted, counts
  // the opening down.
  void releaseLocked(OpenedMessages::Releases& releases);

  const Guid messageId_;
  const int kind_;
  const OpenerToken opener_;
  const std::shared_ptr<OpenedMessages> registry_;
  OpenedMessages::WaiterPtr waiter_;  // guarded by registry_->lock_
  bool modifying_;                    // guarded by registry_->lock_
  bool exclusiveHeld_;                // soft exclusive access held; guarded by registry_->lock_
};
