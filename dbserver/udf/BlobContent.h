#pragma once
// Reading a blob argument that the engine hands an external function.

#include <ibase.h>

#include <cstddef>
#include <optional>
#include <string>

namespace cacheudf {

// The most of a blob's bytes that a function looks at.
inline constexpr std::size_t kMaxBlobBytes = 8 * 1024 * 1024;

// Whether the argument carries a blob (an SQL null blob has no handle).
bool hasBlob(const blobcallback* blob) noexcept;

// The blob's bytes, at most `limit` of them; nothing for a null blob or when
// the engine's segment reader fails.
std::optional<std::string> readBlob(const blobcallback* blob, std::size_t limit = kMaxBlobBytes);

}  // namespace cacheudf
