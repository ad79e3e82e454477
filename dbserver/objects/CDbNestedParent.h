#pragma once
// CDbNestedParent: the part of a family object that has sub-objects (a message or an
// embedded message, whose sub-objects are attachments, and an attachment, whose one
// sub-object is its embedded message). A sub-object's save tells its parent which
// version of it is now the saved one; the parent records that in its savedChildren
// (the nested base), which reaches the database only with the root message's save.
//
// The tell operations take the parent's object lock themselves (the child holds its own
// around them: child lock, then parent lock) in a sub-object change scope, so that the
// parent's sub-object tables hear of the save after the parent's lock is released. They
// check that the sub-object was not deleted from the parent (MAPI_E_OBJECT_DELETED, also
// when forced) and, unless forced, that nobody else saved it since it was opened
// (MAPI_E_OBJECT_CHANGED). A failed tell leaves the tree as it was. The owner is told of
// each new or changed entry through onNewSubobjectSaved / onExistingSubobjectSaved; an
// unchanged save calls neither.
//
// QueryInterface, AddRef and Release are those of the owning COM object (the object's
// own IUnknown methods override them), so a child's reference keeps the parent alive.

#include <cstdint>

#include "dbserver/db/ObjectKey.h"
#include "dbserver/objects/CDbNestedBase.h"
#include "platform/com/Unknown.h"

class CDbNestedParent : public virtual CDbNestedBase {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

  // A sub-object not yet in the tree was saved into it. MAPI_E_COLLISION for a present
  // id; VESK_E_TOO_MANY_ATTACHMENTS past the limit on a connection that is not a client's.
  void tellNewSubobjectSaved(const ObjectKey& key, std::uint32_t type, const SavedChildrenTree& subtree);
  // A sub-object in the tree was saved: its entry must still have savedVersion and a
  // subtree equal to childrenAtOpen.
  void tellExistingSubobjectSaved(const ObjectKey& key, std::uint32_t type, const SavedChildrenTree& subtree,
                                  std::uint64_t savedVersion, const SavedChildrenTree& childrenAtOpen);
  // The same without the check against other saves (the deleted check stays).
  void tellExistingSubobjectSaveForced(const ObjectKey& key, std::uint32_t type, const SavedChildrenTree& subtree);

 protected:
  CDbNestedParent() = default;
  ~CDbNestedParent() override = default;

  // The common last step of the two existing-sub-object tells.
  void storeExistingSubobject(const ObjectKey& key, std::uint32_t type, const SavedChildrenTree& subtree);

  // ---- The owner's reactions (under the parent's object lock; failures raise)
  virtual void onNewSubobjectSaved(const ObjectKey& key, std::uint32_t type) = 0;
  virtual void onExistingSubobjectSaved(const ObjectKey& key, std::uint32_t type) = 0;

 private:
  // MAPI_E_OBJECT_DELETED when the tree has no entry of the id.
  void checkNotDeleted(const ObjectKey& key, std::uint32_t type) const;
};
