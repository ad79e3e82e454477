#pragma once
// CDbNestedBase: the state every COM object of a message's family shares (the top-level
// message, its attachments, the messages embedded in them and their attachments): the
// registry opening of the root message (a sub-object holds a copy of its root's guard),
// the object's own reservation of the root for writing, the tree of the sub-objects
// saved into the object, the object lock and the transacted property object.
//
// It is a virtual base of the family's objects, so that the parent part and the child
// part of an attachment or embedded message share one of it. It also implements
// RootWriteLock, which the property object reaches through its owner: a sub-object's
// change reserves the root message because it shares the root's guard.
//
// The COM object takes the lock as its object lock (its CDbMapiPropsImpl part holds a
// copy of it) and makes the property object with it. Destruction, in this order: the
// property object's sub-object sinks are cleared, the property object, the lock, the
// tree and last the guard are released, so that the registry closes the opening only
// after everything that used it is gone.

#include <boost/shared_ptr.hpp>
#include <memory>

#include "common/Lock.h"
#include "dbserver/db/SavedChildrenTree.h"
#include "dbserver/props/NestedOwnerSeams.h"

class OpenMessageGuard;
class TransactPropsObject;

class CDbNestedBase : public RootWriteLock {
 public:
  virtual ~CDbNestedBase();
  CDbNestedBase(const CDbNestedBase&) = delete;
  CDbNestedBase& operator=(const CDbNestedBase&) = delete;

  // ---- RootWriteLock over the guard
  // OpenMessageGuard::lockExclusive: S_OK taken now (remembered), S_FALSE nothing to
  // take, a failure otherwise. E_UNEXPECTED without a guard.
  HRESULT acquire() override;
  // Gives the access back when the last acquire took it.
  void release() override;
  bool isRootWriteLockTaken() const noexcept { return rootWriteLockTaken_; }

  // ---- The shared state
  const std::shared_ptr<OpenMessageGuard>& getGuard() const noexcept { return guard_; }
  void setGuard(std::shared_ptr<OpenMessageGuard> guard) noexcept { guard_ = std::move(guard); }
  // The guard; E_UNEXPECTED when the object has none.
  OpenMessageGuard& requireGuard(const char* function) const;
  const CLock& getNestedLock() const noexcept { return lock_; }
  const boost::shared_ptr<TransactPropsObject>& getNestedProps() const noexcept { return props_; }
  // The property object; E_UNEXPECTED before it was made.
  TransactPropsObject& requireNestedProps(const char* function) const;
  SavedChildrenTree& getSavedChildren() noexcept { return savedChildren_; }
  const SavedChildrenTree& getSavedChildren() const noexcept { return savedChildren_; }

 protected:
  CDbNestedBase();
  // Made by the object's construction hook, with getNestedLock().
  void setNestedProps(boost::shared_ptr<TransactPropsObject> props) noexcept { props_ = std::move(props); }

 private:
  // Declared in the reverse order of their release.
  std::shared_ptr<OpenMessageGuard> guard_;  // guarded by lock_
  bool rootWriteLockTaken_ = false;          // guarded by lock_
  SavedChildrenTree savedChildren_;          // guarded by lock_
  CLock lock_;
  boost::shared_ptr<TransactPropsObject> props_;
};
