#!/usr/bin/env bash
# Configures and builds into build/: everything (program in build/bin, test programs in build/tests) and
# the benchmarks (build/bench), which no test runs, so that they keep building with the code they measure.
# With --program, only the program (build/bin/zul) and what it is made of.
# CMake's configure output is shown when the configure step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/compiler-cache.sh
targets=()
case "${1:-}" in
  --program) targets=(--target zul) ;;
  "") ;;
  *) echo "usage: $0 [--program]" >&2; exit 2 ;;
esac
mkdir -p build
if ! cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >build/configure.log 2>&1; then
  cat build/configure.log >&2
  echo "configuring the build failed (the output above is in build/configure.log)" >&2
  exit 1
fi
cmake --build build -j "${ZUL_JOBS:-$(nproc)}" "${targets[@]}"
if [ "${#targets[@]}" -eq 0 ]; then
  cmake --build build -j "${ZUL_JOBS:-$(nproc)}" --target bench_lock_unlock_bench bench_relock_pass_bench
fi
