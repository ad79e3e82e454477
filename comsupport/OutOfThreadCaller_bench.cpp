// The cost of one thread hop once the pool is warm, against a call run inline.

#include <benchmark/benchmark.h>

#include "comsupport/OutOfThreadCaller.h"

namespace {

void BM_HopToCallingThread(benchmark::State& state) {
  const auto caller = OutOfThreadCaller::instance(true);
  int calls = 0;
  const auto work = [&calls] {
    ++calls;
    return S_OK;
  };
  caller->call(work, false, false);
  for (auto _ : state) benchmark::DoNotOptimize(caller->call(work, false, false));
  benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_HopToCallingThread);

void BM_InlineCall(benchmark::State& state) {
  const auto caller = OutOfThreadCaller::instance(true);
  int calls = 0;
  const auto work = [&calls] {
    ++calls;
    return S_OK;
  };
  for (auto _ : state) benchmark::DoNotOptimize(caller->call(work, true, false));
  benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_InlineCall);

}  // namespace
