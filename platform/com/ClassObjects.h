#pragma once
// Class objects: IClassFactory and the process's table of registered class objects.
// Registration needs a COM apartment on the calling thread (CO_E_NOTINITIALIZED
// otherwise), as does activation. A class registered suspended (REGCLS_SUSPENDED)
// cannot be activated until CoResumeClassObjects; CoSuspendClassObjects hides every
// registration again until the next resume; CoRevokeClassObject removes one and
// releases the table's reference. Activation of a class that has no active
// registration for the asked context answers REGDB_E_CLASSNOTREG, unless the platform
// serves the class in-process (InprocServers.h) and the context includes
// CLSCTX_INPROC_SERVER, or the context includes CLSCTX_LOCAL_SERVER and the class is
// registered with a local server (platform/com/LocalServer.h).

#include "platform/com/Unknown.h"

VESK_DEFINE_IID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IClassFactory : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IClassFactory; }

  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// Execution contexts.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

// Registration flags.
inline constexpr DWORD REGCLS_SINGLEUSE = 0x0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 0x1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 0x2;
inline constexpr DWORD REGCLS_SUSPENDED = 0x4;

// Enters a class object; `cookie` receives the token for CoRevokeClassObject. The
// table holds one reference on the object until it is revoked. A single-use class
// object serves one activation and is then withdrawn. E_INVALIDARG without an object
// or a cookie.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, DWORD* cookie) noexcept;

// Withdraws a registration; E_INVALIDARG for a token that is not registered.
HRESULT CoRevokeClassObject(DWORD cookie) noexcept;

// Let every suspended registration be activated; S_OK.
HRESULT CoResumeClassObjects() noexcept;

// Suspends every registration; S_OK.
HRESULT CoSuspendClassObjects() noexcept;

// The class object of an active registration for one of the asked contexts, asked for
// `iid`. The server information must be null (there are no remote machines).
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid, void** out) noexcept;

// The class object of an active registration of this process only, never a server's.
HRESULT getRegisteredClassObject(REFCLSID clsid, DWORD context, REFIID iid, void** out) noexcept;

// Makes an object through the class object: E_POINTER without `out`, the class object's
// CreateInstance result otherwise (CLASS_E_NOAGGREGATION for a refused outer object).
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) noexcept;
