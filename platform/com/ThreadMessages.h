#pragma once
// Thread message queues, as far as a COM server's main thread needs them: a thread
// gets its queue with its first PeekMessageW or GetMessageW, other threads post to it
// with PostThreadMessageW, and the queue goes when its thread ends. There are no
// windows here: messages are thread messages only (a null window).

#include <cstdint>

#include "platform/wintypes.h"

struct HWND__;

inline constexpr UINT WM_QUIT = 0x0012;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

struct THREAD_MSG_POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND__* hwnd;
  UINT message;
  std::uintptr_t wParam;
  std::intptr_t lParam;
  DWORD time;
  THREAD_MSG_POINT pt;
};

// Queues a message for the thread; FALSE with ERROR_INVALID_THREAD_ID when that thread
// has no queue (it has not asked for messages yet, or it has ended).
BOOL PostThreadMessageW(DWORD threadId, UINT message, std::uintptr_t wParam, std::intptr_t lParam) noexcept;

// Waits for the next message of the calling thread whose number lies in [first, last]
// (both 0: any). The result is 0 for WM_QUIT, -1 for a window other than null or a
// null `msg` (ERROR_INVALID_PARAMETER), otherwise nonzero.
BOOL GetMessageW(MSG* msg, HWND__* window, UINT first, UINT last) noexcept;

// The next such message without waiting: TRUE when there is one (taken off the queue
// with PM_REMOVE), FALSE otherwise.
BOOL PeekMessageW(MSG* msg, HWND__* window, UINT first, UINT last, UINT remove) noexcept;

// The main thread's part of a COM server: makes sure the calling thread has its queue,
// so that a quit posted before the wait is not lost.
void ensureThreadMessageQueue() noexcept;

// Takes the calling thread's messages until WM_QUIT arrives and returns its wParam as
// the exit code. The other messages have no window to go to and are dropped.
int runMessageLoop() noexcept;
