#pragma once
// MAPIInitialize and MAPIUninitialize of the library substitute: MAPI is initialised
// per thread, and every successful initialisation is undone by one uninitialisation.

#include "platform/mapi/MapiEntryPoints.h"
#include "platform/wintypes.h"

namespace mapiInit {

// init is null or a MAPIINIT_0: a version above MAPI_INIT_VERSION gives MAPI_E_VERSION,
// flags other than MAPI_MULTITHREAD_NOTIFICATIONS, MAPI_NO_COINIT and MAPI_NT_SERVICE
// MAPI_E_UNKNOWN_FLAGS.
HRESULT initialize(const MAPIINIT_0* init) noexcept;

// Undoes one initialisation of this thread; nothing when it holds none.
void uninitialize() noexcept;

// How many initialisations this thread holds.
ULONG initializationsOnThisThread() noexcept;

}  // namespace mapiInit
