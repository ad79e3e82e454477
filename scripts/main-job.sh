#!/usr/bin/env bash
# The system's main job with the four programs and the store provider stand-in:
#
#   scripts/main-job.sh PROGRAMS_FOLDER JOB_FOLDER
#
# 1. registers VeskRtfWrapper and VeskBackend for the current user;
# 2. makes the search daemon's folder (configuration on a free port of 127.0.0.1, and its
#    secret), registers VESKIndexingService with vesk-service (start type automatic, so
#    that the backend's recovery may start it), starts it and waits until it runs;
# 3. makes the MAPI profile with ProfileMaker (/offline);
# 4. starts VeskBackend and runs the job session with vesk-client on that profile: the
#    profile's cache and a store, two mail folders (one with a subfolder), a plain text,
#    an HTML and an RTF-only message, the indexing report, a recursive search folder
#    and its results, a short report and the contents table by delivery time; with
#    VESK_JOB_HOLD_FILE set the session then holds everything open until that file
#    appears;
# 5. once the backend has quit when idle, shrinks the profile's databases with
#    "CacheBackup s", then runs the verify session on the existing cache: the messages
#    and the search folder read back, a message moved, a folder deleted and a folder's
#    contents shown by category;
# 6. stops the service and prints where the profile, the databases, the logs and the
#    index are.
#
# The run folders come from the environment: VESK_REGISTRY, XDG_DATA_HOME,
# XDG_CONFIG_HOME, XDG_CACHE_HOME, TMPDIR, FIREBIRD_LOCK and VESK_SEARCHD_HOME; each one
# that is not set is made below JOB_FOLDER. JOB_FOLDER also receives the session scripts
# and what each program printed. Settings:
#   VESK_JOB_PROFILE     the MAPI profile's name (default "Vesk")
#   VESK_JOB_PASSWORD    the account's password (default: a random one); never printed
#   VESK_JOB_HOLD_FILE   hold the job session open until this file exists
#   VESK_JOB_HOLD_SECONDS  at most this long (default 600)
# Exit code 0 when every step succeeded; otherwise the failing step's message and 1.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: main-job.sh PROGRAMS_FOLDER JOB_FOLDER" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
mkdir -p "$2"
chmod 0700 "$2"
job=$(cd "$2" && pwd)
# The job's own files are the user's alone; the programs run with the caller's umask and
# make their own files private themselves.
private() { (umask 077 && : >"$1"); }

: "${VESK_REGISTRY:=$job/registry}" "${XDG_DATA_HOME:=$job/data}" "${XDG_CONFIG_HOME:=$job/config}"
: "${XDG_CACHE_HOME:=$job/cache}" "${TMPDIR:=$job/tmp}" "${FIREBIRD_LOCK:=$job/lock}"
: "${VESK_SEARCHD_HOME:=$job/manticore}"
export VESK_REGISTRY XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME TMPDIR FIREBIRD_LOCK VESK_SEARCHD_HOME
mkdir -p "$VESK_REGISTRY" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$TMPDIR" "$FIREBIRD_LOCK"
chmod 0700 "$TMPDIR" "$FIREBIRD_LOCK"

profile=${VESK_JOB_PROFILE:-Vesk}
password=${VESK_JOB_PASSWORD:-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')}
service=VESKIndexingService
backend=
fail() {
  echo "main-job: $*" >&2
  exit 1
}
cleanup() {
  if [ -n "$backend" ]; then kill "$backend" 2>/dev/null || true; fi
  "$bin/vesk-service" stop "$service" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The backend's log: warnings and debug lines of every facility.
product='HKCU\Software\Talvo\Mailbox Bridge'
"$bin/vesk-reg" set "$product" LogWarning dword 0xffffffff
"$bin/vesk-reg" set "$product" LogDebug dword 0xffffffff

echo "== Registering VeskRtfWrapper and VeskBackend for the current user"
"$bin/VeskRtfWrapper" -RegServerPerUser
"$bin/VeskBackend" -RegServerPerUser

echo "== The search daemon's folder and $service"
# A port of 127.0.0.1 that nobody listens on, below the range the system hands out for
# outgoing connections and for listeners that ask for any port: a port of that range may
# be taken by such a socket between the probe and the daemon's bind.
ephemeral=32768
read -r ephemeral _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
lowest=20000
[ "$ephemeral" -gt $((lowest + 1000)) ] || lowest=1024
port=
for _ in $(seq 50); do
  candidate=$((lowest + RANDOM % (ephemeral - lowest)))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || fail "no free port for the search daemon"
"$bin/vesk-searchd" --write-config "$VESK_SEARCHD_HOME" "$port"
"$bin/vesk-service" delete "$service" >/dev/null 2>&1 || true
"$bin/vesk-service" create "$service" "$bin/vesk-searchd" --start auto --display "Vesk indexing service" \
  -- "$VESK_SEARCHD_HOME"
"$bin/vesk-service" start "$service"
# The start returns while the service is pending; it runs (state 4) once the daemon
# listens.
state=
for _ in $(seq 1500); do
  state=$("$bin/vesk-service" query "$service")
  case $state in *"state 4"*) break ;; esac
  sleep 0.2
done
echo "$state"
case $state in *"state 4"*) ;; *) fail "$service did not start" ;; esac

