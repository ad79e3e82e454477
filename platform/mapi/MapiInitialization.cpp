/*
 * Keeps a per-thread count of MAPI initialisations: initialize checks the optional record before
 * counting, so a refused call leaves nothing to undo, and uninitialize stops at zero because the
 * unsigned count would wrap.
 */
#include "platform/mapi/MapiInitialization.h"

#include "platform/hresults.h"

namespace mapiInit {
namespace {

thread_local ULONG initializations = 0;

}  // namespace

HRESULT initialize(const MAPIINIT_0* init) noexcept {
  if (init != nullptr) {
    if (init->ulVersion > MAPI_INIT_VERSION) return MAPI_E_VERSION;
    if ((init->ulFlags & ~(MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT | MAPI_NT_SERVICE)) != 0)
      return MAPI_E_UNKNOWN_FLAGS;
  }
  ++initializations;
  return S_OK;
}

void uninitialize() noexcept {
  if (initializations > 0) --initializations;
}

ULONG initializationsOnThisThread() noexcept { return initializations; }

}  // namespace mapiInit
