#pragma once
// The way back from a caught exception to an HRESULT at a boundary that returns codes:
// an HResultException gives its own code, std::bad_alloc E_OUTOFMEMORY, anything else
// E_FAIL. One error line goes to the logger (when there is one and it is enabled),
// with the catching site's file, line and function.

#include <boost/shared_ptr.hpp>
#include <exception>

#include "common/ILogger.h"

HRESULT exceptionToHResult(boost::shared_ptr<ILogger> logger, const std::exception& error, unsigned facility,
                           const char* file, int line, const char* function) noexcept;
