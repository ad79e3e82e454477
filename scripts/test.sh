#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; then builds the default configuration
# (what `cmake -S . -B dir` gives: RelWithDebInfo with tests and benchmarks, no
# sanitizers) and runs each benchmark once, briefly (scripts/bench-smoke.sh). Both
# builds treat compiler warnings as errors (VESK_WERROR).
# Exit code 0 only when all pass. Each phase prints how long it took.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VESK_JOBS:-$(nproc)}
phase_started=$SECONDS
phase_done() {
  echo "== $1 took $((SECONDS - phase_started)) s"
  phase_started=$SECONDS
}

"$top/scripts/install-deps.sh"
phase_done "dependencies"

# The architecture picture in docs/ must be what the build's targets give.
"$top/scripts/architecture.sh" --check
phase_done "architecture picture check"

# No folder of dbserver/ includes a folder above it.
"$top/scripts/check-layers.sh"
phase_done "layer check"

build=${VESK_TEST_BUILD_DIR:-$top/build/test}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# Warnings are errors in both builds, so that a new one is seen at once.
cmake -S "$top" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON \
  -DVESK_BUILD_TESTS=ON -DVESK_BUILD_BENCHMARKS=ON -DVESK_WERROR=ON
cmake --build "$build" --parallel "$jobs"
phase_done "sanitizer build"

# The store provider session's command list in docs/ is the one vesk-client prints.
"$top/scripts/session-commands.sh" --check "$build/bin"
phase_done "session command list check"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure --parallel "$jobs"
phase_done "tests"

default_build=${VESK_DEFAULT_BUILD_DIR:-$top/build/default}
cmake -S "$top" -B "$default_build" "${generator[@]}" -DVESK_WERROR=ON
cmake --build "$default_build" --parallel "$jobs"
phase_done "default build"

"$top/scripts/bench-smoke.sh" "$default_build/bin"
phase_done "benchmark smoke"
