// Fuzz target of HTML to RTF: whatever the bytes, the RTF has balanced groups and the
// rich edit control reads it without damage.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bodies/RichTextConvertor.h"
#include "platform/richedit/RtfReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the code page.
  const UINT codePages[] = {1252, 65001, 0, 50220, 50225, 932};
  const std::uint8_t choice = size == 0 ? 0 : data[0];
  const std::string html(reinterpret_cast<const char*>(data), size);
  std::string rtf;
  RichTextConvertor::htmlToRtf(html, rtf, codePages[choice % 6]);

  long depth = 0;
  for (std::size_t i = 0; i < rtf.size(); ++i) {
    if (rtf[i] == '\\') {
      ++i;
    } else if (rtf[i] == '{') {
      ++depth;
    } else if (rtf[i] == '}' && --depth < 0) {
      std::abort();
    }
  }
  if (depth != 0) std::abort();

  vesk::richedit::RichDocument document{vesk::richedit::CharFormat{u"Default", false}, std::size_t{1} << 30};
  vesk::richedit::RtfReader reader(document);
  reader.feed(rtf);
  reader.finish();
  if (reader.damaged()) std::abort();
  return 0;
}
