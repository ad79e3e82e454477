#!/usr/bin/env bash
# The command list of docs/store-provider-session.md is the one vesk-client prints:
#   session-commands.sh --write BINDIR   puts the session's commands of `vesk-client --help`
#                                        into the doc, between its two markers
#   session-commands.sh --check BINDIR   fails when the doc's list is not that text
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
doc=$top/docs/store-provider-session.md
begin='<!-- the commands: scripts/session-commands.sh --write makes this block from vesk-client --help -->'
end='<!-- end of the commands -->'
if [[ $# -ne 2 || ( $1 != --check && $1 != --write ) ]]; then
  echo "usage: $0 --check|--write BINDIR" >&2
  exit 2
fi
help=$("$2/vesk-client" --help | sed -n '/^Session commands (the backend runs them):$/,$p' | tail -n +3)
if [[ -z $help ]]; then
  echo "$0: vesk-client --help printed no session commands" >&2
  exit 1
fi
made=$(mktemp)
trap 'rm -f "$made"' EXIT
awk -v begin="$begin" -v end="$end" -v help="$help" '
  $0 == begin { print; print "```"; print help; print "```"; skipping = 1; found++; next }
  $0 == end { skipping = 0 }
  !skipping { print }
  END { if (found != 1) exit 3 }
' "$doc" >"$made" || { echo "$0: $doc lacks the markers of the command list" >&2; exit 1; }
if [[ $1 == --write ]]; then
  cp "$made" "$doc"
elif ! diff -u "$doc" "$made"; then
  echo "$0: the command list of $doc is not vesk-client's; run $0 --write $2" >&2
  exit 1
fi
