#!/usr/bin/env bash
# Makes the Debian package of a build, checks what it holds with the desktop's, AppStream's and Debian's
# own checkers, unpacks it and runs the unpacked program's headless check in a home of its own.
# Usage: deb_package_test.sh <build folder> <source folder>
set -uo pipefail
BUILD="$1"
SOURCE="$2"
WORK="$BUILD/package-check"
rm -rf "$WORK" "$BUILD/package"
mkdir -p "$WORK"
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

(cd "$BUILD" && cpack -G DEB --config CPackConfig.cmake) >"$WORK/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$WORK/cpack.log")"
mapfile -t debs < <(find "$BUILD/package" -maxdepth 1 -name '*.deb')
[ "${#debs[@]}" -eq 1 ] || fail "expected one package in $BUILD/package, found ${#debs[@]}"
DEB="${debs[0]}"
version=$(dpkg-deb -f "$DEB" Version)
arch=$(dpkg --print-architecture)
[ "$(basename "$DEB")" = "zulvane_${version}_${arch}.deb" ] || fail "package file named $(basename "$DEB")"
[ "$version" = "$(sed -n 's/^project(zulvane VERSION \([0-9.]*\) .*/\1/p' "$SOURCE/CMakeLists.txt")" ] ||
    fail "package version $version is not the program's"

# Its dependencies are the libraries the program links.
depends=$(dpkg-deb -f "$DEB" Depends)
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libsqlite3-0 libcurl4 libtbb12 libc6; do
    [[ ",$depends," =~ [,\ ]${lib}[\ ,\(] ]] || fail "Depends lacks $lib: $depends"
done

# The files it installs, and nothing else of the build.
expected=(
    ./usr/bin/zul
    ./usr/share/applications/com.zul.app.desktop
    ./usr/share/icons/hicolor/32x32/apps/com.zul.app.png
    ./usr/share/icons/hicolor/128x128/apps/com.zul.app.png
    ./usr/share/icons/hicolor/256x256/apps/com.zul.app.png
    ./usr/share/metainfo/com.zul.app.metainfo.xml
    ./usr/share/doc/zulvane/copyright
    ./usr/share/doc/zulvane/changelog.gz
    ./usr/share/man/man1/zul.1.gz
)
if [ -f "$SOURCE/config/com.zul.app.policy" ]; then
    expected+=(./usr/share/polkit-1/actions/com.zul.app.policy)
fi
dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ {print $6}' | sort >"$WORK/files"
printf '%s\n' "${expected[@]}" | sort >"$WORK/expected"
diff -u "$WORK/expected" "$WORK/files" || fail "the package does not hold exactly the program's files"
dpkg-deb -c "$DEB" | awk '{print $2}' | sort -u | grep -qvx 'root/root' && fail "files not owned by root"

ROOT="$WORK/root"
dpkg-deb -x "$DEB" "$ROOT" || fail "dpkg-deb -x failed"
# The same, read from the program itself: bound at start, stack protector and fortified calls linked in.
readelf -W -d -S --dyn-syms "$ROOT/usr/bin/zul" >"$WORK/readelf.txt" || fail "readelf cannot read the program"
grep -q 'BIND_NOW' "$WORK/readelf.txt" || fail "the program is not linked with -z now"
grep -q ' \.comment ' "$WORK/readelf.txt" && fail "the program keeps its .comment section"
grep -q ' __stack_chk_fail@' "$WORK/readelf.txt" || fail "the program has no stack protector"
grep -q ' __memcpy_chk@' "$WORK/readelf.txt" || fail "the program calls no fortified function"
# Debian 12's validator (desktop-file-utils 0.26) predates the entry format's version 1.5 and takes its key
# SingleMainWindow for an unknown one; that one complaint is its age, any other fails the test.
desktop-file-validate "$ROOT/usr/share/applications/com.zul.app.desktop" >"$WORK/desktop-file-validate.log" 2>&1
cat "$WORK/desktop-file-validate.log"
grep ': error: ' "$WORK/desktop-file-validate.log" |
    grep -v ': error: file contains key "SingleMainWindow" in group "Desktop Entry", but keys extending the format should start with "X-"$' &&
    fail "desktop-file-validate"
grep -qx 'SingleMainWindow=true' "$ROOT/usr/share/applications/com.zul.app.desktop" ||
    fail "the desktop entry does not say it has a single main window"
appstreamcli validate --no-net --pedantic "$ROOT/usr/share/metainfo/com.zul.app.metainfo.xml" ||
    fail "appstreamcli validate"
if [ -f "$ROOT/usr/share/polkit-1/actions/com.zul.app.policy" ]; then
    xmllint --noout "$ROOT/usr/share/polkit-1/actions/com.zul.app.policy" || fail "the polkit action is not XML"
fi
# Every tag is listed, the informational ones too; an error fails the test, and so does a program built
# without Debian's hardening flags or left with the compilers' notes.
lintian --fail-on error --display-info --tag-display-limit 0 "$DEB" >"$WORK/lintian.log" 2>&1
lintian_rc=$?
cat "$WORK/lintian.log"
[ "$lintian_rc" -eq 0 ] || fail "lintian reports an error"
for tag in hardening-no-fortify-functions hardening-no-bindnow hardening-no-relro hardening-no-pie \
    binary-has-unneeded-section; do
    grep -q ": $tag" "$WORK/lintian.log" && fail "lintian: $tag (the program is not built as a Debian package is)"
done

# The unpacked program's headless check, in fresh folders of its own.
H="$WORK/home"
mkdir -p "$H/home" "$H/data" "$H/config"
out=$(env -i PATH=/usr/bin:/bin HOME="$H/home" XDG_DATA_HOME="$H/data" XDG_CONFIG_HOME="$H/config" \
    LANG=C.UTF-8 "$ROOT/usr/bin/zul" --headless 2>&1)
rc=$?
echo "$out"
[ "$rc" -eq 0 ] || fail "the unpacked program's headless check ended with $rc"
grep -q "Headless check complete" <<<"$out" || fail "the headless check did not complete"
[ -f "$H/data/ZUL/manifest.db" ] || fail "the headless check made no manifest"
echo "package $(basename "$DEB") checked"
