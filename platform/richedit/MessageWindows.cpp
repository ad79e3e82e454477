/*
 * Keeps one process-wide table of window classes and live windows and answers the Windows calls
 * from it. Creating a window looks up the factory of its class, runs it and files the result under
 * a new handle; a message is sent by finding the window again and calling its handler. One mutex
 * guards the table. It is not held while a factory or a handler runs, so these may call back into
 * the functions here.
 */
#include "platform/richedit/MessageWindows.h"

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// Folds A to Z and nothing else, so "RichEdit20W" and "RICHEDIT20W" share one key while other
// letters must match exactly.
std::u16string foldedName(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return folded;
}

std::u16string_view terminated(LPCWSTR text) {
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  return {text, length};
}

class WindowTable {
 public:
  // Built on first use, so start-up code in another source can register a class whatever the order
  // of initialisation.
  static WindowTable& instance() {
    static WindowTable table;
    return table;
  }

  bool registerClass(std::u16string_view name, vesk::windows::WindowFactory factory) {
    const std::lock_guard lock(mutex_);
    // An existing entry is left alone: a second registration of a name returns false and the first
    // factory stays.
    return classes_.emplace(foldedName(name), std::move(factory)).second;
  }

  bool unregisterClass(std::u16string_view name) {
    const std::lock_guard lock(mutex_);
    return classes_.erase(foldedName(name)) == 1;
  }

  vesk::windows::WindowFactory factoryOf(std::u16string_view name) {
    const std::lock_guard lock(mutex_);
    const auto found = classes_.find(foldedName(name));
    // The caller gets a copy, which stays usable after the lock is released even if the class is
    // unregistered meanwhile. An empty function means there is no such class.
    return found == classes_.end() ? nullptr : found->second;
  }

  HWND add(std::shared_ptr<vesk::windows::MessageWindow> window) {
    const std::lock_guard lock(mutex_);
    // The first handle is 0x10004, the next 0x10008. Numbers are not given back when a window
    // ends, so a stale handle does not reach a later window.
    nextHandle_ += 4;
    windows_.emplace(nextHandle_, std::move(window));
    return reinterpret_cast<HWND>(nextHandle_);
  }

  std::shared_ptr<vesk::windows::MessageWindow> find(HWND handle) {
    const std::lock_guard lock(mutex_);
    const auto found = windows_.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == windows_.end() ? nullptr : found->second;
  }

  // The window leaves the table here; it ends when the last message it handles returns.
  std::shared_ptr<vesk::windows::MessageWindow> remove(HWND handle) {
    const std::lock_guard lock(mutex_);
    const auto found = windows_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == windows_.end()) return nullptr;
    // Moving the pointer out before the erase hands ownership to the caller, so the window's
    // destructor does not run under the lock.
    auto window = std::move(found->second);
    windows_.erase(found);
    return window;
  }

 private:
  std::mutex mutex_;
  std::map<std::u16string, vesk::windows::WindowFactory> classes_;                             // guarded by mutex_
  std::unordered_map<std::uintptr_t, std::shared_ptr<vesk::windows::MessageWindow>> windows_;  // guarded by mutex_
  std::uintptr_t nextHandle_ = 0x10000;                                                        // guarded by mutex_
};

}  // namespace

HWND CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR, DWORD style, int, int, int, int, HWND parent, HMENU, HINSTANCE,
                     LPVOID) {
  WindowTable& table = WindowTable::instance();
  if (parent != HWND_MESSAGE) {
    SetLastError(parent == nullptr || table.find(parent) != nullptr ? ERROR_NOT_SUPPORTED
                                                                    : ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // A class named by an atom (a value below 0x10000) is never registered here.
  if (reinterpret_cast<std::uintptr_t>(className) < 0x10000) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  const vesk::windows::WindowFactory factory = table.factoryOf(terminated(className));
  if (!factory) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  std::shared_ptr<vesk::windows::MessageWindow> window;
  try {
    window = factory(style);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!window) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return table.add(std::move(window));
}

BOOL DestroyWindow(HWND window) {
  if (WindowTable::instance().remove(window) == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL IsWindow(HWND window) { return WindowTable::instance().find(window) != nullptr ? TRUE : FALSE; }

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // This shared pointer keeps the window alive for the whole call, even if another thread or the
  // handler itself destroys it meanwhile.
  const std::shared_ptr<vesk::windows::MessageWindow> target = WindowTable::instance().find(window);
  if (target == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return target->handleMessage(message, wParam, lParam);
}

namespace vesk::windows {

bool registerWindowClass(std::u16string_view name, WindowFactory factory) {
  return WindowTable::instance().registerClass(name, std::move(factory));
}

bool unregisterWindowClass(std::u16string_view name) { return WindowTable::instance().unregisterClass(name); }

}  // namespace vesk::windows