echo "== ProfileMaker"
"$bin/ProfileMaker" "/profile=$profile" /host=mail.example.com /user=user "/password=$password" /offline /rewrite
data="$XDG_DATA_HOME/Talvo/Mailbox Bridge/$profile"

# The job session. The store and folders come from the synchronizator's (hard)
# connection, which is how stores come to exist; the messages are made on a client
# connection, as the store provider makes them.
hasStore() { compgen -G "$data/{*}.fdb" >/dev/null; }
# The messages: two match the search folder's conditions (a subject with "tender" and a
# plain body with "tramways"), one only the subject's and one only the body's.
html='<html><head><meta http-equiv="Content-Type" content="text/html; charset=utf-8"></head><body><p>Grüße aus Zürich: the tramways tender is open.</p></body></html>'
htmlText='Grüße aus Zürich: the tramways tender is open.'
rtf='{\rtf1\ansi\deff0{\fonttbl{\f0 Arial;}}\f0 Minutes of the review meeting.\par}'
rtfText='Minutes of the review meeting.'
session="$job/session.txt"
private "$session"
private "$job/session.out"
# A message in the current folder: subject, delivery time, then the commands that give its body.
message() {
  local subject=$1 time=$2
  shift 2
  echo "createmessage"
  echo "setprop subject $subject"
  echo "setprop class IPM.Note"
  echo "setprop deliverytime $time"
  printf '%s\n' "$@"
  echo "addrecipient to user@example.com Mailbox User"
  echo "savemessage"
}
{
  echo "activate"
  echo "pid"
  echo "backendpid"
  if hasStore; then
    echo "connect hard"
    echo "openstore"
  else
    echo "create hard"
    echo "createstore owner@example.com"
  fi
  echo "openroot"
  echo "createfolder Inbox"
  echo "openroot"
  echo "createfolder Projects"
  echo "createfolder Tramways"
  echo "openroot"
  echo "createfolder Scratch"
  echo "disconnect"
  echo "connect"
  echo "openstore"
  echo "openroot"
  echo "createfolder Inbox"
  message "Tender note" 2026-12-01T08:00:00Z "setprop body A plain text body about the tramways."
  echo "readbody plain"
  message "Weekly plan" 2026-12-04T07:15:00Z "setprop body Nothing but the tramways timetable."
  echo "openroot"
  echo "createfolder Projects"
  echo "createfolder Tramways"
  message "Tender for the tramways" 2026-12-02T09:30:00Z "sethtml $html"
  echo "readbody plain"
  echo "readbody html"
  echo "readbody rtf"
  echo "openroot"
  echo "createfolder Projects"
  message "Tender review minutes" 2026-12-03T10:45:00Z "setrtf $rtf"
  echo "readbody plain"
  echo "readbody rtf"
  echo "waitindexed 300000"
  echo "openroot"
  echo "searchfolder Tenders recursive . subject tender body tramways"
  echo "waitsearch 300000 2"
  echo "table contents subject,deliverytime sort deliverytime asc"
  echo "openroot"
  echo "table hierarchy name"
  if [ -n "${VESK_JOB_HOLD_FILE:-}" ]; then echo "holduntil $VESK_JOB_HOLD_FILE ${VESK_JOB_HOLD_SECONDS:-600}"; fi
  echo "disconnect"
  echo "release"
} >"$session"

# The backend was just started: on a busy machine it may take a while to listen.
connectWait=300
runBackend() {
  "$bin/VeskBackend" &
  backend=$!
  # Started first means serving first: a client that came before the backend's socket
  # would start a backend of its own, and this one would then find it serving.
  local socket="${TMPDIR:-/tmp}/vesk-$(id -u)/vesk-backend"
  for _ in $(seq $((connectWait * 10))); do
    [ -S "$socket" ] && return 0
    kill -0 "$backend" 2>/dev/null || return 0
    sleep 0.1
  done
}
waitBackend() {
  local started status=0
  started=$(date +%s)
  wait "$backend" || status=$?
  backend=
  echo "VeskBackend ended with $status after $(($(date +%s) - started)) s"
  [ "$status" -eq 0 ] || fail "VeskBackend ended with $status"
}

echo "== VeskBackend and the job session ($session)"
runBackend
"$bin/vesk-client" --profile "$profile" --wait "$connectWait" "$session" | tee "$job/session.out" || fail "the job session failed"
echo "== Waiting for VeskBackend to quit when idle"
waitBackend

