// Compression and decompression of RTF text, side by side with memcpy of the same
// bytes: the items/s of each is its speed in bytes, so the ratios read straight off.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/mapi/CompressedRtf.h"
#include "platform/mapi/testing/RtfSamples.h"

namespace {

// Both texts are static locals, built on the first call. The benchmarks call this before their
// loops, so building them is never timed. A size other than 1 << 20 gets the 16 MB text, so a new
// Arg needs a text of its own here.
const std::vector<std::uint8_t>& sample(std::size_t size) {
  static const std::vector<std::uint8_t> oneMb = vesk::testing::rtfBody(1 << 20);
  static const std::vector<std::uint8_t> sixteenMb = vesk::testing::rtfBody(16 << 20);
  return size == (1u << 20) ? oneMb : sixteenMb;
}

void BM_Memcpy(benchmark::State& state) {
  const auto& text = sample(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> copy(text.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    // The copy is never read, so these two calls keep the compiler from dropping the memcpy.
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Compress(benchmark::State& state) {
  const auto& text = sample(static_cast<std::size_t>(state.range(0)));
  std::size_t compressed = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t> stream = compressedRtf::compress(text);
    compressed = stream.size();
    benchmark::DoNotOptimize(stream.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Compressed size over raw size, so 0.25 means a quarter of the text's length.
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(text.size());
}

void BM_Decompress(benchmark::State& state) {
  const auto& text = sample(static_cast<std::size_t>(state.range(0)));
  // Compressed once, ahead of the loop, so that only decoding is timed.
  const std::vector<std::uint8_t> stream = compressedRtf::compress(text);
  std::vector<std::uint8_t> decoded;
  for (auto _ : state) {
    if (compressedRtf::decompress(stream, decoded) != 0) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(decoded.data());
  }
  // Counts the decoded bytes, not the shorter stream's, which keeps the figure comparable with the
  // memcpy one.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Memcpy)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compress)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decompress)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
