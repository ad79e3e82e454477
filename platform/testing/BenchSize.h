#pragma once
// The sizes of the benchmarks that seed large stores. A real run measures the full
// sizes; the smoke run of every benchmark binary (scripts/bench-smoke.sh sets
// VESK_BENCH_SMOKE=1) only shows that each benchmark still works, so it seeds small
// stores and finishes in seconds.

#include <cstdlib>
#include <string_view>

namespace vesk::testing {

// Whether VESK_BENCH_SMOKE is set to anything but empty or "0".
inline bool benchSmoke() {
  static const bool smoke = [] {
    const char* value = std::getenv("VESK_BENCH_SMOKE");
    return value != nullptr && !std::string_view(value).empty() && std::string_view(value) != "0";
  }();
  return smoke;
}

// full in a real run, smoke in a smoke run.
inline int benchSize(int full, int smoke) { return benchSmoke() ? smoke : full; }

}  // namespace vesk::testing
