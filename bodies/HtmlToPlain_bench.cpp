// HTML to plain text of a 1 MB message beside the plain code-page decoding of the same
// bytes, the floor any conversion of them stands on; and of bodies of 64 KB and 1 MB made
// of one construct that has no closer, beside an ordinary message of the same size.

#include <benchmark/benchmark.h>

#include <string>

#include "bodies/HtmlToPlain.h"
#include "bodies/testing/BodyBenchInputs.h"
#include "comsupport/DataStream.h"
#include "comsupport/StreamUtils.h"

namespace {

using bodiesBench::Body;

ComPtr<IStream> streamOf(const std::string& bytes) {
  ComPtr<IStream> stream;
  DataStream::create(StreamStorageKind::Memory, false, false, false, stream.put(), bytes.data(),
                     static_cast<ULONG>(bytes.size()));
  return stream;
}

const std::string& message() {
  static const std::string html = bodiesBench::message(1000000);
  return html;
}

void convert(benchmark::State& state, const std::string& html, UINT codePage) {
  const ComPtr<IStream> stream = streamOf(html);
  for (auto _ : state) {
    streamUtils::rewind(stream.get());
    const ComPtr<IStream> plain = streamOf({});
    benchmark::DoNotOptimize(htmlToPlain::convert(stream.get(), plain.get(), codePage, L"", nullptr, false));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

void BM_HtmlToPlain(benchmark::State& state) { convert(state, message(), 1252); }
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

// state.range(0): the size of the body.
void BM_HtmlToPlainOf(benchmark::State& state, Body body) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  convert(state, bodiesBench::body(body, size), body == Body::unshiftedJis ? 50220 : 1252);
}
BENCHMARK_CAPTURE(BM_HtmlToPlainOf, ordinary, Body::ordinary)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToPlainOf, unclosedComment, Body::unclosedComment)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToPlainOf, unclosedDeclaration, Body::unclosedDeclaration)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToPlainOf, unclosedTag, Body::unclosedTag)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToPlainOf, unpairedQuote, Body::unpairedQuote)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToPlainOf, quotedCloser, Body::quotedCloser)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToPlainOf, unclosedMeta, Body::unclosedMeta)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToPlainOf, unclosedMetaRun, Body::unclosedMetaRun)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToPlainOf, unshiftedJis, Body::unshiftedJis)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

// Text bytes that look like markup, beside the ordinary message of the same size: the
// goal is at most three times its time.
BENCHMARK_CAPTURE(BM_HtmlToPlainOf, loneAmpersands, Body::loneAmpersands)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToPlainOf, lessThanLetters, Body::lessThanLetters)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToPlainOf, loneLessThans, Body::loneLessThans)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
