#!/bin/bash
# The static analyser over the program's own sources: clang-tidy-19 with the few checks of .clang-tidy, on
# the compile commands of a clang build, every finding an error.
#
#   bash scripts/tidy.sh <clang build folder>     (ZUL_JOBS=N files at a time; default: the processors)
#
# The asan build of scripts/test.sh runs it as its ctest's `tidy` test.  Ends 0 when nothing is found.
set -euo pipefail
build=$(realpath "${1:?usage: tidy.sh <clang build folder>}")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ ! -f "$build/compile_commands.json" ]; then
    echo "tidy: $build has no compile_commands.json" >&2
    exit 1
fi
# The program's sources (src/); their headers come in through the filter of .clang-tidy.
exec run-clang-tidy-19 -quiet -p "$build" -j "${ZUL_JOBS:-$(nproc)}" \
    -config-file "$root/.clang-tidy" "^$root/src/.*\.cpp$"
