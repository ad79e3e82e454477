#pragma once
// The record of one error's details that the last-error methods hand to clients (32 bytes),
// with its allocation in task memory and its release.

#include <cstddef>

#include "platform/wintypes.h"

struct _DbError {
  HRESULT hr;
  LONG sqlCode;        // the database engine's SQL code; 0 when the error did not come from the engine
  LONG engineCode;     // the database engine's own error code; 0 likewise
  BSTR systemMessage;  // the operating system's text for hr, or null when it has none
  BSTR message;        // the text the component stored with the error
};
static_assert(sizeof(_DbError) == 32);
static_assert(offsetof(_DbError, systemMessage) == 16);

// A zeroed record in task memory, or null when memory is exhausted.
_DbError* allocDbError() noexcept;

// Frees both texts and the record; null does nothing.
void freeDbError(_DbError* record) noexcept;
