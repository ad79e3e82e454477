#!/usr/bin/env bash
# Runs one check script of the store procedures with the engine's interactive
# tool, embedded: a fresh store database from the schema scripts, the
# assertions and the fixture, then the check itself in the given SQL role.
# The check fails at the first failing statement.
#
#   run-store-check.sh <CacheUdf module> <schema folder> <check script> <role>
set -euo pipefail
module=$1 schema=$2 check=$3 role=$4
here=$(cd "$(dirname "$0")" && pwd)
isql=$(command -v isql-fb || command -v isql)
gfix=$(command -v gfix || true)
fbroot=/usr/lib/x86_64-linux-gnu/firebird/3.0

work=$(mktemp -d "${TMPDIR:-/tmp}/store-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/udf" "$work/lock" "$work/tmp"
ln -s "$fbroot/intl" "$work/root/intl"
ln -s "$fbroot/lib" "$work/root/lib"
ln -s "$fbroot/plugins" "$work/root/plugins"
ln -s "$fbroot/firebird.msg" "$work/root/firebird.msg"
ln -s /etc/firebird/3.0/plugins.conf "$work/root/plugins.conf"
cp "$module" "$work/root/udf/CacheUdf.so"
cat >"$work/root/firebird.conf" <<CONF
ServerMode = Super
Providers = Engine12
UdfAccess = Restrict $work/root/udf
TempDirectories = $work/tmp
CONF
export FIREBIRD=$work/root FIREBIRD_LOCK=$work/lock

# A module built with the sanitizers needs their runtimes loaded first.
preload=$(ldd "$module" | awk '/lib(asan|ubsan)\.so/ { print $3 }' | paste -sd: -)
if [[ -n $preload ]]; then
  export LD_PRELOAD=$preload
  export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1
fi

# Each step's output goes to the log, which is shown when a step fails.
log=$work/log
step() {
  if ! "$isql" -q -bail -u QXVJ "$@" >>"$log" 2>&1; then
    cat "$log"
    echo "failed: $(basename "$check") as $role"
    exit 1
  fi
}

db=$work/store.fdb
echo "create database '$db' user 'QXVJ' page_size 8192 default character set ascii;" >"$work/create.sql"
step -i "$work/create.sql"
[[ -n $gfix ]] && "$gfix" -write async -user QXVJ "$db"
step "$db" -i "$schema/store.sql"
for script in $(ls "$schema"/store-procedures-*.sql | sort -V); do
  step "$db" -i "$script"
done
for prelude in "$here"/prelude*.sql; do
  step "$db" -i "$prelude"
done
step -r "$role" "$db" -i "$here/fixture.sql"
step -r "$role" "$db" -i "$check"
echo "passed: $(basename "$check") as $role"
