// HTML to RTF of bodies of 64 KB and 1 MB made of one quote-heavy construct, beside an
// ordinary message of the same size.

#include <benchmark/benchmark.h>

#include <string>

#include "bodies/RichTextConvertor.h"
#include "bodies/testing/BodyBenchInputs.h"

namespace {

using bodiesBench::Body;

// state.range(0): the size of the body.
void BM_HtmlToRtfOf(benchmark::State& state, Body body) {
  // The body is built ahead of the loop, so the time measured is the conversion's alone.
  const std::string html = bodiesBench::body(body, static_cast<std::size_t>(state.range(0)));
  // Continuation bytes have a meaning only in UTF-8, so that body is converted under 65001 and the
  // others under 1252.
  const UINT codePage = body == Body::continuationBytes ? 65001 : 1252;
  for (auto _ : state) {
    // A new string for each pass makes every pass pay for growing its output.
    std::string rtf;
    RichTextConvertor::htmlToRtf(html, rtf, codePage);
    benchmark::DoNotOptimize(rtf.data());
  }
  // The rate counts bytes of HTML read, not of RTF written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
// The sizes are 65536 and 1048576 bytes, 16 times apart: time that grows about 16-fold is linear,
// about 256-fold quadratic.
BENCHMARK_CAPTURE(BM_HtmlToRtfOf, ordinary, Body::ordinary)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToRtfOf, apostrophes, Body::apostrophes)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToRtfOf, quotedText, Body::quotedText)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToRtfOf, farOpeningQuote, Body::farOpeningQuote)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToRtfOf, unpairedQuote, Body::unpairedQuote)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlToRtfOf, continuationBytes, Body::continuationBytes)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
