#pragma once
// Thread and process identifiers: the kernel's thread id and process id, unique
// while the thread or process runs.

#include "platform/wintypes.h"

DWORD GetCurrentThreadId() noexcept;
DWORD GetCurrentProcessId() noexcept;
