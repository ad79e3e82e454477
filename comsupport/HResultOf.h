#pragma once
// Between HRESULTs and raised errors. hresultOf gives the outcome of a COM method's body
// as its HRESULT: what the body returns (S_OK when it returns nothing), the code of an
// HResultException it raises, E_OUTOFMEMORY when memory runs out and E_FAIL for any
// other exception. checkHResult raises a failing HRESULT at a location.

#include <new>
#include <type_traits>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "platform/hresults.h"

template <class Body>
HRESULT hresultOf(Body&& body) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      return S_OK;
    } else {
      return body();
    }
  } catch (const HResultException& error) {
    return error.getHResult();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

inline void checkHResult(HRESULT hr, const ErrorLocation& where) {
  if (FAILED(hr)) where.raise(hr);
}
