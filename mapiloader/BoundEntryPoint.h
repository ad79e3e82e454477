#pragma once
// One MAPI entry point bound lazily by name: on a call, when the slot's load sequence
// number differs from the one the entry was bound at, or no module is published, the
// entry binds again (searching for the module when there is none). Address and
// sequence number are separate words: a thread that reads a stale pair only binds
// once more, and a published module is never unloaded while calls may run.

#include <atomic>

#include "mapiloader/MapiModule.h"

namespace mapiLoader {

template <class Function>
class BoundEntryPoint {
 public:
  BoundEntryPoint(MapiModuleSlot& slot, const char* name) : slot_(slot), name_(name) {}

  // The entry point, or null when the module or the entry point is missing.
  Function get() {
    if (sequence_.load(std::memory_order_acquire) != slot_.sequence() || slot_.published() == nullptr) {
      HMODULE module = slot_.get();
      address_.store(module != nullptr ? GetProcAddress(module, name_) : nullptr, std::memory_order_release);
      sequence_.store(slot_.sequence(), std::memory_order_release);
    }
    if (slot_.published() == nullptr) return nullptr;
    return reinterpret_cast<Function>(address_.load(std::memory_order_acquire));
  }

 private:
  MapiModuleSlot& slot_;
  const char* name_;
  std::atomic<FARPROC> address_{nullptr};
  std::atomic<ULONG> sequence_{0};
};

}  // namespace mapiLoader
