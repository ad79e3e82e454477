#pragma once
// The entry points of a MAPI library that the programs bind at run time, with the
// records they take. The library substitute (platform/mapi/exports) exports them under
// these names; the MAPI library locator (mapiloader/) binds them by name.

#include "platform/com/Stream.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/wintypes.h"

// ---- Initialisation -------------------------------------------------------------
inline constexpr ULONG MAPI_INIT_VERSION = 0;
inline constexpr ULONG MAPI_MULTITHREAD_NOTIFICATIONS = 0x00000001;
inline constexpr ULONG MAPI_NO_COINIT = 0x00000008;
inline constexpr ULONG MAPI_NT_SERVICE = 0x00010000;

// The optional record of MAPIInitialize.
struct MAPIINIT_0 {
  ULONG ulVersion;
  ULONG ulFlags;
};
static_assert(sizeof(MAPIINIT_0) == 8);

// ---- Compressed RTF streams ------------------------------------------------------
// MAPI_MODIFY opens the wrapper for writing: what is written is compressed into the
// underlying stream on Commit. Without it the wrapper reads the decompressed text.
inline constexpr ULONG MAPI_MODIFY = 0x00000001;
// Asks WrapCompressedRTFStreamEx for the native body (RTF, HTML or plain text).
inline constexpr ULONG MAPI_NATIVE_BODY = 0x00010000;

inline constexpr ULONG MAPI_NATIVE_BODY_TYPE_RTF = 0x00000001;
inline constexpr ULONG MAPI_NATIVE_BODY_TYPE_HTML = 0x00000002;
inline constexpr ULONG MAPI_NATIVE_BODY_TYPE_PLAINTEXT = 0x00000004;

// The request record of WrapCompressedRTFStreamEx (size is 16).
struct RTF_WCSINFO {
  ULONG size;
  ULONG ulFlags;
  ULONG ulInCodePage;
  ULONG ulOutCodePage;
};
static_assert(sizeof(RTF_WCSINFO) == 16);

// The return record of WrapCompressedRTFStreamEx (size is 8).
struct RTF_WCSRETINFO {
  ULONG size;
  ULONG ulStreamFlags;
};
static_assert(sizeof(RTF_WCSRETINFO) == 8);

// ---- Signatures, as the entry points are bound ----------------------------------
using LPMAPIINITIALIZE = HRESULT (*)(void* mapiInit);
using LPMAPIUNINITIALIZE = void (*)();
using LPMAPIALLOCATEBUFFER = SCODE (*)(ULONG size, void** buffer);
using LPMAPIALLOCATEMORE = SCODE (*)(ULONG size, void* parent, void** buffer);
using LPMAPIFREEBUFFER = ULONG (*)(void* buffer);
using LPWRAPCOMPRESSEDRTFSTREAM = HRESULT (*)(IStream* compressed, ULONG flags, IStream** wrapper);
using LPWRAPCOMPRESSEDRTFSTREAMEX = HRESULT (*)(IStream* compressed, const RTF_WCSINFO* info, IStream** wrapper,
                                                RTF_WCSRETINFO* retInfo);
