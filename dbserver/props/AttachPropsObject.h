#pragma once
// AttachPropsObject: the property object of an attachment, transacted like a message.
// An attachment's data comes in three kinds that exclude one another: the binary data
// PR_ATTACH_DATA_BIN, the storage behind PR_ATTACH_DATA_OBJ opened as an IStorage (kept
// in the private stream property 0xAF1B0102) and an embedded message (kept by the
// attachment COM object among its saved children). Writing one kind removes the other
// two. PR_ATTACH_DATA_OBJ is listed only while the attachment has a storage or an
// embedded message, and a by-value attachment without data gets an empty
// PR_ATTACH_DATA_BIN before it is saved.

#include "dbserver/props/TransactPropsObject.h"

// The data kinds of deleteAttachDataWithout: the one kept.
namespace attachData {
inline constexpr int binary = 0;
inline constexpr int storage = 1;
inline constexpr int embeddedMessage = 2;
}  // namespace attachData

class AttachPropsObject : public TransactPropsObject {
 public:
  explicit AttachPropsObject(const CLock& lock);

  // The attachment kind's property set.
  static const PropertySetTraits& propertySetTraits();

  // From the owner (AttachEmbeddedMessage); E_POINTER raised for an owner without it.
  bool hasEmbeddedMessage();
  // Whether the attachment version has the storage property; kept once known.
  bool hasAttachStorage();
  // PR_ATTACH_METHOD is ATTACH_BY_VALUE and there is no PR_ATTACH_DATA_BIN (rows marked
  // deleted do not count).
  bool isByValueWithoutData();

  // Removes the kinds other than the kept one, in write attempts of its own; a failure
  // that is not retried passes on.
  void deleteAttachDataWithout(int keptKind) override;
  // The same inside the caller's transaction.
  void deleteAttachDataWithout(int keptKind, DbTransaction& transaction) override;
  // The delete of PR_ATTACH_DATA_OBJ or PR_ATTACH_DATA_BIN: the embedded message if there
  // is one, else the binary data, else the storage (MAPI_E_NOT_FOUND without any data).
  HRESULT deleteAttachEmbeddedMessage(DbTransaction& transaction) override;
  // Without PR_ATTACH_DATA_OBJ while there is neither a storage nor an embedded message.
  const ULONG* getObjectValuedTags() const override;
  HRESULT readParentId(Guid& out, DbTransaction& transaction) override;
  // The opened streams, then an empty PR_ATTACH_DATA_BIN for a by-value attachment
  // without data. Never raises.
  HRESULT beforeSaveChanges(ULONG saveFlags) override;
  // The storage of PR_ATTACH_DATA_OBJ was created: the other kinds go.
  void onAttachStorageCreated() override;

 private:
  // Answered by hasAttachStorage (read under the object's lock).
  bool storageKnown_ = false;
  bool hasStorage_ = false;
};
