#pragma once
// The way from a failed database operation to the HRESULT a client sees: the engine's
// error codes and the names of the schema's user exceptions (EX_*) mapped to MAPI and
// product codes, the retry rule of the operations' loops, and the handler at an
// operation's boundary, which logs the failure (facility "database") and records it as
// the last error of its HRESULT.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "common/ErrorReporter.h"
#include "common/ILogger.h"
#include "platform/wintypes.h"
#include "sqlclient/Exception.h"

namespace DbUtilities {

// The engine's code table; a user exception (335544517) by the name in its message. A
// failure whose status carries a full disk (ENOSPC, EDQUOT) answers ERROR_DISK_FULL, one
// of a read-only file system ERROR_ACCESS_DENIED, as HRESULTs, whatever the code.
HRESULT translateSqlException(const SqlClient::SQLException& exception);

// The name on the line after the one that holds "exception <number>" of the engine's
// message (empty lines skipped); empty when the message carries none.
std::string extractExceptionName(const std::string& message);

// Without logging: engine errors translated, other client-layer failures
// VESK_E_DATABASE, an HResultException its own code, std::bad_alloc E_OUTOFMEMORY,
// anything else E_FAIL.
HRESULT exceptionToHResult(const std::exception& exception) noexcept;

// Whether a failed attempt (0 for the first failure) is run again: a lock conflict
// (VESK_E_BUSY) until 30 s have passed since the first failure of the loop, a
// uniqueness violation from a concurrent insert (VESK_E_MAYBE_CONCURRENT) for attempts
// 0 and 1. Before answering true it logs a warning and pauses: 1 ms after the first
// failure, doubling up to 100 ms, on the installed clock. The reporter is not used.
bool shouldRetry(const boost::shared_ptr<ILogger>& logger, ErrorReporter* reporter, const std::exception& exception,
                 unsigned attempt, const char* file, int line, const char* function) noexcept;

// The pause after a failed attempt, in milliseconds.
DWORD retryPause(unsigned attempt) noexcept;
// How long a loop keeps retrying lock conflicts, in milliseconds.
inline constexpr std::uint64_t kRetryLimitMs = 30000;

// The boundary of an operation: the HRESULT of the exception, logged and recorded in
// the reporter (when given) by the table of the failure kinds; a corrupt store is also
// reported to the corruption hook.
HRESULT handleException(const boost::shared_ptr<ILogger>& logger, ErrorReporter* reporter,
                        const std::exception& exception, const char* file, int line, const char* function) noexcept;

// Told of every failure that handleException maps to MAPI_E_CORRUPT_STORE, with the
// logger of the profile whose cache it is; the corruption reporter installs itself here.
using CorruptionHook = std::function<void(const boost::shared_ptr<ILogger>& logger)>;
// Installs the hook (empty: none) and answers the one it replaces.
CorruptionHook setCorruptionHook(CorruptionHook hook);

// "IgnoreServerExceptions" under HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Ole" is exactly
// "Y"; read once per process.
bool isIgnoreServerExceptions();

// Calls the handler with the code of a fatal structured exception (access violations,
// in-page errors, illegal instructions, arithmetic faults, breakpoints) and nothing for
// any other; always 0, so that the search for a handler goes on.
int filterFatalException(DWORD code, const std::function<void(DWORD code)>& handler);

}  // namespace DbUtilities
