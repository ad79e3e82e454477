#!/usr/bin/env bash
# Runs every benchmark binary of a build once, briefly, so that a benchmark that no
# longer works is seen at once (its figures mean nothing here):
#
#   scripts/bench-smoke.sh BIN_FOLDER
#
# The binaries run side by side, each in a scratch folder of its own with the registry,
# the data, the configuration, the temporary files, the engine's lock folder and the
# search daemon's folder pointed into it, and each for at most VESK_BENCH_SMOKE_SECONDS
# (default 1800) seconds. Exit code 0 only when every binary ended with 0.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: bench-smoke.sh BIN_FOLDER" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
limit=${VESK_BENCH_SMOKE_SECONDS:-1800}
# The benchmarks that seed large stores seed small ones (platform/testing/BenchSize.h).
export VESK_BENCH_SMOKE=1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-smoke.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

mapfile -t benches < <(find "$bin" -maxdepth 1 -type f -name '*_bench' -perm -u+x | sort)
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench-smoke: no benchmark binary in $bin" >&2
  exit 1
fi

# One binary in its own folders; its output goes to <folder>.out, its exit code and
# duration to <folder>.status.
smoke() {
  local bench=$1 home=$2 started=$SECONDS status=0
  mkdir -p "$home"/{registry,data,config,cache,tmp,lock,searchd,root}
  chmod 0700 "$home/tmp" "$home/lock"
  (
    cd "$home"
    export VESK_REGISTRY="$home/registry" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
    export XDG_CACHE_HOME="$home/cache" TMPDIR="$home/tmp" FIREBIRD_LOCK="$home/lock"
    export VESK_SEARCHD_HOME="$home/searchd" VESK_TEST_ROOT="$home/root"
    exec timeout --kill-after=30 "$limit" "$bench" --benchmark_min_time=0.01 --benchmark_repetitions=1
  ) >"$home.out" 2>&1 || status=$?
  echo "$status $((SECONDS - started))" >"$home.status"
}

for bench in "${benches[@]}"; do
  smoke "$bench" "$scratch/$(basename "$bench")" &
done
wait

failed=()
for bench in "${benches[@]}"; do
  name=$(basename "$bench")
  read -r status seconds <"$scratch/$name.status"
  echo "$name ended with $status after $seconds s"
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$scratch/$name.out"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "bench-smoke: failed: ${failed[*]}" >&2
  exit 1
fi
echo "bench-smoke: ${#benches[@]} benchmark binaries ran"
