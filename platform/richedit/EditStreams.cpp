/*
 * Moves bytes between a caller's callback and the control through a fixed buffer. Inward, chunks
 * go on to a consumer that may stop the stream; outward, the position advances by what the
 * callback says it took.
 */
#include "platform/richedit/EditStreams.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vesk::richedit {

void streamFromCallback(EDITSTREAM& stream, const std::function<bool(std::string_view)>& take) {
  std::array<BYTE, kStreamChunk> buffer{};
  for (;;) {
    LONG done = 0;
    const DWORD result = stream.pfnCallback(stream.dwCookie, buffer.data(), kStreamChunk, &done);
    if (result != 0) {
      stream.dwError = result;
      return;
    }
    // A count outside the buffer would make the view below run past it: 5000 becomes 4096, and -1
    // becomes 0, which ends the stream.
    done = std::clamp<LONG>(done, 0, kStreamChunk);
    if (done == 0) return;
    if (!take(std::string_view(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(done)))) {
      return;
    }
  }
}

std::size_t streamToCallback(EDITSTREAM& stream, std::string_view bytes) {
  std::array<BYTE, kStreamChunk> buffer{};
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto size = static_cast<LONG>(std::min<std::size_t>(kStreamChunk, bytes.size() - sent));
    std::memcpy(buffer.data(), bytes.data() + sent, static_cast<std::size_t>(size));
    LONG done = 0;
    const DWORD result = stream.pfnCallback(stream.dwCookie, buffer.data(), size, &done);
    if (result != 0) {
      stream.dwError = result;
      break;
    }
    done = std::clamp<LONG>(done, 0, size);
    if (done == 0) break;
    // With 5000 bytes, a first call that takes 1000 leaves 4000 to offer next, starting at byte
    // 1000.
    sent += static_cast<std::size_t>(done);
  }
  return sent;
}

}  // namespace vesk::richedit
