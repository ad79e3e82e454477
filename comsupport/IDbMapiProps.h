#pragma once
// The property interface of every property-bearing object of the backend (store,
// folders, messages, attachments), as far as the code below the objects uses it.
// The objects themselves implement it higher up.

#include "platform/com/Unknown.h"
#include "platform/mapi/MapiStructs.h"

VESK_DEFINE_IID(IID_IDbMapiProps, 0x12A94FB1, 0xF6E5, 0x4825, 0x8F, 0x3C, 0xE7, 0x0A, 0x67, 0x93, 0x81, 0x97);

struct IDbMapiProps : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IDbMapiProps; }

  // One value per asked tag, in the asked order; a property that cannot be given is a
  // PT_ERROR value with its code (MAPI_E_NOT_FOUND when the object lacks it) and the
  // call still succeeds. The answer is a two-root array in task memory
  // (InternalMapiAlloc::allocSPropValueArray) that the caller frees, entries first.
  // A failed call returns its HRESULT and no answer.
  virtual HRESULT getProps(SPropTagArray* tags, _SPropValueArray** values) = 0;

 protected:
  ~IDbMapiProps() = default;
};
