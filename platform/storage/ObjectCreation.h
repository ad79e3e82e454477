#pragma once
// Creation of the storage engine's COM objects.

#include <utility>

#include "platform/com/ComObject.h"
#include "platform/storage/StorageError.h"

namespace compoundFile {

// Makes a T and hands out its interface I with the only reference; fails with
// STG_E_INSUFFICIENTMEMORY when the object cannot be made.
template <class T, class I, class... Args>
void createObject(I** out, Args&&... args) {
  const HRESULT hr =
      ComObject<T>::createInstance(iidOf<I>(), reinterpret_cast<void**>(out), std::forward<Args>(args)...);
  check(hr == E_OUTOFMEMORY ? STG_E_INSUFFICIENTMEMORY : hr);
}

}  // namespace compoundFile
