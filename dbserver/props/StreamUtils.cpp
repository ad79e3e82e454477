/*
 * Copies long values between database blobs and COM streams through one reused buffer, raising
 * every failed stream call as its HRESULT. Both copy directions start at the stream's current
 * position and leave it at the end of the copied bytes. A caller who wants to read back what was
 * just copied therefore calls rewindStream in between.
 */
#include "dbserver/props/StreamUtils.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "common/ErrorLocation.h"
#include "comsupport/VeskStreamWrapper.h"
#include "platform/hresults.h"

namespace {

constexpr ULONG kAdaptiveStorage = 2;
// A blob segment, and so one read, holds at most this many bytes.
constexpr int kLargestRead = std::numeric_limits<std::uint16_t>::max();

}  // namespace

namespace StreamUtils {

void blobToStream(SqlClient::IBlobPtr blob, IStream* stream) {
  if (stream == nullptr) VESK_HERE("StreamUtils::blobToStream").raise(E_INVALIDARG);
  int totalLength = 0;
  int largestSegment = 0;
  blob->GetInfo(&totalLength, &largestSegment, nullptr);
  ULARGE_INTEGER size{};
  // A negative length counts as empty, and the unsigned step keeps the widening to 64 bits free of
  // sign extension.
  size.QuadPart = static_cast<std::uint32_t>(std::max(totalLength, 0));
  if (const HRESULT hr = stream->SetSize(size); FAILED(hr)) VESK_HERE("StreamUtils::blobToStream").raise(hr);
  // An empty blob has still cut the stream to zero bytes above; only the reading is skipped.
  if (totalLength <= 0) return;

  // The engine reads at most one segment per call, and a segment never holds more
  // than 65535 bytes, whatever the blob reports as its largest one.
  const int limit = std::clamp(largestSegment, 1, kLargestRead);
  std::vector<char> buffer(static_cast<std::size_t>(limit));
  // The clamp keeps limit between 1 and 65535, so the cast to 16 bits loses nothing, and a
  // reported largest segment of 0 still gives a one-byte buffer.
  for (int count = blob->Read(buffer.data(), static_cast<std::uint16_t>(limit)); count > 0;
       count = blob->Read(buffer.data(), static_cast<std::uint16_t>(limit))) {
    if (const HRESULT hr = stream->Write(buffer.data(), static_cast<ULONG>(count), nullptr); FAILED(hr)) {
      VESK_HERE("StreamUtils::blobToStream").raise(hr);
    }
  }
}

void streamToBlob(IStream* stream, SqlClient::IBlobPtr blob, std::string& first, bool& more) {
  if (stream == nullptr) VESK_HERE("StreamUtils::streamToBlob").raise(E_INVALIDARG);
  first.clear();
  more = false;
  std::vector<char> buffer;
  try {
    buffer.resize(kChunkSize);
  } catch (const std::bad_alloc&) {
    VESK_HERE("StreamUtils::streamToBlob").raise(E_OUTOFMEMORY);
  }
  bool firstChunk = true;
  for (;;) {
    ULONG count = 0;
    if (const HRESULT hr = stream->Read(buffer.data(), kChunkSize, &count); FAILED(hr)) {
      VESK_HERE("StreamUtils::streamToBlob").raise(hr);
    }
    // An empty stream ends here in the first round: no segment is written, first stays empty and
    // more stays false.
    if (count == 0) break;
    if (firstChunk) {
      first.assign(buffer.data(), count);
      firstChunk = false;
    } else {
      more = true;
    }
    // count is at most kChunkSize, 32767, so it fits the 16-bit length.
    blob->Write(buffer.data(), static_cast<std::uint16_t>(count));
  }
  // Drops only this function's own pointer; the caller's copy keeps the blob open.
  blob.reset();
}

void rewindStream(IStream* stream) {
  if (stream == nullptr) VESK_HERE("StreamUtils::rewindStream").raise(E_INVALIDARG);
  LARGE_INTEGER start{};
  if (const HRESULT hr = stream->Seek(start, STREAM_SEEK_SET, nullptr); FAILED(hr)) {
    VESK_HERE("StreamUtils::rewindStream").raise(hr);
  }
}

HRESULT createAdaptiveStream(bool autoCommit, bool commitOnRelease, IStream** out) noexcept {
  return createWrappedStream(kAdaptiveStorage, out, 0, false, autoCommit, commitOnRelease);
}

}  // namespace StreamUtils
