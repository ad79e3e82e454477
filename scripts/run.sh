#!/usr/bin/env bash
# Installs what is missing, builds every program in release mode and runs the main job:
# registers VeskBackend for the current user, starts it, runs a vesk-client session on
# it (the stand-in of the mail client's store provider), lets the backend quit when idle
# and prints what it made.
#
# Everything goes below one run folder (VESK_RUN_DIR, default build/release/run): the
# registry, the data home with the profile's databases and log, the private temporary
# folder with the backend's socket, and the engine's lock folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

build=${VESK_BUILD_DIR:-$top/build/release}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$top" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF \
  -DVESK_BUILD_BENCHMARKS=OFF
cmake --build "$build" --parallel "${VESK_JOBS:-$(nproc)}"
bin="$build/bin"

run=${VESK_RUN_DIR:-$build/run}
rm -rf "$run"
mkdir -p "$run/registry" "$run/data" "$run/config" "$run/cache" "$run/tmp" "$run/lock"
chmod 0700 "$run/tmp" "$run/lock"
export VESK_REGISTRY="$run/registry" XDG_DATA_HOME="$run/data" XDG_CONFIG_HOME="$run/config" \
  XDG_CACHE_HOME="$run/cache" TMPDIR="$run/tmp" FIREBIRD_LOCK="$run/lock"

# The backend's log: warnings and debug lines of every facility.
product='HKCU\Software\Talvo\Mailbox Bridge'
"$bin/vesk-reg" set "$product" LogWarning dword 0xffffffff
"$bin/vesk-reg" set "$product" LogDebug dword 0xffffffff

echo "== Registering VeskBackend for the current user"
"$bin/VeskBackend" -RegServerPerUser
"$bin/vesk-reg" dump 'HKCU\Software\Classes\CLSID\{0F1BE71C-DFE7-41B1-8D52-C76A054D1EAE}'

echo "== Starting VeskBackend"
"$bin/VeskBackend" &
backend=$!
trap 'kill "$backend" 2>/dev/null || true' EXIT

# The session carries the configuration and makes the profile's cache through the
# application server's create; the store and its folders are made on the synchronizator's
# (hard) connection, which is how stores come to exist. The messages are then made on a
# client connection, as the store provider makes them, and read back.
session="$run/session.txt"
cat >"$session" <<'SCRIPT'
activate
pid
backendpid
set profile Home
set mailprofile Outlook
set host mail.example.com
set user user
set password secret
set type 0
set service 1
create hard
createstore owner@example.com
openroot
createfolder Inbox
createfolder Projects
stores
disconnect
connect
openstore
openroot
createfolder Inbox
createmessage
setprop subject Welcome to the cache
setprop class IPM.Note
setprop body This message was saved through the store provider stand-in.
addrecipient to user@example.com Mailbox User
savemessage
createmessage
setprop subject Quarterly figures
setprop class IPM.Note
setprop importance 2
setprop body The figures are attached.
addrecipient to alice@example.com Alice Liddell
addrecipient cc bob@example.com
addattachment figures.csv quarter,total 1,100 2,120
savemessage
readmessage
onerror continue
table
disconnect
release
SCRIPT
echo "== vesk-client session ($session)"
"$bin/vesk-client" "$session"

echo "== Waiting for VeskBackend to quit when idle"
started=$(date +%s)
status=0
wait "$backend" || status=$?
trap - EXIT
echo "VeskBackend ended with $status after $(($(date +%s) - started)) s"

echo "== What the run made"
profile=$(find "$run/data" -type d -name 00000001 | head -n 1)
echo "profile folder: $profile"
ls -l "$profile"
find "$run/data" -name '*.log' -print0 | while IFS= read -r -d '' log; do
  echo "log file: $log"
  grep -E 'START|Cleanup service thread|Body eviction service thread|notification engine event loop|[Ss]tore|END|CLOSING' \
    "$log" | head -n 40 || true
done
