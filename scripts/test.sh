#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the g++ build in build/ with every suite, then
# the clang sanitizer builds, each in its own folder and each with its ctest:
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer over every suite that can run under them,
#                and the libFuzzer targets of fuzz/: every committed input once, then each target for a while
#   build-tsan/  ThreadSanitizer over the tests of the threaded pieces (ZUL_TSAN_TEST_DIRS in
#                tests/CMakeLists.txt)
# The sanitizer builds build the test programs and what they start, nothing else; each is built beside the suite
# before it (the g++ suite, then the asan one) at the lowest priority.  Every suite runs even
# when an earlier one failed; the script fails when any build or suite failed, and ends with each ctest's
# summary, the end of the output of each test that failed, and how long each step took.  A display or browser
# test that fails is run once more on its own; the summary names it either way.  ZUL_JOBS sets the build and
# test parallelism (default: the processors).  A compiler cache is used when the machine has one
# (scripts/compiler-cache.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1
. scripts/compiler-cache.sh

timings=()
# timed <label> <command...>: runs the command and notes how long it took.
timed() {
    local label="$1" start=$SECONDS rc
    shift
    "$@"
    rc=$?
    timings+=("$label: $((SECONDS - start)) s")
    return "$rc"
}

timed "build g++" bash scripts/build.sh || exit 1

JOBS="${ZUL_JOBS:-$(nproc)}"
# Suites that need a display, a browser or the front end's tool chain do not run under the sanitizers.
SANITIZER_EXCLUDE='desktop|browser|frontend'
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
export ASAN_OPTIONS="detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The ThreadSanitizer build carries its options and suppressions (scripts/sanitizers/tsan.supp) itself.

failed=()
summaries=()
reports=()
# Tests that start a display server or a browser wait on other programs' timing; one of theirs that fails is
# run once more on its own, and both runs are reported.
AGAIN_LABELS='desktop|browser'

# failed_tests <build folder>: the names of the tests the last ctest in that folder saw fail, one a line.
failed_tests() { sed -n 's/^[0-9]*://p' "$1/Testing/Temporary/LastTestsFailed.log" 2>/dev/null; }

# failure_report <label> <build folder>: each failed test's name and the end of its output, for the summary.
failure_report() {
    local label="$1" dir="$2" name
    while IFS= read -r name; do
        reports+=("---- $label: $name")
        reports+=("$(awk -v t="$name" '
            /^[0-9]+\/[0-9]+ Test: / && substr($0, index($0, " Test: ") + 7) == t { on = 1; n = 0; next }
            on && /^<end of output>$/ { on = 0; for (i = (n > 25 ? n - 25 : 0); i < n; i++) print "    " l[i]; exit }
            on { l[n++] = $0 }' "$dir/Testing/Temporary/LastTest.log")")
    done < <(failed_tests "$dir" | head -5)
}

# run_ctest <label> <build folder> <ctest arguments...>
run_ctest() {
    local label="$1" dir="$2"
    shift 2
    echo "==== ctest: $label ($dir)"
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 900 "$@" 2>&1 | tee "$dir/ctest-summary.log"
    local rc="${PIPESTATUS[0]}"
    summaries+=("$label: $(grep -E 'tests passed|No tests were found' "$dir/ctest-summary.log" | tail -1)")
    [ "$rc" -eq 0 ] && return
    failure_report "$label" "$dir"
    local first others
    first="$(failed_tests "$dir")"
    # The failed tests that carry none of those labels; only when there are none is a second run made.
    others="$(grep -Fxv -f <(ctest --test-dir "$dir" -N -L "$AGAIN_LABELS" | sed -n 's/^ *Test *#[0-9]*: //p') \
        <<<"$first")"
    if [ -n "$first" ] && [ -z "$others" ]; then
        echo "==== ctest: $label, the failed display and browser tests once more"
        if ctest --test-dir "$dir" --output-on-failure --timeout 900 --rerun-failed 2>&1; then
            summaries+=("$label: failed at first, then passed when run again on their own: $(tr '\n' ';' <<<"$first")")
            return
        fi
        failure_report "$label (run again)" "$dir"
    fi
    failed+=("$label")
}

# clang_build <build folder> <asan|tsan|fuzz> [target]: configures and builds one sanitizer configuration.
clang_build() {
    local dir="$1" kind="$2"
    shift 2
    echo "==== build: $kind ($dir)"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-19 \
        -DCMAKE_CXX_COMPILER=clang++-19 -DZUL_SANITIZE="$kind" >/dev/null &&
        cmake --build "$dir" -j "$JOBS" "$@"
}

# A suite spends much of its time waiting on the programs it starts (windows, timers, the browser), so the next
# sanitizer build runs beside it at the lowest priority and takes the processor time the suite leaves.
bg_pid="" bg_label="" bg_log="" bg_start=0
# in_background <label> <command...>: starts the command beside what follows, its output kept for later.
in_background() {
    bg_label="$1" bg_start=$SECONDS
    shift
    bg_log="$(mktemp)"
    # A subshell at the lowest priority, since the command may be a function of this script.
    (
        renice -n 19 -p "$BASHPID" >/dev/null
        "$@"
    ) >"$bg_log" 2>&1 &
    bg_pid=$!
}
# finish_background: waits for the command started by in_background, prints its output and notes how long it
# took; returns its status.
finish_background() {
    wait "$bg_pid"
    local rc=$?
    cat "$bg_log"
    rm -f "$bg_log"
    timings+=("$bg_label (beside the suite before it): $((SECONDS - bg_start)) s")
    return "$rc"
}

in_background "build asan" clang_build build-asan asan --target zul_test_programs fuzz_all
timed "ctest g++" run_ctest "g++" build

# build_tsan: the ThreadSanitizer build, beside the asan suite when that suite runs, or on its own.
build_tsan() { clang_build build-tsan tsan --target zul_test_programs; }
if finish_background; then
    in_background "build tsan" build_tsan
    timed "ctest asan" run_ctest "asan+ubsan" build-asan -LE "$SANITIZER_EXCLUDE"
    # How far each fuzz target got in its bounded run.
    for log in build-asan/Testing/Temporary/LastTest*.log; do
        awk '/^[0-9]+\/[0-9]+ Test: /{t=$3} /stat::number_of_executed_units/{print "  " t ": " $2 " executions"}' "$log"
    done
    finish_background
    tsan_rc=$?
else
    failed+=("asan build")
    timed "build tsan" build_tsan
    tsan_rc=$?
fi
if [ "$tsan_rc" -eq 0 ]; then
    timed "ctest tsan" run_ctest "tsan" build-tsan -LE "$SANITIZER_EXCLUDE"
else
    failed+=("tsan build")
fi

echo "==== summary"
printf '  %s\n' "${summaries[@]}"
if [ "${#reports[@]}" -gt 0 ]; then
    echo "==== failed tests (the end of each one's output)"
    printf '%s\n' "${reports[@]}"
fi
echo "==== time taken"
printf '  %s\n' "${timings[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
    printf 'FAILED: %s\n' "${failed[*]}"
    exit 1
fi
echo "all suites passed"
