#pragma once
// The standard global interface table: interfaces registered under a cookie by one
// thread and taken out again by any other. The class CLSID_StdGlobalInterfaceTable is
// served in-process by the platform (CoCreateInstance with CLSCTX_INPROC_SERVER); there
// is one table per process, so every creation gives the same object. Clients run in the
// process's one apartment model here, so the table holds the registered object itself
// and hands it out through QueryInterface.

#include "platform/com/Unknown.h"

VESK_DEFINE_IID(IID_IGlobalInterfaceTable, 0x00000146, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VESK_DEFINE_IID(CLSID_StdGlobalInterfaceTable, 0x00000323, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x46);

struct IGlobalInterfaceTable : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IGlobalInterfaceTable; }

  // Keeps `object`'s interface `iid` (E_NOINTERFACE when it has none) under a new cookie,
  // never 0. E_INVALIDARG for a null object or cookie pointer.
  virtual HRESULT RegisterInterfaceInGlobal(IUnknown* object, REFIID iid, DWORD* cookie) = 0;
  // Releases what the cookie holds; E_INVALIDARG for a cookie the table does not hold.
  virtual HRESULT RevokeInterfaceFromGlobal(DWORD cookie) = 0;
  // The registered object asked for `iid`. E_INVALIDARG for a null out pointer or a
  // cookie the table does not hold.
  virtual HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID iid, void** out) = 0;

 protected:
  ~IGlobalInterfaceTable() = default;
};

// The class object of CLSID_StdGlobalInterfaceTable asked for `iid`, for the platform's
// table of in-process classes.
HRESULT getGlobalInterfaceTableClassObject(REFIID iid, void** out) noexcept;
