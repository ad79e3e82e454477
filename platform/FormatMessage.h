#pragma once
// FormatMessageW for system texts: short texts of our own for the Win32 and COM codes the
// system shows. Only FORMAT_MESSAGE_FROM_SYSTEM is served, with or without
// FORMAT_MESSAGE_ALLOCATE_BUFFER (then `buffer` is really an LPWSTR* that receives a block to
// free with LocalFree) and FORMAT_MESSAGE_IGNORE_INSERTS (the texts have no inserts). An
// HRESULT of facility WIN32 has the text of its Win32 code. A code without a text fails with
// ERROR_MR_MID_NOT_FOUND; other sources and flags fail with ERROR_INVALID_PARAMETER.

#include <cstdarg>

#include "platform/LocalMemory.h"
#include "platform/wintypes.h"

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

// The number of units stored, without the terminating zero; 0 on failure (see GetLastError).
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) noexcept;
