#!/usr/bin/env bash
# Checks that every tracked C++ file of src, tests, bench and fuzz is formatted as the committed
# .clang-format says, with Debian's clang-format 14 (scripts/install-deps.sh installs it; another version
# formats some constructs differently).  Lists each file that differs and fails when there is one;
# `bash scripts/check-format.sh --fix` reformats those files in place instead.
set -uo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=clang-format-14
if ! command -v "$CLANG_FORMAT" >/dev/null; then
    echo "check-format: $CLANG_FORMAT not found (bash scripts/install-deps.sh installs it)" >&2
    exit 2
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- 'src/*' 'tests/*' 'bench/*' 'fuzz/*' |
        grep -E '\.(cpp|hpp|cc|h)$')
else
    mapfile -t files < <(find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' \
        -o -name '*.h' \) | sort)
fi

if [ "${1:-}" = "--fix" ]; then
    "$CLANG_FORMAT" -i "${files[@]}"
    exit $?
fi

# One run over every file: a run per file costs a start of clang-format each, minutes on a busy machine.
# Each place that differs is reported as "<file>:<line>:<column>: error: ..."; the files are taken from
# those lines.
report=$("$CLANG_FORMAT" --dry-run --Werror "${files[@]}" 2>&1)
status=$?
mapfile -t differ < <(printf '%s\n' "$report" | grep -oE '^[^:]+:[0-9]+:[0-9]+: error' | cut -d: -f1 | sort -u)
if [ "$status" -ne 0 ] && [ "${#differ[@]}" -eq 0 ]; then
    printf '%s\n' "$report" >&2
    echo "check-format: $CLANG_FORMAT failed" >&2
    exit 2
fi
if [ "${#differ[@]}" -gt 0 ]; then
    echo "Not formatted as .clang-format says (${#differ[@]} of ${#files[@]} files):"
    printf '  %s\n' "${differ[@]}"
    echo "Reformat them with: bash scripts/check-format.sh --fix"
    exit 1
fi
echo "All ${#files[@]} C++ files are formatted as .clang-format says."
