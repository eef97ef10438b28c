#!/usr/bin/env bash
# Configures and builds everything into build/ (program in build/bin, test programs in build/tests), and the
# benchmarks (build/bench), which no test runs, so that they keep building with the code they measure.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/compiler-cache.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${ZUL_JOBS:-$(nproc)}"
cmake --build build -j "${ZUL_JOBS:-$(nproc)}" --target bench_lock_unlock_bench bench_relock_pass_bench
