// Writing a value through a DataStream and reading it back, in memory and in a
// temporary file, against the same bytes moved with memcpy and with plain file I/O.
// Each iteration makes a new stream (or file), writes the value in pieces of 64 KiB,
// and reads it back in pieces of the same size; memcpy copies into one block made
// before the measurement, so it shows the bare cost of moving the bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "comsupport/DataStream.h"
#include "platform/TempFiles.h"

namespace {

constexpr ULONG kPiece = 64 * 1024;

const std::string& valueOf(std::size_t size) {
  static std::string value;
  if (value.size() != size) {
    value.assign(size, '\0');
    for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>(i * 131 % 251);
  }
  return value;
}

void throughDataStream(benchmark::State& state, StreamStorageKind kind) {
  const std::string& value = valueOf(static_cast<std::size_t>(state.range(0)));
  const auto back = std::make_unique<char[]>(kPiece);
  for (auto _ : state) {
    IStream* stream = nullptr;
    if (DataStream::create(kind, false, false, false, &stream) != S_OK) {
      state.SkipWithError("no stream");
      break;
    }
    for (std::size_t at = 0; at < value.size(); at += kPiece) {
      const auto count = static_cast<ULONG>(std::min<std::size_t>(kPiece, value.size() - at));
      stream->Write(value.data() + at, count, nullptr);
    }
    stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
    ULONG read = 0;
    do {
      stream->Read(back.get(), kPiece, &read);
      benchmark::DoNotOptimize(back.get());
    } while (read != 0);
    stream->Release();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

void BM_DataStreamInMemory(benchmark::State& state) { throughDataStream(state, StreamStorageKind::Memory); }
void BM_DataStreamInTempFile(benchmark::State& state) { throughDataStream(state, StreamStorageKind::TemporaryFile); }
void BM_DataStreamAdaptive(benchmark::State& state) { throughDataStream(state, StreamStorageKind::Adaptive); }

void BM_Memcpy(benchmark::State& state) {
  const std::string& value = valueOf(static_cast<std::size_t>(state.range(0)));
  const auto back = std::make_unique<char[]>(kPiece);
  const auto block = std::make_unique<char[]>(value.size());
  for (auto _ : state) {
    for (std::size_t at = 0; at < value.size(); at += kPiece) {
      std::memcpy(block.get() + at, value.data() + at, std::min<std::size_t>(kPiece, value.size() - at));
    }
    for (std::size_t at = 0; at < value.size(); at += kPiece) {
      std::memcpy(back.get(), block.get() + at, std::min<std::size_t>(kPiece, value.size() - at));
      benchmark::DoNotOptimize(back.get());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

void BM_PlainFile(benchmark::State& state) {
  const std::string& value = valueOf(static_cast<std::size_t>(state.range(0)));
  const auto back = std::make_unique<char[]>(kPiece);
  for (auto _ : state) {
    tempfiles::TempFile file;
    if (!file.create()) {
      state.SkipWithError("no file");
      break;
    }
    for (std::size_t at = 0; at < value.size(); at += kPiece) {
      const auto count = static_cast<ULONG>(std::min<std::size_t>(kPiece, value.size() - at));
      file.write(at, value.data() + at, count, nullptr);
    }
    ULONG read = 0;
    for (ULONGLONG at = 0; file.read(at, back.get(), kPiece, &read) && read != 0; at += read) {
      benchmark::DoNotOptimize(back.get());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

constexpr std::int64_t kOneMegabyte = 1 << 20;
constexpr std::int64_t kTenMegabytes = 10 << 20;

BENCHMARK(BM_Memcpy)->Arg(kOneMegabyte)->Arg(kTenMegabytes);
BENCHMARK(BM_DataStreamInMemory)->Arg(kOneMegabyte)->Arg(kTenMegabytes);
BENCHMARK(BM_PlainFile)->Arg(kOneMegabyte)->Arg(kTenMegabytes);
BENCHMARK(BM_DataStreamInTempFile)->Arg(kOneMegabyte)->Arg(kTenMegabytes);
BENCHMARK(BM_DataStreamAdaptive)->Arg(kOneMegabyte)->Arg(kTenMegabytes);

}  // namespace
