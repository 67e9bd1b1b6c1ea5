#!/usr/bin/env bash
# `cmake --install` into a staging folder holds the program, its .desktop entry, the icons, the
# AppStream metadata, the manual page, the changelog and the copyright notice; CPack builds a .deb
# with the same files and lintian's overrides, which lintian accepts without an error or warning.
set -euo pipefail
build="$1"
stage="$(mktemp -d "${TMPDIR:-/tmp}/talvenix-install-XXXXXX")"
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

cmake --install "$build" --prefix "$stage/usr" >"$stage/install.log"
[ -x "$stage/usr/bin/talvenix" ] || fail "no executable bin/talvenix"
desktop="$stage/usr/share/applications/org.brevinostal.talvenix.desktop"
[ -f "$desktop" ] || fail "no .desktop entry"
grep -qx 'Categories=AudioVideo;Audio;Recorder;' "$desktop" || fail "Categories"
# One main category, nothing for the validator to say (not even a hint).
validated="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop-file-validate: $validated"
[ -z "$validated" ] || fail "desktop-file-validate: $validated"
grep -qx 'Exec=talvenix' "$desktop" || fail "Exec"
grep -qx 'Icon=org.brevinostal.talvenix' "$desktop" || fail "Icon"
for size in 32 128; do
  icon="$stage/usr/share/icons/hicolor/${size}x${size}/apps/org.brevinostal.talvenix.png"
  [ -f "$icon" ] || fail "no ${size}x${size} icon"
  [ "$(identify -format '%wx%h %m' "$icon")" = "${size}x${size} PNG" ] || fail "icon $size is not a ${size}x${size} PNG"
done
metainfo="$stage/usr/share/metainfo/org.brevinostal.talvenix.metainfo.xml"
[ -f "$metainfo" ] || fail "no AppStream metadata"
command -v appstreamcli >/dev/null || fail "appstreamcli is needed (scripts/install-deps)"
validated="$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1)" || fail "appstreamcli: $validated"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the AppStream metadata names another version"
man="$stage/usr/share/man/man1/talvenix.1.gz"
[ -f "$man" ] || fail "no manual page"
# The page reads without a warning from the formatter.
warnings="$(zcat "$man" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)" || fail "groff: $warnings"
[ -z "$warnings" ] || fail "the manual page: $warnings"
doc="$stage/usr/share/doc/talvenix"
zcat "$doc/changelog.gz" | sed -n 1p | grep -qx "talvenix ($version) unstable; urgency=medium" ||
  fail "the changelog does not start with this version"
grep -q '^Copyright: .*Brevinostal$' "$doc/copyright" || fail "the copyright file names no holder"
grep -q 'No licence has been chosen' "$doc/copyright" || fail "the copyright file does not say that no licence is chosen"
# lintian's overrides belong to the package, not to an install in a home folder.
[ ! -e "$stage/usr/share/lintian" ] || fail "cmake --install put lintian's overrides in the install"

(cd "$stage" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$stage/pkg" >"$stage/cpack.log" 2>&1) ||
  { cat "$stage/cpack.log"; fail "cpack"; }
deb="$(ls "$stage"/pkg/*.deb)"
[ "$(dpkg-deb -f "$deb" Package)" = talvenix ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
dpkg-deb -f "$deb" Depends | grep -q libwebkit2gtk-4.1 || fail "Depends lacks WebKitGTK"
for opened in libcurl4 libpulse0; do  # opened at run time, so shlibdeps cannot see them
  dpkg-deb -f "$deb" Depends | grep -q "$opened" || fail "Depends lacks $opened"
done
dpkg-deb -f "$deb" Recommends | grep -q 'fonts-noto-cjk | fonts-nanum' || fail "Recommends lacks a Korean font"
contents="$(dpkg-deb -c "$deb")"
for path in ./usr/bin/talvenix ./usr/share/applications/org.brevinostal.talvenix.desktop \
  ./usr/share/icons/hicolor/32x32/apps/org.brevinostal.talvenix.png \
  ./usr/share/icons/hicolor/128x128/apps/org.brevinostal.talvenix.png \
  ./usr/share/metainfo/org.brevinostal.talvenix.metainfo.xml ./usr/share/man/man1/talvenix.1.gz \
  ./usr/share/doc/talvenix/changelog.gz ./usr/share/doc/talvenix/copyright \
  ./usr/share/lintian/overrides/talvenix; do
  grep -q " $path\$" <<<"$contents" || fail "the .deb lacks $path"
done

# The packaged program: stripped, and built with the hardening Debian expects.
dpkg-deb -x "$deb" "$stage/unpacked"
exe="$stage/unpacked/usr/bin/talvenix"
sections="$(readelf -S -W "$exe")"
! grep -qE ' \.(symtab|debug_[a-z]+) ' <<<"$sections" || fail "the packaged program is not stripped"
[ "$(readelf -h "$exe" | awk '/Type:/ {print $2}')" = DYN ] || fail "not a position-independent executable"
readelf -l -W "$exe" | grep -q GNU_RELRO || fail "no RELRO segment"
readelf -d -W "$exe" | grep -qE 'BIND_NOW|FLAGS_1.*NOW' || fail "no immediate binding (-z now)"
symbols="$(readelf --dyn-syms -W "$exe")"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack protector"
lintian_tags=unstripped-binary-or-object,hardening-no-relro,hardening-no-pie,hardening-no-bindnow
# Fortified calls come with optimisation and without the sanitizers (which check those calls
# themselves): the release and test builds.
if grep -qE '^CMAKE_BUILD_TYPE:[A-Z]+=(Release|RelWithDebInfo|MinSizeRel)$' "$build/CMakeCache.txt" &&
  ! grep -q '^TALVENIX_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt"; then
  grep -qE '__[a-z0-9_]+_chk@' <<<"$symbols" || fail "no fortified libc calls"
  lintian_tags+=,hardening-no-fortify-functions
else
  echo "install_test: a sanitizer or unoptimised build: fortified calls are not looked for"
fi
# lintian reads the same: none of its tags for an unstripped or unhardened binary.
tags="$(lintian --no-cfg --tags "$lintian_tags" "$deb" 2>&1 || true)"
! grep -qE '^[EWIP]: ' <<<"$tags" || fail "lintian: $tags"
# And all its checks together give no error, nor a warning for a package as it ships (optimised,
# no sanitizer); what the package means to do (reading dpkg's lists) is overridden with its reason,
# and the override is still needed.
if [ "${lintian_tags#*fortify}" != "$lintian_tags" ]; then levels='EW'; else levels='E'; fi
report="$(lintian --no-cfg --show-overrides "$deb" 2>&1)" || true
! grep -qE "^[$levels]: " <<<"$report" || fail "lintian: $report"
grep -q '^O: talvenix: uses-dpkg-database-directly' <<<"$report" ||
  fail "lintian no longer reports the reading of dpkg's lists: drop packaging/lintian-overrides ($report)"
echo "install and .deb: OK"
