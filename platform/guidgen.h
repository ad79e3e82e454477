#pragma once
// A new random GUID (RFC 4122 version 4) from the kernel's random source.

#include "platform/wintypes.h"

HRESULT CoCreateGuid(GUID* guid) noexcept;
