/*
 * Asks the kernel for both ids, keeping the thread's in thread-local storage.
 */
#include "platform/kernel/ThreadId.h"

#include <unistd.h>

DWORD GetCurrentThreadId() noexcept {
  thread_local const DWORD id = static_cast<DWORD>(::gettid());
  return id;
}

DWORD GetCurrentProcessId() noexcept { return static_cast<DWORD>(::getpid()); }
