#pragma once
// StreamUtils: long property values between the engine's blobs and COM streams. The
// caller owns every stream and blob; streams are taken without AddRef. Failures raise
// HResultException located in the operation; failures of the blob itself are the client
// layer's exceptions and pass through.

#include "platform/com/Stream.h"
#include "sqlclient/IBlob.h"
#include "sqlclient/Pointers.h"

#include <string>

namespace StreamUtils {

// Streams are written to blobs in chunks of this many bytes, one segment each.
inline constexpr ULONG kChunkSize = 32767;

// Sizes the stream to the blob's length and writes the blob's bytes from the stream's
// current position on; the stream is not rewound. The blob is open for reading.
void blobToStream(SqlClient::IBlobPtr blob, IStream* stream);

// Appends the rest of the stream, from its position, to the blob (created, open; neither
// created nor closed here). `first` receives the first chunk, `more` tells whether
// further chunks followed. A failure leaves the blob open with the chunks written so far.
void streamToBlob(IStream* stream, SqlClient::IBlobPtr blob, std::string& first, bool& more);

// Seeks to the start.
void rewindStream(IStream* stream);

// A new, empty adaptive stream (memory that moves into a temporary file as it grows),
// wrapped for clients; the two flags are the stream's auto-commit and commit-on-release
// choices. Returns the HRESULT of making it; `out` is set only on success.
HRESULT createAdaptiveStream(bool autoCommit, bool commitOnRelease, IStream** out) noexcept;

}  // namespace StreamUtils
