#pragma once
// Windows without a window system: every window is message-only (its parent is
// HWND_MESSAGE), made from a registered class, reached through SendMessageW, which calls
// the window's handler on the sending thread, and ended by DestroyWindow. A window that
// is being destroyed finishes the messages it is handling first.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/wintypes.h"

struct HWND__;
using HWND = HWND__*;
using HMENU = void*;
using HINSTANCE = void*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-3));
inline constexpr UINT WM_USER = 0x0400;

// Null with the last error set: ERROR_CANNOT_FIND_WND_CLASS for a class not registered
// (or named by an atom), ERROR_NOT_SUPPORTED for a parent other than HWND_MESSAGE (there
// are no top-level or child windows), ERROR_INVALID_WINDOW_HANDLE for a parent that is
// no window at all.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);

// FALSE with ERROR_INVALID_WINDOW_HANDLE when `window` is none.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);

// 0 with ERROR_INVALID_WINDOW_HANDLE when `window` is none.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

namespace vesk::windows {

// What a window class makes: the handler of one window's messages. Messages may come from
// several threads at once; the handler serialises them itself.
class MessageWindow {
 public:
  virtual ~MessageWindow() = default;
  virtual LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
};

// Makes one window of a class; the style is CreateWindowExW's.
using WindowFactory = std::function<std::shared_ptr<MessageWindow>(DWORD style)>;

// Class names compare without regard to (ASCII) case. Registering a name twice fails.
bool registerWindowClass(std::u16string_view name, WindowFactory factory);
// Windows made from the class stay; new ones cannot be made.
bool unregisterWindowClass(std::u16string_view name);

}  // namespace vesk::windows
