/*
 * Keeps one library handle for all threads without a lock: threads may search at the same moment,
 * and a compare-and-swap decides whose handle stays.
 */
#include "mapiloader/MapiModule.h"

#include <utility>

#include "mapiloader/MapiSearch.h"

namespace mapiLoader {

MapiModuleSlot::MapiModuleSlot(Search search) : search_(std::move(search)) {}

MapiModuleSlot::MapiModuleSlot() : MapiModuleSlot(loadMapiLibrary) {}

MapiModuleSlot::~MapiModuleSlot() {
  if (HMODULE module = module_.load(); module != nullptr) FreeLibrary(module);
}

HMODULE MapiModuleSlot::get() {
  if (HMODULE module = published(); module != nullptr) return module;
  HMODULE found = nullptr;
  if (!GetModuleHandleExW(0, L"olmapi32.dll", &found) && !GetModuleHandleExW(0, L"msmapi32.dll", &found))
    found = search_();
  if (found == nullptr) return published();
  HMODULE expected = nullptr;
  // Handles are counted, so the loser's reference is surplus even when both threads found the same
  // module.
  if (!module_.compare_exchange_strong(expected, found, std::memory_order_acq_rel)) FreeLibrary(found);
  // Raised after the exchange, so a thread that sees the new number also sees the module.
  sequence_.fetch_add(1, std::memory_order_acq_rel);
  return published();
}

MapiModuleSlot& processMapiModule() {
  // Deliberately never destroyed: the MAPI library is not unloaded before exit.
  static MapiModuleSlot& slot = *new MapiModuleSlot();
  return slot;
}

HMODULE getMapiModule() { return processMapiModule().get(); }

}  // namespace mapiLoader
