#!/usr/bin/env bash
# Builds the Debian package from the install rules and checks it as dpkg and
# lintian would: its version, its dependencies, stripped programs with their
# debug information in the -dbgsym package, its documents, and no lintian
# error. Skips (77) without dpkg-deb.
#   debian_package_test.sh <build dir> <project version>
set -euo pipefail
build=$1
version=$2

for tool in dpkg-deb dpkg-shlibdeps readelf objcopy file; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is missing (packages dpkg-dev, binutils, file)"
    exit 77
  fi
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# cpack installs through the build tree, rewriting its install_manifest.txt:
# one install at a time among the tests that install (the same lock file).
if ! flock "$build/.install-tests.lock" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" \
    >"$out/cpack.log" 2>&1; then
  tail -n 40 "$out/cpack.log"
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
deb=$(find "$out" -maxdepth 1 -name 'halvovpn_*.deb' | head -n 1)
dbgsym=$(find "$out" -maxdepth 1 -name 'halvovpn-dbgsym_*.ddeb' | head -n 1)
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -n "$deb" ] || fail "no halvovpn_*.deb in $out"
[ -n "$dbgsym" ] || fail "no debug-symbol package beside $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = halvovpn ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version-1" ] || fail "version $(field Version), not $version-1"
depends=$(field Depends)
for needed in systemd polkitd pkexec libgtk-3-0 libwebkit2gtk-4.1-0 libssl3; do
  grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
description=$(field Description)
[ "$(wc -l <<<"$description")" -gt 3 ] || fail "no extended description: $description"

files=$out/files
mkdir "$files"
dpkg-deb -x "$deb" "$files"
for doc in usr/share/doc/halvovpn/copyright usr/share/doc/halvovpn/changelog.Debian.gz \
           usr/share/man/man1/halvovpn.1.gz usr/share/polkit-1/actions/com.halvovpn.tunnel.policy; do
  [ -f "$files/$doc" ] || fail "the package lacks /$doc"
done
zcat "$files/usr/share/doc/halvovpn/changelog.Debian.gz" | head -n 1 | grep -qF "halvovpn ($version-1)" ||
  fail "the changelog's first entry is not $version-1"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$files/usr/share/doc/halvovpn/copyright" || fail "the copyright file is not machine-readable"

# Every program is stripped: no debug sections, no symbol table.
elves=0
while IFS= read -r -d '' f; do
  file -b "$f" | grep -q '^ELF' || continue
  elves=$((elves + 1))
  if readelf -S -W "$f" | grep -Eq ' \.(debug_[a-z]+|symtab) '; then
    fail "${f#"$files"} carries debug information or a symbol table"
  fi
done < <(find "$files" -type f -print0)
[ "$elves" -ge 4 ] || fail "only $elves programs in the package"

# Installed-Size is what the files take, within rounding.
declared=$(field Installed-Size)
actual=$(du -sk --apparent-size "$files" | cut -f1)
[ "$declared" -ge $((actual * 9 / 10)) ] && [ "$declared" -le $((actual * 11 / 10 + 64)) ] ||
  fail "Installed-Size $declared KiB against $actual KiB of files"

if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error "$deb" >"$out/lintian.log" 2>&1 || {
    cat "$out/lintian.log"
    fail "lintian reports errors"
  }
  echo "lintian: $(grep -c '^E:' "$out/lintian.log" || true) errors, $(grep -c '^W:' "$out/lintian.log" || true) warnings"
  grep '^W:' "$out/lintian.log" || true
else
  echo "lintian is not installed: its checks are left out"
fi
echo "the package $(basename "$deb") passes"
