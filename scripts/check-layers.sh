#!/usr/bin/env bash
# Checks the layering of dbserver/ from the include lines: a folder's code includes only
# its own folder and the folders below it. The folders, bottom-up:
#
#   db  namedprops  props  query  tables  search  objects  server  storeprovider
#
# The programs (*/programs/*.cpp) stand above them all and may include any folder.
#
# udf/ (the engine's external functions) stands apart: it includes no other folder of
# dbserver/ and none includes it.
#
# Tests, benchmarks and fuzz targets (*_test.cpp, *_bench.cpp, *_fuzz.cpp) and the
# helpers of testing/ folders are linked into the test binaries, which hold every folder:
# they may include any folder and any testing/ helper. Code never includes a testing/
# header.
#
# Prints every include that breaks the order, with its file and line; exits non-zero
# when it prints any.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

layers="db namedprops props query tables search objects server storeprovider"

find dbserver -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z |
  xargs -0 grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"dbserver/' /dev/null |
  awk -v layers="$layers" '
    BEGIN {
      n = split(layers, order, " ")
      for (i = 1; i <= n; ++i) rank[order[i]] = i
    }
    {
      # file:line:#include "dbserver/<folder>/..."
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      number = rest; sub(/:.*/, "", number)
      header = rest; sub(/^[^"]*"/, "", header); sub(/".*/, "", header)
      split(file, from, "/"); split(header, to, "/")
      source = from[2]; target = to[2]
      testSide = file ~ /_(test|bench|fuzz)\.cpp$/ || file ~ /\/testing\//
      problem = ""
      if (!(source in rank) && source != "udf") problem = source "/ has no place in the layer order"
      else if (!(target in rank) && target != "udf") problem = target "/ has no place in the layer order"
      else if (source != target && (source == "udf" || target == "udf")) problem = "udf/ stands apart"
      else if (testSide) next
      else if (header ~ /\/testing\//) problem = "code includes a test helper"
      else if (rank[target] > rank[source] && file !~ /\/programs\//) problem = source "/ includes " target "/, a folder above it"
      if (problem == "") next
      print file ":" number ": " problem " (" header ")"
      ++bad
    }
    END { exit bad > 0 }'
