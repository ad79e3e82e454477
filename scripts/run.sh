#!/usr/bin/env bash
# Installs what is missing, builds every program in release mode and runs the main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

build=${VESK_BUILD_DIR:-$top/build/release}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$top" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF \
  -DVESK_BUILD_BENCHMARKS=OFF
cmake --build "$build" --parallel "${VESK_JOBS:-$(nproc)}"

# The programs that exist so far; the backend is run once it can serve a client.
found=0
for program in VeskBackend VeskRtfWrapper CacheBackup ProfileMaker; do
  if [ -x "$build/bin/$program" ]; then
    echo "built: $build/bin/$program"
    found=1
  fi
done
if [ -x "$build/bin/VeskBackend" ]; then
  exec "$build/bin/VeskBackend" "$@"
fi
[ $found -eq 1 ] || echo "The libraries are built; no program exists yet (see README)."
