#pragma once
// Failures inside the storage engine travel as StorageError and become the HRESULT of
// the COM method at its boundary (`guarded`); nothing else leaves a method.

#include <new>

#include "platform/hresults.h"
#include "platform/wintypes.h"

namespace compoundFile {

struct StorageError {
  HRESULT hr;
};

[[noreturn]] inline void fail(HRESULT hr) { throw StorageError{hr}; }

// Fails with the HRESULT when it is a failure.
inline void check(HRESULT hr) {
  if (FAILED(hr)) fail(hr);
}

template <class Body>
HRESULT guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const StorageError& error) {
    return error.hr;
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  } catch (...) {
    return STG_E_UNKNOWN;
  }
}

}  // namespace compoundFile
