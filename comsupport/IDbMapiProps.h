#pragma once
// The two base interfaces of every property-bearing object of the backend (store,
// folders, messages, embedded messages, attachments). IDbObject (no interface id of its
// own) gives the object's connection and the error recorded for an HRESULT;
// IDbMapiProps adds the object's identity and its property operations. Slot order is
// binding.

#include "common/DbError.h"
#include "common/ObjectTypes.h"
#include "platform/com/Unknown.h"
#include "platform/mapi/MapiStructs.h"

struct IAppConnection;
struct IStream;

VESK_DEFINE_IID(IID_IDbMapiProps, 0x12A94FB1, 0xF6E5, 0x4825, 0x8F, 0x3C, 0xE7, 0x0A, 0x67, 0x93, 0x81, 0x97);

struct IDbObject : IUnknown {
  // The object's connection with a reference added; E_POINTER for a null out pointer.
  virtual HRESULT getConnection(IAppConnection** connection) = 0;
  // The record of what this object recorded for hr (a CoTaskMem record with BSTR texts);
  // null and S_OK when nothing was recorded.
  virtual HRESULT getLastError(HRESULT hr, _DbError** error) = 0;

 protected:
  ~IDbObject() = default;
};

struct IDbMapiProps : IDbObject {
  static constexpr const IID& iid() noexcept { return IID_IDbMapiProps; }

  // 0 store, 1 folder, 2 message, 3 associated message, 4 embedded message, 5 attachment.
  virtual HRESULT getType(_ObjectType* type) = 0;
  // E_FAIL before the object is bound.
  virtual HRESULT getId(GUID* id) = 0;
  virtual HRESULT getParentId(GUID* parentId) = 0;
  virtual HRESULT getStoreId(GUID* storeId) = 0;
  // S_OK when the object is read-only, S_FALSE when it is writable.
  virtual HRESULT isReadOnly() = 0;
  virtual HRESULT getPropList(SPropTagArray** tags) = 0;
  // One value per asked tag, in the asked order (all properties for null tags); a
  // property that cannot be given is a PT_ERROR value with its code (MAPI_E_NOT_FOUND
  // when the object lacks it) and the call still succeeds. The answer is a two-root
  // array in task memory (InternalMapiAlloc::allocSPropValueArray) that the caller
  // frees, entries first. A failed call returns its HRESULT and no answer.
  virtual HRESULT getProps(SPropTagArray* tags, _SPropValueArray** values) = 0;
  virtual HRESULT setProps(_SPropValueArray* values, SPropProblemArray** problems) = 0;
  virtual HRESULT setStreamProp(ULONG tag, IStream* stream) = 0;
  // A stream on one property.
  virtual HRESULT openProperty(ULONG tag, const GUID& iid, ULONG flags, int create, int modify, IUnknown** object) = 0;
  virtual HRESULT deleteProps(SPropTagArray* tags, SPropProblemArray** problems) = 0;
  // Refused on a client connection.
  virtual HRESULT getChangedPropList(SPropTagArray** changed, SPropTagArray** deleted) = 0;
  virtual HRESULT clearChangedPropList(long hasMoved, long propsChanged, int synchronizing) = 0;
  virtual HRESULT saveChanges(ULONG flags) = 0;

 protected:
  ~IDbMapiProps() = default;
};
