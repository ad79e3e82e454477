// The entry points of the MAPI library substitute, exported with C names.

#include <type_traits>

#include "platform/com/TaskMemoryChain.h"
#include "platform/mapi/CompressedRtfStream.h"
#include "platform/mapi/MapiEntryPoints.h"
#include "platform/mapi/MapiInitialization.h"
#include "platform/mapi/MapiProfileInterfaces.h"
#include "platform/mapi/profiles/ProfAdmin.h"

extern "C" {

// The cast only retypes the pointer, so a null argument reaches initialize as null.
HRESULT MAPIInitialize(void* mapiInit) { return mapiInit::initialize(static_cast<const MAPIINIT_0*>(mapiInit)); }

void MAPIUninitialize() { mapiInit::uninitialize(); }

// Starts an allocation root of its own, to be released with MAPIFreeBuffer.
SCODE MAPIAllocateBuffer(ULONG size, void** buffer) { return taskMemAllocateBuffer(size, buffer); }

// Ties the new block to parent, so it is released together with that root and must not be freed
// separately.
SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer) { return taskMemAllocateMore(size, parent, buffer); }

ULONG MAPIFreeBuffer(void* buffer) { return static_cast<ULONG>(taskMemFreeBuffer(buffer)); }

HRESULT WrapCompressedRTFStream(IStream* compressed, ULONG flags, IStream** wrapper) {
  return compressedRtf::wrapCompressedRtfStream(compressed, flags, wrapper);
}

HRESULT MAPIAdminProfiles(ULONG flags, LPPROFADMIN* profAdmin) { return mapiProfiles::adminProfiles(flags, profAdmin); }

}  // extern "C"

// C names carry no parameter types, so a signature that drifted from its pointer type would still
// be found by name and fail only when called. These checks turn such a mismatch into a compile
// error.
static_assert(std::is_same_v<decltype(&MAPIInitialize), LPMAPIINITIALIZE>);
static_assert(std::is_same_v<decltype(&MAPIUninitialize), LPMAPIUNINITIALIZE>);
static_assert(std::is_same_v<decltype(&MAPIAllocateBuffer), LPMAPIALLOCATEBUFFER>);
static_assert(std::is_same_v<decltype(&MAPIAllocateMore), LPMAPIALLOCATEMORE>);
static_assert(std::is_same_v<decltype(&MAPIFreeBuffer), LPMAPIFREEBUFFER>);
static_assert(std::is_same_v<decltype(&WrapCompressedRTFStream), LPWRAPCOMPRESSEDRTFSTREAM>);
static_assert(std::is_same_v<decltype(&MAPIAdminProfiles), LPMAPIADMINPROFILES>);
