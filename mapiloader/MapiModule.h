#pragma once
// The MAPI module of a process: searched on first use, published once by
// compare-and-swap and then kept. The load sequence number grows by one after every
// search that ended in a publish attempt, so that bound entry points (see
// BoundEntryPoint.h) know when to bind again.

#include <atomic>
#include <functional>

#include "platform/module/Module.h"
#include "platform/wintypes.h"

namespace mapiLoader {

class MapiModuleSlot {
 public:
  using Search = std::function<HMODULE()>;

  // search finds and loads a library, giving a counted handle or null (by default
  // loadMapiLibrary, MapiSearch.h).
  explicit MapiModuleSlot(Search search);
  MapiModuleSlot();
  // Gives back the published module's reference.
  ~MapiModuleSlot();
  MapiModuleSlot(const MapiModuleSlot&) = delete;
  MapiModuleSlot& operator=(const MapiModuleSlot&) = delete;

  // The published module; else "olmapi32.dll" or "msmapi32.dll" when the process has
  // already loaded one (taking a reference), else what the search loads. A thread that
  // loses the race to publish frees its own handle. Null when nothing was found: the
  // next call searches again.
  HMODULE get();

  // The published module without searching.
  HMODULE published() const noexcept { return module_.load(std::memory_order_acquire); }
  ULONG sequence() const noexcept { return sequence_.load(std::memory_order_acquire); }

 private:
  Search search_;
  std::atomic<HMODULE> module_{nullptr};
  std::atomic<ULONG> sequence_{0};
};

// The process's slot, searched with loadMapiLibrary; never destroyed, so the module
// stays loaded until the process ends.
MapiModuleSlot& processMapiModule();

// processMapiModule().get().
HMODULE getMapiModule();

}  // namespace mapiLoader
