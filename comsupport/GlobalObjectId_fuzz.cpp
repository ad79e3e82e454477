// Fuzz target: calendar global object ids from outside. The helpers take any bytes; what
// they change must stay a well-formed id of the same header.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "comsupport/GlobalObjectId.h"

namespace {

// Length = data size + 40, read as the helpers read it.
bool wellFormed(const std::string& id) {
  if (id.size() <= 40) return false;
  std::uint32_t dataSize = 0;
  for (int i = 3; i >= 0; --i) dataSize = (dataSize << 8) | static_cast<unsigned char>(id[36 + i]);
  return dataSize == id.size() - 40;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string cleared = input;
  if (GlobalObjectId::clearInstanceDate(cleared) && cleared.size() != input.size()) std::abort();
  std::string normalized;
  if (GlobalObjectId::normalizeTextUid(input, normalized) && !wellFormed(normalized)) std::abort();
  std::string lowered = input;
  if (GlobalObjectId::lowerCaseUid(lowered) && !wellFormed(lowered)) std::abort();
  hashBytes(input);
  if (!input.empty()) {
    if (!wellFormed(GlobalObjectId::build(input, true))) std::abort();
    if (!wellFormed(GlobalObjectId::fromUid(input))) std::abort();
  }
  return 0;
}
