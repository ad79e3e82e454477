/*
 * Fills 16 bytes from the kernel, stamps the version and variant bits over them and copies them
 * out, so the caller's GUID stays untouched on failure.
 */
#include "platform/guidgen.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/hresults.h"
#include "platform/lasterror.h"

HRESULT CoCreateGuid(GUID* guid) noexcept {
  if (guid == nullptr) return E_INVALIDARG;
  unsigned char bytes[16];
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for, so each pass requests only the rest.
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return hresultFromErrno();
    }
    filled += static_cast<std::size_t>(got);
  }
  // Version 4 in the high nibble of Data3, the RFC 4122 variant in Data4[0].
  bytes[7] = static_cast<unsigned char>((bytes[7] & 0x0F) | 0x40);
  // Six random bits survive: 0xFF becomes 0xBF, 0x00 becomes 0x80.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::memcpy(guid, bytes, sizeof bytes);
  return S_OK;
}
