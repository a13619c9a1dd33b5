#!/bin/sh
# zip_test.sh ZIP x64|x86: a Windows archive holds, under one folder named
# like the archive, the deliverables (the library, its three message files,
# lockswap.exe, zelwire.exe), the header, the documentation and a README
# naming the version; and every program and library in it is built for the
# archive's architecture.
set -u
zip=$1 arch=$2
case "$arch" in
  x64) objdump=x86_64-w64-mingw32-objdump format=pei-x86-64 ;;
  x86) objdump=i686-w64-mingw32-objdump format=pei-i386 ;;
  *) echo "zip_test.sh: x64 or x86, not '$arch'" >&2; exit 2 ;;
esac
work=$(mktemp -d /tmp/zelwire-zip.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip") || { echo "FAIL cannot unpack $zip"; exit 1; }
name=$(basename "$zip" .zip)
top="$work/$name"
version=$(echo "$name" | sed -n 's/^zelwire-\(.*\)-windows-.*$/\1/p')
failures=0
for file in zelwire.dll QVXCOMSG.DLL QVXMSG.DLL QVXLINKW.DLL lockswap.exe zelwire.exe README.txt \
            include/zelwire/zelwire.h include/zelwire/version.h docs/windows.md; do
  [ -f "$top/$file" ] || { echo "FAIL $name lacks $file"; failures=$((failures + 1)); }
done
for file in "$top"/*.dll "$top"/*.DLL "$top"/*.exe; do
  [ -f "$file" ] || continue
  if ! "$objdump" -f "$file" 2>/dev/null | grep -q "file format $format"; then
    echo "FAIL $(basename "$file") is not $format"
    failures=$((failures + 1))
  fi
done
grep -q "zelwire $version for Windows $arch" "$top/README.txt" ||
  { echo "FAIL README.txt does not name zelwire $version for Windows $arch"; failures=$((failures + 1)); }
grep -q "#define ZELWIRE_VERSION_STRING \"$version\"" "$top/include/zelwire/version.h" ||
  { echo "FAIL version.h does not say $version"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "ok   $name: the deliverables, built for $arch, with header, documents and README"
[ "$failures" -eq 0 ]
