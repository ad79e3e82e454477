#pragma once
// The classes the platform serves in-process, as the system's registered in-process
// servers would be: CoGetClassObject falls back to them for a context that includes
// CLSCTX_INPROC_SERVER when no class object of the class is registered.

#include "platform/wintypes.h"

// The class object of a platform class asked for `iid`; REGDB_E_CLASSNOTREG for a class
// the platform does not serve.
HRESULT getInprocServerClassObject(REFCLSID clsid, REFIID iid, void** out) noexcept;
