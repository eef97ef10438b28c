#!/usr/bin/env bash
# Builds everything once in each build type a packager may choose, and with the flags of a Debian package
# build (`dpkg-buildflags`, build type None, as debhelper configures it), each in build-types/<name>/, and
# runs each build's unit suites (label unit).  Prints how long each build and suite took.  It is one full
# build per type, so the test command does not run it.
# Usage: bash scripts/build-types.sh [Debug|Release|RelWithDebInfo|MinSizeRel|deb ...] (default: all five)
# ZUL_JOBS sets the build and test parallelism (default: the processors).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. scripts/compiler-cache.sh
JOBS="${ZUL_JOBS:-$(nproc)}"
types=("$@")
[ "${#types[@]}" -gt 0 ] || types=(Debug Release RelWithDebInfo MinSizeRel deb)
failed=()
report=()
for type in "${types[@]}"; do
    dir="build-types/$type"
    (
        if [ "$type" = deb ]; then
            # CMake reads no CPPFLAGS: the preprocessor's flags join the compilers', as debhelper does.
            cppflags=$(dpkg-buildflags --get CPPFLAGS)
            CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
            CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
            LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
            export CFLAGS CXXFLAGS LDFLAGS
            build_type=None
        else
            unset CFLAGS CXXFLAGS LDFLAGS
            build_type="$type"
        fi
        mkdir -p build-types && cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" >"$dir.configure.log" 2>&1 ||
            { cat "$dir.configure.log"; exit 1; }
    ) || { failed+=("$type configure"); continue; }
    start=$(date +%s)
    echo "==== build: $type ($dir)"
    if ! cmake --build "$dir" -j "$JOBS"; then
        failed+=("$type build")
        continue
    fi
    built=$(date +%s)
    echo "==== unit suites: $type"
    ctest --test-dir "$dir" -L unit -j "$JOBS" --output-on-failure --timeout 900 || failed+=("$type tests")
    done_at=$(date +%s)
    report+=("$type: build $((built - start)) s, unit suites $((done_at - built)) s")
done
echo "==== summary"
printf '  %s\n' "${report[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
    printf 'FAILED: %s\n' "${failed[*]}"
    exit 1
fi
echo "every build type built and passed its unit suites"
