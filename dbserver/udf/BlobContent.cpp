/*
 * Copies a blob argument out of the engine, segment by segment, into one string, until the
 * caller's limit is reached or the reader reports something other than a whole or partial segment.
 */
#include "dbserver/udf/BlobContent.h"

#include <algorithm>
#include <limits>

namespace cacheudf {

bool hasBlob(const blobcallback* blob) noexcept { return blob != nullptr && blob->blob_handle != nullptr; }

std::optional<std::string> readBlob(const blobcallback* blob, std::size_t limit) {
  if (!hasBlob(blob) || blob->blob_get_segment == nullptr) return std::nullopt;
  std::string bytes;
  if (blob->blob_total_length > 0) bytes.reserve(std::min(static_cast<std::size_t>(blob->blob_total_length), limit));
  std::string segment(std::numeric_limits<ISC_USHORT>::max(), '\0');
  while (bytes.size() < limit) {
    ISC_USHORT got = 0;
    // Segment lengths are 16-bit, so one call asks for at most 65535 bytes, and less when the
    // limit is nearer.
    const auto want = static_cast<ISC_USHORT>(std::min(segment.size(), limit - bytes.size()));
    const short status =
        blob->blob_get_segment(blob->blob_handle, reinterpret_cast<ISC_UCHAR*>(segment.data()), want, &got);
    // 1: a whole segment, -1: part of a longer one, 0: the end.
    if (status != 1 && status != -1) break;
    if (got == 0 || got > want) break;
    bytes.append(segment.data(), got);
  }
  return bytes;
}

}  // namespace cacheudf
