#!/usr/bin/env bash
# Makes the architecture picture from the build itself: CMake's graph of the programs and
# the project's libraries (docs/architecture.dot) and its drawing (docs/architecture.svg).
#
#   scripts/architecture.sh          writes both files
#   scripts/architecture.sh --check  fails when docs/architecture.dot is not what the
#                                    build gives now (run it after changing a target)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$top/docs/graphviz-options.cmake" "$work/CMakeGraphVizOptions.cmake"
cmake -S "$top" -B "$work" -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCHMARKS=OFF --graphviz="$work/graph.dot" >/dev/null
# The graph without CMake's legend, so that only the targets and their links are compared.
awk '/^subgraph clusterLegend/{skip=1} skip&&/^}/{skip=0; next} !skip' "$work/graph.dot" >"$work/architecture.dot"

if [ "${1:-}" = "--check" ]; then
  if ! diff -u "$top/docs/architecture.dot" "$work/architecture.dot"; then
    echo "docs/architecture.dot is out of date: run scripts/architecture.sh" >&2
    exit 1
  fi
  exit 0
fi
command -v dot >/dev/null || { echo "architecture.sh: drawing needs Graphviz's dot (apt-get install graphviz)" >&2; exit 1; }
cp "$work/architecture.dot" "$top/docs/architecture.dot"
dot -Tsvg "$top/docs/architecture.dot" -o "$top/docs/architecture.svg"
echo "wrote docs/architecture.dot and docs/architecture.svg"