echo "== Report of the job session"
out="$job/session.out"
messageIds=$(grep -oE '^message \{[0-9A-F-]{36}\} saved' "$out" | cut -d' ' -f2 | sort -u)
searchFolder=$(grep -oE '^searchfolder \{[0-9A-F-]{36}\} Tenders' "$out" | head -n 1 | cut -d' ' -f2)
echo "store: $(grep -oE '^store \{[0-9A-F-]{36}\}' "$out" | head -n 1 | cut -d' ' -f2)"
echo "folders: $(grep -oE '^folder \{[0-9A-F-]{36}\} .*' "$out" | cut -d' ' -f3- | sort -u | paste -sd, -)"
echo "messages saved: $(echo "$messageIds" | wc -w)"
grep -E '^indexing ' "$out" || true
echo "search folder Tenders $searchFolder (subject \"tender\" and body \"tramways\", recursive from the root):"
grep -E '^search [0-9]+ rows' "$out" | tail -n 1
echo "its contents table by delivery time:"
awk '/^> table contents/{on=1; next} on && /^= /{exit} on' "$out"
[ -n "$searchFolder" ] || fail "the job session made no search folder"

echo "== CacheBackup s $profile"
"$bin/CacheBackup" s "$profile"

# The verify session: the existing cache read back, then a move, a delete and a
# categorised view.
folderId() { grep -oE "^folder \{[0-9A-F-]{36}\} $1\$" "$out" | head -n 1 | cut -d' ' -f2; }
subjectId() {
  awk -v subject="> setprop subject $1" '$0 == subject {on=1} on && /^message \{.*\} saved$/ {print $2; exit}' "$out"
}
verify="$job/verify.txt"
private "$verify"
private "$job/verify.out"
{
  echo "activate"
  echo "pid"
  echo "connect"
  echo "openstore"
  for id in $messageIds; do
    echo "openmessage $id"
    echo "readmessage"
  done
  echo "openfolder $searchFolder"
  echo "table contents subject,deliverytime sort deliverytime asc"
  # The weekly plan moves from Inbox to Projects, the scratch folder goes, and Projects
  # is shown by class, one category row over its messages.
  echo "openfolder $(folderId Inbox)"
  echo "movemessages $(subjectId "Weekly plan") $(folderId Projects)"
  echo "openroot"
  echo "deletefolder $(folderId Scratch)"
  echo "table hierarchy name sort name asc"
  echo "openfolder $(folderId Projects)"
  echo "table contents subject,class sort class asc subject asc categories 1"
  echo "disconnect"
  echo "release"
} >"$verify"
echo "== VeskBackend and the verify session ($verify)"
runBackend
"$bin/vesk-client" --profile "$profile" --wait "$connectWait" "$verify" >"$job/verify.out" || {
  cat "$job/verify.out"
  fail "the verify session failed"
}
for expected in "prop subject = Tender note" "prop body = A plain text body about the tramways." \
  "prop subject = Weekly plan" "prop body = Nothing but the tramways timetable." \
  "prop subject = Tender for the tramways" "prop body = $htmlText" \
  "prop subject = Tender review minutes" "prop body = $rtfText" \
  "row 1 | subject = Tender note" "row 2 | subject = Tender for the tramways"; do
  grep -qF "$expected" "$job/verify.out" || fail "the verify session did not read back: $expected"
done
grep -q '^rows 2$' "$job/verify.out" || fail "the search folder does not hold its two messages"
for expected in "1 messages moved to" "} deleted" "row 1 | name = Inbox" "row 2 | name = Projects" \
  "| subject = Weekly plan | class = IPM.Note"; do
  grep -qF "$expected" "$job/verify.out" || fail "the verify session did not show: $expected"
done
! grep -qF "name = Scratch" "$job/verify.out" || fail "the scratch folder was not deleted"
echo "Projects by class, after the weekly plan moved there:"
awk '/^> table contents subject,class/{on=1; next} on && /^= /{exit} on' "$job/verify.out"
echo "the verify session read back $(echo "$messageIds" | wc -w) messages with their bodies and the search folder's 2 rows"
waitBackend

echo "== Stopping $service"
"$bin/vesk-service" stop "$service"
trap - EXIT

echo "== Where the job's files are"
echo "MAPI profile: $profile (registry $VESK_REGISTRY, HKCU hive)"
echo "databases: $data"
ls -l "$data"
find "$XDG_DATA_HOME" -name '*.log' ! -name 'rtfwrapper.log' -print | sort | while read -r log; do
  echo "backend log: $log"
done
find "$XDG_DATA_HOME" -name 'rtfwrapper.log*' -print | sort | while read -r log; do echo "RTF server log: $log"; done
echo "index: $VESK_SEARCHD_HOME/store"
echo "session output: $job/session.out, verify output: $job/verify.out"
