#!/usr/bin/env bash
# An install into a staging prefix, then its uninstall: afterwards the
# staging tree is exactly as it was, a file of somebody else's and the
# folders that were there before included.
#   install_uninstall_test.sh <build dir> <source dir> <bundle folder under the prefix>
set -euo pipefail
build=$1
source=$2
bundle=$3

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
# A prefix with a space: paths go through the record and back unchanged.
prefix="/opt/halvo test"

# What was there before: a folder the install uses, holding another
# program's file, and an empty one it installs into.
mkdir -p "$root$prefix/share/applications" "$root$prefix/bin"
echo "[Desktop Entry]" >"$root$prefix/share/applications/other.desktop"
snapshot() { (cd "$root" && find . -printf '%y %m %p\n' | LC_ALL=C sort); }
before=$(snapshot)

# `cmake --install` rewrites the build tree's install_manifest.txt: one
# install at a time among the tests that install (the same lock file).
# Installed twice, as an update over an earlier install is: the second
# install must still know the folders the first one made.
for round in 1 2; do
  if ! DESTDIR=$root flock "$build/.install-tests.lock" cmake --install "$build" --prefix "$prefix" \
      >"$stage/install.log" 2>&1; then
    cat "$stage/install.log"
    echo "FAIL: cmake --install failed (round $round)" >&2
    exit 1
  fi
done
record="$root$prefix/$bundle/install-manifest.txt"
for f in "$record" "$root$prefix/bin/halvovpn" "$root$prefix/$bundle/HalvoVPNMac" \
         "$root$prefix/share/doc/halvovpn/copyright"; do
  if [ ! -e "$f" ] && [ ! -L "$f" ]; then
    echo "FAIL: the install did not make $f" >&2
    exit 1
  fi
done
# Every file the install put there is in its record.
while IFS= read -r path; do
  if ! grep -qxF "file ${path#"$root"}" "$record"; then
    echo "FAIL: ${path#"$root"} was installed but is not in the record" >&2
    exit 1
  fi
done < <(find "$root" \( -type f -o -type l \) ! -name other.desktop)

if ! DESTDIR=$root cmake -D "PREFIX=$prefix" -P "$source/cmake/Uninstall.cmake" >"$stage/uninstall.log" 2>&1; then
  cat "$stage/uninstall.log"
  echo "FAIL: the uninstall failed" >&2
  exit 1
fi
after=$(snapshot)
if [ "$before" != "$after" ]; then
  echo "FAIL: the uninstall did not leave the prefix as it was:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi

# Without a record nothing is removed, and it says so.
if DESTDIR=$root cmake -D "PREFIX=$prefix" -P "$source/cmake/Uninstall.cmake" >"$stage/again.log" 2>&1; then
  echo "FAIL: an uninstall without a record succeeded" >&2
  exit 1
fi
grep -q "nothing is removed" "$stage/again.log" || { cat "$stage/again.log"; exit 1; }
[ "$before" = "$(snapshot)" ]
echo "install and uninstall leave the prefix as it was"
