#pragma once
// The MAPI entry points of the command-line tools, bound lazily through the MAPI
// library locator: MAPIInitialize and MAPIUninitialize as the RTF server binds them,
// and MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer and MAPIAdminProfiles. Each
// is looked up on its first use and again whenever the locator has loaded its module
// anew or no module is loaded. Without the module or the entry point the allocations
// and MAPIAdminProfiles give E_FAIL, MAPIFreeBuffer gives 0 and frees nothing, and
// MAPIUninitialize does nothing.

#include "mapiloader/BoundEntryPoint.h"
#include "platform/mapi/MapiEntryPoints.h"
#include "platform/mapi/MapiProfileInterfaces.h"

namespace mapiLoader {

class ToolsMapi {
 public:
  explicit ToolsMapi(MapiModuleSlot& slot);

  HRESULT MAPIInitialize(void* mapiInit);
  void MAPIUninitialize();
  SCODE MAPIAllocateBuffer(ULONG size, void** buffer);
  SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer);
  ULONG MAPIFreeBuffer(void* buffer);
  HRESULT MAPIAdminProfiles(ULONG flags, LPPROFADMIN* profAdmin);

 private:
  BoundEntryPoint<LPMAPIINITIALIZE> initialize_;
  BoundEntryPoint<LPMAPIUNINITIALIZE> uninitialize_;
  BoundEntryPoint<LPMAPIALLOCATEBUFFER> allocate_;
  BoundEntryPoint<LPMAPIALLOCATEMORE> allocateMore_;
  BoundEntryPoint<LPMAPIFREEBUFFER> free_;
  BoundEntryPoint<LPMAPIADMINPROFILES> adminProfiles_;
};

// The process's entry points, over processMapiModule().
ToolsMapi& toolsMapi();

// The process's three memory entry points as plain functions, for code that takes MAPI
// allocation and free functions.
SCODE lazyMAPIAllocateBuffer(ULONG size, void** buffer);
SCODE lazyMAPIAllocateMore(ULONG size, void* parent, void** buffer);
ULONG lazyMAPIFreeBuffer(void* buffer);

}  // namespace mapiLoader
