#pragma once
// Remembers, per HRESULT, the details of the last error a component reported, and hands
// them to clients as a _DbError record (the last-error methods of the server's interfaces).
// Entries are never removed: an error can be fetched again until a new one of the same
// HRESULT replaces it. Both methods run under the reporter's own lock.

#include <map>
#include <string>

#include "common/DbError.h"
#include "common/Lock.h"
#include "platform/wintypes.h"

class ErrorReporter : public CLock {
 public:
  ErrorReporter() = default;
  ErrorReporter(const ErrorReporter&) = delete;
  ErrorReporter& operator=(const ErrorReporter&) = delete;

  // Stores `text` (null: empty), prefixed with "<context>: " when a context (UTF-8; components
  // pass their function name) is given, with the engine's SQL and error codes (0 for errors
  // that did not come from the engine). Always S_OK.
  HRESULT setLastError(HRESULT hr, const char* context, const wchar_t* text, LONG sqlCode = 0, LONG engineCode = 0);

  // A new record with the last error of `hr` and the system's text for it, or null (S_OK)
  // when none was reported. E_POINTER without `out`, E_OUTOFMEMORY (nothing left allocated).
  HRESULT getLastError(HRESULT hr, _DbError** out);

 private:
  struct Entry {
    HRESULT hr;
    LONG sqlCode;
    LONG engineCode;
    std::wstring text;
  };
  std::map<HRESULT, Entry> entries_;
};
