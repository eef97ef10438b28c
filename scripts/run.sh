#!/usr/bin/env bash
# Installs what building and running the program needs and is missing, builds the program alone, and starts
# it (arguments are passed on, e.g. --headless).  The tests' tools come with scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --program
bash scripts/build.sh --program
exec build/bin/zul "$@"
