/*
 * Turns the outcome of the bound function into an HRESULT and keeps any exception it cannot
 * translate until rethrowEscaped is called.
 */
#include "comsupport/Callee.h"

#include "common/HResultException.h"
#include "platform/hresults.h"

namespace detail {

HRESULT Callee::invoke() {
  try {
    return function_();
  } catch (const HResultException& error) {
    return error.getHResult();
  } catch (...) {
    escaped_ = std::current_exception();
    return E_UNEXPECTED;
  }
}

void Callee::rethrowEscaped() const {
  if (escaped_) std::rethrow_exception(escaped_);
}

}  // namespace detail
