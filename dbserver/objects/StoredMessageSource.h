#pragma once
// StoredMessageSource: a saved message as the index-row builder reads it, over the
// store's accessor and an open transaction: its stored and computed properties and its
// parent. Property streams are not opened (a body kept only as a stream is left out).
// Used where a message becomes visible again without a message object (undeletion).

#include "dbserver/props/DbAccessor.h"
#include "dbserver/props/IndexedPropsSource.h"
#include "dbserver/props/ObjectLoadInfo.h"

class StoredMessageSource final : public IndexedPropsSource {
 public:
  // The accessor and the transaction outlive the source.
  StoredMessageSource(DbAccessor& accessor, const ObjectLoadInfo& row, DbTransaction& transaction);

  Guid getObjectGuid() const override { return row_.object.id; }
  std::int64_t getObjectVersion() const override { return row_.object.version; }
  HRESULT getProps(const SPropTagArray& tags, ULONG* count, SPropValue** values) override;
  MapiFreeBufferFn getFreeBuffer() const override;
  HRESULT openProperty(ULONG tag, const IID& iid, ULONG interfaceOptions, ULONG flags, IUnknown** out) override;
  HRESULT getParentId(GUID& out) override;

 private:
  DbAccessor& accessor_;
  ObjectLoadInfo row_;
  DbTransaction& transaction_;
};
