// HTML to plain text of a 1 MB message beside the plain code-page decoding of the same
// bytes, the floor any conversion of them stands on.

#include <benchmark/benchmark.h>

#include <string>

#include "bodies/HtmlToPlain.h"
#include "comsupport/DataStream.h"
#include "comsupport/StreamUtils.h"

namespace {

// About 1 MB of mail-like HTML: markup with attributes, entities, tables, lists and long
// runs of text.
std::string makeMessage() {
  std::string html =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">"
      "<title>Report</title><style>td { padding: 2px }</style></head><body>\r\n";
  int row = 0;
  while (html.size() < 1000000) {
    html +=
        "<p class=\"MsoNormal\" style=\"margin:0\">Dear colleague, the figures for the quarter are "
        "below &ndash; caf\xE9, na&iuml;ve &amp; &lt;raw&gt; text &#8364;&nbsp;42 and &#x1F600;.</p>\r\n";
    html += "<table border=\"1\"><tr><td>item " + std::to_string(row) + "</td><td>&copy; value</td></tr></table>\r\n";
    html +=
        "<ul><li>first point</li><li>second point with a much longer run of words that goes on for a while "
        "before it ends</li></ul><br>\r\n<!-- a comment -->\r\n";
    ++row;
  }
  return html + "</body></html>";
}

ComPtr<IStream> streamOf(const std::string& bytes) {
  ComPtr<IStream> stream;
  DataStream::create(StreamStorageKind::Memory, false, false, false, stream.put(), bytes.data(),
                     static_cast<ULONG>(bytes.size()));
  return stream;
}

const std::string& message() {
  static const std::string html = makeMessage();
  return html;
}

void BM_HtmlToPlain(benchmark::State& state) {
  const ComPtr<IStream> html = streamOf(message());
  for (auto _ : state) {
    streamUtils::rewind(html.get());
    const ComPtr<IStream> plain = streamOf({});
    benchmark::DoNotOptimize(htmlToPlain::convert(html.get(), plain.get(), 1252, L"", nullptr, false));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message().size()));
}
BENCHMARK(BM_HtmlToPlain)->Unit(benchmark::kMillisecond);

void BM_MultibyteToUnicode(benchmark::State& state) {
  const ComPtr<IStream> html = streamOf(message());
  for (auto _ : state) {
    streamUtils::rewind(html.get());
    const ComPtr<IStream> plain = streamOf({});
    streamUtils::multibyteToUnicode(html.get(), plain.get(), 1252);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message().size()));
}
BENCHMARK(BM_MultibyteToUnicode)->Unit(benchmark::kMillisecond);

}  // namespace
