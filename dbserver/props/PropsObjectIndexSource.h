#pragma once
// PropsObjectIndexSource: a saved property object as the builder of its full-text index
// row reads it, through the object's own property operations (reads, property streams,
// parent). The object outlives the source.

#include "dbserver/props/IndexedPropsSource.h"

class BasePropsObject;

class PropsObjectIndexSource final : public IndexedPropsSource {
 public:
  explicit PropsObjectIndexSource(BasePropsObject& object) : object_(object) {}

  Guid getObjectGuid() const override;
  std::int64_t getObjectVersion() const override;
  // The values in one task-memory chain.
  HRESULT getProps(const SPropTagArray& tags, ULONG* count, SPropValue** values) override;
  MapiFreeBufferFn getFreeBuffer() const override;
  // flags: MAPI_MODIFY 0x1, MAPI_CREATE 0x2.
  HRESULT openProperty(ULONG tag, const IID& iid, ULONG interfaceOptions, ULONG flags, IUnknown** out) override;
  HRESULT getParentId(GUID& out) override;

 private:
  BasePropsObject& object_;
};
