/*
 * Reserves the root message through the shared guard, remembering whether this object took the
 * access, and hands out the guard and the property object or raises.
 */
#include "dbserver/objects/CDbNestedBase.h"

#include "common/ErrorLocation.h"
#include "dbserver/db/OpenMessageGuard.h"
#include "dbserver/props/TransactPropsObject.h"

CDbNestedBase::CDbNestedBase() = default;

CDbNestedBase::~CDbNestedBase() {
  if (props_) props_->clearSubobjectSinks();
  props_.reset();
  // The lock, the tree and the guard go in this order with the members.
}

HRESULT CDbNestedBase::acquire() {
  if (!guard_) return E_UNEXPECTED;
  const HRESULT rc = guard_->lockExclusive();
  // Only S_OK counts as taken: after S_FALSE or a failure, release() gives nothing back.
  rootWriteLockTaken_ = rc == S_OK;
  return rc;
}

void CDbNestedBase::release() {
  if (!rootWriteLockTaken_) return;
  // Cleared before the unlock, so a second release() returns early.
  rootWriteLockTaken_ = false;
  if (guard_) guard_->unlockExclusive();
}

OpenMessageGuard& CDbNestedBase::requireGuard(const char* function) const {
  if (!guard_) VESK_HERE(function).raise(E_UNEXPECTED, L"The object has no opening of its top level message");
  return *guard_;
}

TransactPropsObject& CDbNestedBase::requireNestedProps(const char* function) const {
  if (!props_) VESK_HERE(function).raise(E_UNEXPECTED, L"The object has no property object");
  return *props_;
}
