#!/usr/bin/env bash
# `cmake --install` into a staging folder holds the program, its .desktop entry and the icons;
# CPack builds a .deb with the same files.
set -euo pipefail
build="$1"
stage="$(mktemp -d "${TMPDIR:-/tmp}/talvenix-install-XXXXXX")"
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$stage/usr" >"$stage/install.log"
[ -x "$stage/usr/bin/talvenix" ] || fail "no executable bin/talvenix"
desktop="$stage/usr/share/applications/org.brevinostal.talvenix.desktop"
[ -f "$desktop" ] || fail "no .desktop entry"
grep -qx 'Categories=AudioVideo;Office;' "$desktop" || fail "Categories"
grep -qx 'Exec=talvenix' "$desktop" || fail "Exec"
grep -qx 'Icon=org.brevinostal.talvenix' "$desktop" || fail "Icon"
for size in 32 128; do
  icon="$stage/usr/share/icons/hicolor/${size}x${size}/apps/org.brevinostal.talvenix.png"
  [ -f "$icon" ] || fail "no ${size}x${size} icon"
  [ "$(identify -format '%wx%h %m' "$icon")" = "${size}x${size} PNG" ] || fail "icon $size is not a ${size}x${size} PNG"
done

(cd "$stage" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$stage/pkg" >"$stage/cpack.log" 2>&1) ||
  { cat "$stage/cpack.log"; fail "cpack"; }
deb="$(ls "$stage"/pkg/*.deb)"
[ "$(dpkg-deb -f "$deb" Package)" = talvenix ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 0.1.8 ] || fail "package version"
dpkg-deb -f "$deb" Depends | grep -q libwebkit2gtk-4.1 || fail "Depends lacks WebKitGTK"
contents="$(dpkg-deb -c "$deb")"
for path in ./usr/bin/talvenix ./usr/share/applications/org.brevinostal.talvenix.desktop \
  ./usr/share/icons/hicolor/32x32/apps/org.brevinostal.talvenix.png \
  ./usr/share/icons/hicolor/128x128/apps/org.brevinostal.talvenix.png; do
  grep -q " $path\$" <<<"$contents" || fail "the .deb lacks $path"
done
echo "install and .deb: OK"
