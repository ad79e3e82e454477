#pragma once
// StorePropsObject: the property object of a message store, written in place. Besides
// the store kind's property set it keeps the rules of the store's own properties: the
// support mask, the IPM subtree entry identifier (set once, naming a folder of this
// store, which becomes the store's IPM root), the archive support mask (set once by a
// client), the mailbox owner (the synchronizator's) and the store's entry identifier.

#include "comsupport/MapiHolders.h"
#include "dbserver/props/SimplePropsObject.h"

class StorePropsObject : public SimplePropsObject {
 public:
  explicit StorePropsObject(const CLock& lock);

  // The store kind's property set, made once per process.
  static const PropertySetTraits& propertySetTraits();

  HRESULT storeSpecialProp(const SPropValue* value, DbTransaction& transaction) override;

  // Stores PR_ENTRYID in write attempts of its own; never raises. E_INVALIDARG for a
  // non-zero count without bytes.
  HRESULT setEntryID(ULONG cb, const BYTE* bytes);

 private:
  HRESULT storePropArchiveSupportMask(const SPropValue* value, DbTransaction& transaction);
  HRESULT storeIpmSubtreeEid(const SPropValue* value, DbTransaction& transaction);
  // The stored value of the tag in task memory (a PT_ERROR value when none is
  // stored); a failed read raises under function.
  MapiBufferHolder<SPropValue> readStoredValue(ULONG tag, DbTransaction& transaction, const char* function);
};
