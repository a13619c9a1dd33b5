#!/bin/sh
# deb_test.sh DEB: the Debian package, unpacked with dpkg-deb -x into a
# scratch folder (no root needed, nothing of the system touched), checked as
# an installed tree (installed_tree_test.sh with that folder as the root):
# its zelwire check against its zelwire-hostsim, its examples built through
# its pkg-config and CMake files.  The unpacked client needs no
# LD_LIBRARY_PATH: it finds the library installed beside it from its own
# folder.  Also the package's control fields: its version is the library's,
# and it depends on the libraries its binaries use.  Runs inside a network
# namespace of its own (tests/netns-run).
set -u
deb=$1
root=$(mktemp -d /tmp/zelwire-deb.XXXXXX) || exit 1
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root" || { echo "FAIL dpkg-deb -x $deb"; exit 1; }
failures=0

version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
pc=$(find "$root/usr/lib" -path '*/pkgconfig/zelwire.pc' | head -n 1)
if [ -n "$pc" ] && grep -qx "Version: $version" "$pc"; then
  echo "ok   package version $version, the library's"
else
  echo "FAIL package version $version, the pkg-config file says: $(grep '^Version' "$pc" 2>/dev/null)"
  failures=$((failures + 1))
fi
case "$depends" in
  *libssl3*) echo "ok   Depends: $depends" ;;
  *) echo "FAIL Depends lacks libssl3: $depends"; failures=$((failures + 1)) ;;
esac
if dpkg-deb -I "$deb" shlibs 2>/dev/null | grep -q "^libzelwire 0 zelwire"; then
  echo "ok   shlibs: $(dpkg-deb -I "$deb" shlibs)"
else
  echo "FAIL no shlibs entry for libzelwire.so.0"
  failures=$((failures + 1))
fi

"$(dirname "$0")/installed_tree_test.sh" "$root" /usr || failures=$((failures + 1))
[ "$failures" -eq 0 ]
