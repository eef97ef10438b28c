#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PKGS=(
  g++ cmake ninja-build pkg-config clang-format clang-format-14 python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 nlohmann-json3-dev libssl-dev openssl libcurl4-openssl-dev
  libtbb-dev libasio-dev libspdlog-dev libfmt-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libayatana-appindicator3-dev libx11-dev
  xvfb xauth dbus dbus-x11 xdotool x11-utils imagemagick attr chromium fonts-noto-color-emoji
  python3-dbusmock libglib2.0-bin polkitd libxml2-utils weston
  dpkg-dev lintian appstream desktop-file-utils
  clang-19 libclang-rt-19-dev llvm-19 lld-19 lld ccache clang-tidy-19
)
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
