// Fuzz target of the HTML to plain text conversion: any bytes are read whole as HTML,
// and the text written is whole UTF-16 units without trailing blanks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bodies/HtmlToPlain.h"
#include "comsupport/DataStream.h"
#include "comsupport/StreamUtils.h"

namespace {

ComPtr<IStream> streamOf(const char* bytes, std::size_t size) {
  ComPtr<IStream> stream;
  if (DataStream::create(StreamStorageKind::Memory, false, false, false, stream.put(), bytes,
                         static_cast<ULONG>(size)) != S_OK)
    std::abort();
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  // The first byte picks the code page and the verified flag.
  const UINT codePages[] = {1252, 1251, 65001, 932, 54321, 50220, 52936};
  const std::uint8_t choice = size == 0 ? 0 : data[0];
  const ComPtr<IStream> html = streamOf(bytes, size);
  const ComPtr<IStream> plain = streamOf(nullptr, 0);
  if (!htmlToPlain::convert(html.get(), plain.get(), codePages[(choice & 0x7F) % 7], L"fuzz", nullptr,
                            (choice & 0x80) != 0))
    std::abort();  // the grammar consumes every input

  const ULONG written = streamUtils::getStreamSize(plain.get());
  if (written % 2 != 0) std::abort();
  if (written >= 2) {
    char16_t last = 0;
    streamUtils::seek(plain.get(), static_cast<std::int64_t>(written) - 2, STREAM_SEEK_SET);
    ULONG done = 0;
    plain->Read(&last, 2, &done);
    if (last == u' ' || last == u'\t' || last == u'\r' || last == u'\n') std::abort();
  }
  return 0;
}
