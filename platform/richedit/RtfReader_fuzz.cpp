// Reads any input as RTF, whole and in pieces whose size the first byte chooses. The
// text must be the same both ways, stay within the limit, and read back unchanged from
// what the writer makes of it.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/richedit/RtfReader.h"
#include "platform/richedit/RtfWriter.h"

namespace {

using vesk::richedit::CharFormat;
using vesk::richedit::RichDocument;
using vesk::richedit::RtfReader;

constexpr std::size_t kLimit = 1 << 16;

RichDocument read(std::string_view input, std::size_t chunk) {
  RichDocument document(CharFormat{u"Fuzz", false}, kLimit);
  RtfReader reader(document);
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    if (!reader.feed(input.substr(at, chunk))) break;
  }
  reader.finish();
  return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 16 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const RichDocument whole = read(input, input.size() + 1);
  if (whole.size() > kLimit) std::abort();
  if (read(input, chunk).text() != whole.text()) std::abort();
  if (read(vesk::richedit::writeRtf(whole, 1252), 4096).text() != whole.text()) std::abort();
  return 0;
}
