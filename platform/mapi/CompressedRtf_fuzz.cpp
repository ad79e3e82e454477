// Fuzzes the compressed-RTF decoder: any input is decoded or refused without reading
// past it, and what is decoded compresses back to a stream that decodes to the same
// text.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/hresults.h"
#include "platform/mapi/CompressedRtf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is copied so that a read past its end lands outside the allocation.
  const std::vector<std::uint8_t> input(data, data + size);
  std::vector<std::uint8_t> text;
  const HRESULT hr = compressedRtf::decompress(input, text);
  if (hr != S_OK && hr != MAPI_E_CORRUPT_DATA) std::abort();
  if (hr != S_OK || text.size() > 64 * 1024) return 0;
  std::vector<std::uint8_t> again;
  if (compressedRtf::decompress(compressedRtf::compress(text), again) != S_OK || again != text) std::abort();
  return 0;
}
