#pragma once
// IndexedPropsSource: what building an object's index row reads of a saved property
// object: its identity, a batch of its properties, one property as a stream and its
// parent's GUID. The message objects implement it; tests give a double.

#include <cstdint>

#include "common/Guid.h"
#include "comsupport/MapiAllocFunctions.h"
#include "platform/com/Unknown.h"
#include "platform/mapi/MapiStructs.h"

class IndexedPropsSource {
 public:
  virtual ~IndexedPropsSource() = default;

  // The object's GUID and the version that identifies its stored row.
  virtual Guid getObjectGuid() const = 0;
  virtual std::int64_t getObjectVersion() const = 0;

  // One value per asked tag, in the asked order: the value, or a PT_ERROR value of the
  // same identifier (missing, or too large to return as a value). The array is one
  // chain root of the allocator whose free function getFreeBuffer gives; a failed call
  // may leave it null.
  virtual HRESULT getProps(const SPropTagArray& tags, ULONG* count, SPropValue** values) = 0;
  virtual MapiFreeBufferFn getFreeBuffer() const = 0;

  // Opens a stored property as the asked interface (IID_IStream for a body).
  virtual HRESULT openProperty(ULONG tag, const IID& iid, ULONG interfaceOptions, ULONG flags, IUnknown** out) = 0;

  // The parent's GUID; the output is left unchanged on failure.
  virtual HRESULT getParentId(GUID& out) = 0;
};
