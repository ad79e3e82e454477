#pragma once
// SimplePropsObject: the property object of the kinds written in place (message stores
// and folders): every change goes straight into the one version of the object that
// everybody reads; there is no shadow version and nothing to save.

#include "dbserver/props/BasePropsObject.h"

class SimplePropsObject : public BasePropsObject {
 public:
  using BasePropsObject::ensureObjectExists;

  // The object's modified event, into the list.
  void collectModifyEvent(DbTransaction& transaction, DbNotificationList& list) override;
  // MAPI_E_OBJECT_DELETED when this version of the object is gone.
  void ensureObjectExists(DbTransaction& transaction) override;
  // The existence check first, then E_ACCESSDENIED on a read-only object; no version is
  // made, whether synchronizing or not.
  void ensureWritableObjectVersion(DbTransaction& transaction, bool synchronizing) override;
  HRESULT readParentId(Guid& out, DbTransaction& transaction) override;

 protected:
  SimplePropsObject(const PropertySetTraits* traits, const CLock& lock) : BasePropsObject(traits, lock) {}
};
