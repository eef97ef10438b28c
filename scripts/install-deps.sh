#!/usr/bin/env bash
# Installs the Debian packages and the front end's packages that are missing.
#   bash scripts/install-deps.sh            everything: the program's build and every test's tools
#   bash scripts/install-deps.sh --program  only what building and running the program needs
# Node.js 20.19 or newer with npm is not in Debian 12's archive: it is checked, not installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# What building, packing and running the program needs.
PROGRAM_PKGS=(
  g++ cmake ninja-build pkg-config dpkg-dev lld ccache
  libsqlite3-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  libtbb-dev libasio-dev libspdlog-dev libfmt-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libayatana-appindicator3-dev libx11-dev
)
# What the tests need besides: their libraries, the desktop and browser suites' tools, the package's
# checkers, the sanitizer builds' compiler and the format check.
TEST_PKGS=(
  clang-format clang-format-14 python3
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3 openssl
  xvfb xauth dbus dbus-x11 xdotool x11-utils imagemagick attr chromium fonts-noto-color-emoji
  python3-dbusmock libglib2.0-bin polkitd libxml2-utils weston
  lintian appstream desktop-file-utils
  clang-19 libclang-rt-19-dev llvm-19 lld-19 clang-tidy-19
)

PKGS=("${PROGRAM_PKGS[@]}")
case "${1:-}" in
  --program) ;;
  "") PKGS+=("${TEST_PKGS[@]}") ;;
  *) echo "usage: $0 [--program]" >&2; exit 2 ;;
esac

NODE_NEEDED="Node.js 20.19 or newer with npm is needed to build the front end; Debian 12's archive has none, so install it from Node.js's own packages and run this script again."
node_ok() {
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || return 1
  local version major minor
  version=$(node --version 2>/dev/null) || return 1
  version=${version#v}
  major=${version%%.*}
  minor=${version#*.}
  minor=${minor%%.*}
  [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] || return 1
  [ "$major" -gt 20 ] || { [ "$major" -eq 20 ] && [ "$minor" -ge 19 ]; }
}
if ! node_ok; then
  echo "$NODE_NEEDED" >&2
  exit 1
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The front end's packages, from its lock file, when they are missing or the lock file has changed since.
FRONTEND="$(cd "$(dirname "$0")/.." && pwd)/frontend"
if [ -f "$FRONTEND/package-lock.json" ]; then
  if [ ! -d "$FRONTEND/node_modules" ] || ! cmp -s "$FRONTEND/package-lock.json" "$FRONTEND/node_modules/.package-lock.json.installed"; then
    (cd "$FRONTEND" && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.package-lock.json.installed)
  fi
fi
