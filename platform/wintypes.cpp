/*
 * Compares GUIDs byte by byte; their 16 bytes contain no padding.
 */
#include "platform/wintypes.h"

#include <cstring>

bool operator==(const GUID& a, const GUID& b) noexcept { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
