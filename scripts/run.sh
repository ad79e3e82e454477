#!/usr/bin/env bash
# Installs what is missing, builds every program in release mode and runs the main job
# (scripts/main-job.sh): the RTF server and the backend registered for the current user,
# the search daemon as VESKIndexingService, a MAPI profile made by ProfileMaker, a job
# session of vesk-client (the stand-in of the mail client's store provider) on it, the
# backend's quit when idle, CacheBackup's shrink of the profile's databases, a verify
# session, and where the profile, the databases, the logs and the index are.
#
# Everything goes below one run folder (VESK_RUN_DIR, default build/release/run): the
# registry, the data home with the profile's databases and logs, the private temporary
# folder with the backend's socket, the engine's lock folder and the daemon's folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

build=${VESK_BUILD_DIR:-$top/build/release}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$top" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF \
  -DVESK_BUILD_BENCHMARKS=OFF
cmake --build "$build" --parallel "${VESK_JOBS:-$(nproc)}"

run=${VESK_RUN_DIR:-$build/run}
rm -rf "$run"
unset VESK_REGISTRY XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME TMPDIR FIREBIRD_LOCK VESK_SEARCHD_HOME
exec "$top/scripts/main-job.sh" "$build/bin" "$run"
