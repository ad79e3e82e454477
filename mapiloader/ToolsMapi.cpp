/*
 * Gives the command-line tools their MAPI calls by forwarding each one to a function found by
 * export name through a shared module slot. The methods fetch the pointer at every call and fall
 * back to a fixed result when it is null. The free functions at the end reach the same methods
 * through the single object of toolsMapi().
 */
#include "mapiloader/ToolsMapi.h"

#include "platform/hresults.h"

namespace mapiLoader {

ToolsMapi::ToolsMapi(MapiModuleSlot& slot)
    : initialize_(slot, "MAPIInitialize"),
      uninitialize_(slot, "MAPIUninitialize"),
      allocate_(slot, "MAPIAllocateBuffer"),
      allocateMore_(slot, "MAPIAllocateMore"),
      free_(slot, "MAPIFreeBuffer"),
      adminProfiles_(slot, "MAPIAdminProfiles") {}

HRESULT ToolsMapi::MAPIInitialize(void* mapiInit) {
  const LPMAPIINITIALIZE function = initialize_.get();
  return function != nullptr ? function(mapiInit) : E_FAIL;
}

void ToolsMapi::MAPIUninitialize() {
  if (const LPMAPIUNINITIALIZE function = uninitialize_.get(); function != nullptr) function();
}

SCODE ToolsMapi::MAPIAllocateBuffer(ULONG size, void** buffer) {
  const LPMAPIALLOCATEBUFFER function = allocate_.get();
  return function != nullptr ? function(size, buffer) : E_FAIL;
}

SCODE ToolsMapi::MAPIAllocateMore(ULONG size, void* parent, void** buffer) {
  const LPMAPIALLOCATEMORE function = allocateMore_.get();
  return function != nullptr ? function(size, parent, buffer) : E_FAIL;
}

ULONG ToolsMapi::MAPIFreeBuffer(void* buffer) {
  const LPMAPIFREEBUFFER function = free_.get();
  // A successful free also gives 0, so the result does not tell a caller whether a library was
  // there.
  return function != nullptr ? function(buffer) : 0;
}

HRESULT ToolsMapi::MAPIAdminProfiles(ULONG flags, LPPROFADMIN* profAdmin) {
  const LPMAPIADMINPROFILES function = adminProfiles_.get();
  return function != nullptr ? function(flags, profAdmin) : E_FAIL;
}

ToolsMapi& toolsMapi() {
  // Built on first use, so the lazy functions below can be called without any set-up step.
  static ToolsMapi entryPoints(processMapiModule());
  return entryPoints;
}

// A method cannot be passed where a plain function pointer is wanted, hence these wrappers. Their
// addresses can be handed out before a library is loaded, since the lookup happens inside the
// call.
SCODE lazyMAPIAllocateBuffer(ULONG size, void** buffer) { return toolsMapi().MAPIAllocateBuffer(size, buffer); }

SCODE lazyMAPIAllocateMore(ULONG size, void* parent, void** buffer) {
  return toolsMapi().MAPIAllocateMore(size, parent, buffer);
}

ULONG lazyMAPIFreeBuffer(void* buffer) { return toolsMapi().MAPIFreeBuffer(buffer); }

}  // namespace mapiLoader
