// One opening of a root message in the registry.

#include "dbserver/db/OpenMessageGuard.h"

#include <utility>

namespace {

constexpr int kHardKind = 2;

}  // namespace

OpenMessageGuard::OpenMessageGuard(Key, const Guid& messageId, int connectionKind, OpenerToken opener,
                                   OpenedMessages::WaiterPtr waiter, bool modifying,
                                   std::shared_ptr<OpenedMessages> registry, bool exclusiveHeld)
    : messageId_(messageId),
      kind_(connectionKind),
      opener_(opener),
      registry_(std::move(registry)),
      waiter_(std::move(waiter)),
      modifying_(modifying),
      exclusiveHeld_(exclusiveHeld) {}

OpenMessageGuard::~OpenMessageGuard() { release(); }

HRESULT OpenMessageGuard::wait() {
  if (!registry_) return S_OK;
  for (;;) {
    // A granted waiter already holds what its opening needs; only a refused one is
    // waited on, outside the registry lock, and it holds nothing meanwhile.
    OpenedMessages::WaiterPtr refused;
    {
      CLockGuard locked(registry_->lock_);
      if (!waiter_ || !waiter_->isRefused()) return S_OK;
      if (waiter_->isImmediate()) return MAPI_E_BUSY;
      refused = waiter_;
    }
    // Until every hard holder of the message has let go.
    refused->wait();
    CLockGuard locked(registry_->lock_);
    if (waiter_ != refused) continue;
    waiter_.reset();
    registry_->requestAccessLocked(kind_, opener_, messageId_, modifying_, false, waiter_);
  }
}

HRESULT OpenMessageGuard::lockExclusive() {
  if (!registry_) return 1;
  for (;;) {
    OpenedMessages::WaiterPtr exclusive;
    {
      CLockGuard locked(registry_->lock_);
      if (kind_ == kHardKind || exclusiveHeld_ || !modifying_) return 1;
      if (!waiter_ || waiter_->isRefused()) return 1;
      if (!registry_->lockExclusiveLocked(kind_, opener_, messageId_, exclusive)) return MAPI_E_BUSY;
      if (!exclusive->isRefused()) {
        exclusiveHeld_ = true;
        return 0;
      }
    }
    // The hard side holds the message: wait until it has let go, then ask for the same
    // exclusive access again (the guard's opening is already counted).
    if (!exclusive->wait()) return MAPI_E_BUSY;
  }
}

void OpenMessageGuard::unlockExclusive() {
  if (!registry_) return;
  OpenedMessages::Releases releases;
  {
    CLockGuard locked(registry_->lock_);
    unlockExclusiveLocked(releases);
  }
  OpenedMessages::notifyReleased(releases);
}

void OpenMessageGuard::unlockExclusiveLocked(OpenedMessages::Releases& releases) {
  if (kind_ == kHardKind || !exclusiveHeld_ || !modifying_) return;
  OpenedMessages::WaiterPtr granted;
  registry_->unlockExclusiveLocked(messageId_, granted, releases);
  exclusiveHeld_ = false;
}

void OpenMessageGuard::switchToReadOnly() {
  if (!registry_) return;
  OpenedMessages::Releases releases;
  {
    CLockGuard locked(registry_->lock_);
    // A released guard stays released.
    if (!modifying_ || !waiter_) return;
    // Counted first, so that the state stays registered throughout.
    OpenedMessages::WaiterPtr readOnly;
    registry_->requestAccessLocked(kind_, opener_, messageId_, false, false, readOnly);
    releaseLocked(releases);
    waiter_ = std::move(readOnly);
    modifying_ = false;
  }
  OpenedMessages::notifyReleased(releases);
}

void OpenMessageGuard::release() {
  if (!registry_) return;
  OpenedMessages::Releases releases;
  {
    CLockGuard locked(registry_->lock_);
    releaseLocked(releases);
  }
  OpenedMessages::notifyReleased(releases);
}

void OpenMessageGuard::releaseLocked(OpenedMessages::Releases& releases) {
  if (!waiter_) return;
  if (waiter_->isRefused()) {
    // A refused opening was never counted.
    waiter_.reset();
    return;
  }
  unlockExclusiveLocked(releases);
  waiter_.reset();
  registry_->closeMessageLocked(messageId_, modifying_, kind_, releases);
}

void OpenMessageGuard::setStoreId(const Guid& storeId) {
  if (registry_) registry_->setStoreId(messageId_, storeId);
}

void OpenMessageGuard::addSubObject(const Guid& subObjectId) {
  if (registry_) registry_->addSubObject(messageId_, subObjectId);
}

void OpenMessageGuard::addSubObjects(const SavedChildrenTree& tree) {
  if (registry_) registry_->addSubObjects(messageId_, tree);
}
