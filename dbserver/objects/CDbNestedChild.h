#pragma once
// CDbNestedChild: the part of a sub-object (an attachment or an embedded message). Its
// changes go to its own shadow version through its transacted property object; its
// saveChanges writes no link in the database but tells its parent (CDbNestedParent)
// which version is now the saved one. The root message's save writes the links.
//
// Calling order: the owner makes the COM object (sharing the root's guard through
// setGuard), then createInDatabase (new) or bindToDatabase and setSavedChildren
// (existing), then setParent; doSaveChanges tells the parent.
//
// The kind supplies its creation procedure (createShadow) and its type code.

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "dbserver/db/ObjectKey.h"
#include "dbserver/objects/CDbNestedBase.h"
#include "platform/com/ComPtr.h"
#include "sqlclient/Pointers.h"

class CDbNestedParent;
class DbTransaction;

class CDbNestedChild : public virtual CDbNestedBase {
 public:
  // ---- The kind's operations
  // Runs the kind's creation procedure and answers its result row (with the column
  // "new_object_version" and, for an attachment, "new_object_number"), fetched.
  virtual SqlClient::IStatementPtr createShadow(const Guid& newId, const Guid& rootId, DbTransaction& transaction) = 0;
  // otAttachment or otEmbeddedMessage.
  virtual std::uint32_t getObjectTypeCode() const = 0;

  // Creates the sub-object's first shadow version (in the parent's cached write
  // transaction when one is given) and sets the property object up as new; the new id
  // is recorded under the root in the registry. number (may be null) receives
  // "new_object_number". Failures raise.
  void createInDatabase(const Guid& newId, const ObjectKey& parentKey, const Guid& rootId, const ObjectKey& storeKey,
                        const boost::shared_ptr<DbTransaction>& cachedTransaction, std::int32_t* number);
  // Sets the property object up for an existing sub-object. Failures raise.
  void bindToDatabase(const ObjectKey& key, const ObjectKey& parentKey, const Guid& rootId, const ObjectKey& storeKey);
  // The sub-object's saveChanges (0x2 keep open for writing, 0x4 force); never raises.
  HRESULT doSaveChanges(unsigned long flags) noexcept;
  // Keeps a reference on the new parent and drops the old one.
  void setParent(CDbNestedParent* parent) noexcept;
  CDbNestedParent* getParent() const noexcept { return parent_.get(); }
  // childrenAtOpen and savedChildren := tree.
  void setSavedChildren(const SavedChildrenTree& tree);
  const SavedChildrenTree& getChildrenAtOpen() const noexcept { return childrenAtOpen_; }

 protected:
  CDbNestedChild() = default;
  ~CDbNestedChild() override;

 private:
  ComPtr<CDbNestedParent> parent_;    // guarded by the object lock
  SavedChildrenTree childrenAtOpen_;  // guarded by the object lock
};
