#pragma once
// Small owners of memory that COM calls hand out in task memory.

#include "platform/com/Bstr.h"
#include "platform/com/TaskMemory.h"
#include "platform/wintypes.h"

// Frees the text and sets it to null; a null pointer does nothing.
inline void freeBstr(BSTR* text) noexcept {
  if (text == nullptr) return;
  SysFreeString(*text);
  *text = nullptr;
}

// An array that a COM call returned in task memory, with its element count; freed when the
// scope that received it ends. The call fills `data` and `count` directly.
template <class T>
struct CoTaskMemBuffer {
  T* data = nullptr;
  ULONG count = 0;

  CoTaskMemBuffer() noexcept = default;
  CoTaskMemBuffer(const CoTaskMemBuffer&) = delete;
  CoTaskMemBuffer& operator=(const CoTaskMemBuffer&) = delete;
  ~CoTaskMemBuffer() { free(); }

  // Frees the array when there is one; the pointer becomes null and the count 0.
  void free() noexcept {
    if (data != nullptr) CoTaskMemFree(data);
    data = nullptr;
    count = 0;
  }
};
