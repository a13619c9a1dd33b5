#!/bin/sh
# installed_tree_test.sh ROOT PREFIX [--no-man-pages]
#
# Checks an installed zelwire as its users meet it: the files a
# `cmake --install --prefix PREFIX` (ROOT empty) or an unpacked package
# (ROOT the folder it was unpacked into, PREFIX /usr) put in place.  The
# programs run from there against the installed host simulator, and the
# installed examples are built against the installed library twice, found
# once through pkg-config and once through CMake's find_package, and run.
# Runs inside a network namespace of its own (tests/netns-run), where the
# simulator may bind port 449.
set -u
root=$1 prefix=$2 man_pages=yes
[ "${3:-}" = --no-man-pages ] && man_pages=no
here=$(cd "$(dirname "$0")" && pwd)
tree=$root$prefix
work=$(mktemp -d /tmp/zelwire-installed.XXXXXX) || exit 1
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
ok() { echo "ok   $*"; }

# --- the files ---
pc=$(find "$tree/lib" -path '*/pkgconfig/zelwire.pc' 2>/dev/null | head -n 1)
if [ -z "$pc" ]; then
  echo "FAIL no lib/.../pkgconfig/zelwire.pc under $tree"
  exit 1
fi
libdir=$(dirname "$(dirname "$pc")")
export PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
if [ -n "$root" ]; then export PKG_CONFIG_SYSROOT_DIR="$root"; fi
version=$(pkg-config --modversion zelwire) || { echo "FAIL pkg-config cannot read $pc"; exit 1; }

real=$(readlink -f "$libdir/libzelwire.so")
soname=$(objdump -p "$real" | awk '$1 == "SONAME" {print $2}')
if [ "$(basename "$real")" = "libzelwire.so.$version" ] && [ "$soname" = libzelwire.so.0 ] &&
   [ "$(readlink -f "$libdir/libzelwire.so.0")" = "$real" ]; then
  ok "libzelwire.so -> libzelwire.so.0 -> libzelwire.so.$version (soname $soname)"
else
  fail "library files: libzelwire.so is $real, soname '$soname', version $version"
fi
if out=$("$here/../foundation/exported_symbols.sh" "$real"); then
  ok "installed library: $out"
else
  fail "installed library: $out"
fi
for file in include/zelwire/zelwire.h include/zelwire/version.h bin/zelwire bin/zelwire-hostsim \
            share/doc/zelwire/examples/linked.cpp share/doc/zelwire/examples/load_at_run_time.c; do
  [ -f "$tree/$file" ] || fail "missing $prefix/$file"
done
grep -q "#define ZELWIRE_VERSION_STRING \"$version\"" "$tree/include/zelwire/version.h" ||
  fail "version.h does not say $version"
for program in lockswap zwrestart; do
  [ -x "$tree/bin/$program" ] || fail "missing $prefix/bin/$program"
done
if [ "$man_pages" = yes ]; then
  for page in zelwire zelwire-hostsim lockswap zwrestart; do
    file=$(ls "$tree/share/man/man1/$page.1"* 2>/dev/null | head -n 1)
    if [ -z "$file" ]; then
      fail "no manual page $page(1)"
    elif ! LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>"$work/man.err" |
           grep -q "zelwire $version"; then
      fail "manual page $page(1) does not show version $version"
    elif [ -s "$work/man.err" ]; then
      fail "manual page $page(1): $(cat "$work/man.err")"
    else
      ok "manual page $page(1), version $version"
    fi
  done
fi

# --- the programs: versions, and a check against the simulator ---
for program in zelwire zelwire-hostsim; do
  said=$("$tree/bin/$program" --version 2>&1)
  # The simulator calls itself by its name in the sources.
  if [ "$said" = "${program#zelwire-} $version" ]; then
    ok "$program --version: $said"
  else
    fail "$program --version: $said"
  fi
done

export ZELWIRE_HOME="$work/home"
mkdir -m 700 "$ZELWIRE_HOME"

# lockswap registers a replacement (the 95/98 method, which needs no
# administrator) and zwrestart carries it out, as the next restart would.
printf 'new\n' >"$work/new.dll"
printf 'old\n' >"$work/old.dll"
if ZELWIRE_WINVER=98 "$tree/bin/lockswap" "$work/new.dll" "$work/old.dll" >"$work/lockswap.out" 2>&1 &&
   "$tree/bin/zwrestart" >"$work/zwrestart.out" 2>&1 &&
   [ "$(cat "$work/old.dll")" = new ] && [ ! -e "$work/new.dll" ]; then
  ok "installed lockswap and zwrestart replaced a file"
else
  fail "installed lockswap and zwrestart: $(cat "$work/lockswap.out" "$work/zwrestart.out")"
fi
unset ZELWIRE_LIBRARY ZELWIRE_SERVICE_TRACE LD_LIBRARY_PATH
# Addresses come from the cache, never from a name service.
cat >"$ZELWIRE_HOME/registry.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Morvex\Varnilo\CurrentVersion\Systems\LOCALHOST]
"DisableDNSLookup"=dword:00000001
"IPAddr"="127.0.0.1"
REG
chmod 600 "$ZELWIRE_HOME/registry.reg"
"$tree/bin/zelwire-hostsim" --ready-file "$work/ready" --log "$work/hostsim.log" >/dev/null &
sim_pid=$!
tries=0
while [ ! -f "$work/ready" ]; do
  if ! kill -0 "$sim_pid" 2>/dev/null || [ $tries -ge 150 ]; then
    echo "FAIL the installed host simulator did not start"
    cat "$work/hostsim.log"
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done
# The installed client loads the library installed with it (no
# LD_LIBRARY_PATH, no --library), found from the folder it runs from.
if "$tree/bin/zelwire" check LOCALHOST >"$work/check.out" 2>"$work/check.err" &&
   grep -q "every host server answered (return code 0)" "$work/check.out"; then
  ok "installed zelwire check LOCALHOST against installed zelwire-hostsim"
else
  fail "installed zelwire check LOCALHOST"
  sed 's/^/     | /' "$work/check.out" "$work/check.err"
fi
kill -TERM "$sim_pid"
wait "$sim_pid" || fail "the host simulator did not stop cleanly"
sim_pid=

# --- consumers: the installed examples built against the installed tree ---
examples="$tree/share/doc/zelwire/examples"
mkdir "$work/pc"
# pkg-config prefixes -I and -L with the sysroot (the unpacked package's
# root); the path compiled in for loading is the library's soname file.
cflags=$(pkg-config --cflags zelwire) libs=$(pkg-config --libs zelwire)
sofile="$libdir/libzelwire.so.0"
# shellcheck disable=SC2086
if cc -std=c99 -Wall -Wextra -pedantic -Werror $cflags "-DZELWIRE_BUILD_LIBRARY=\"$sofile\"" \
      -o "$work/pc/load_at_run_time" "$examples/load_at_run_time.c" -ldl 2>"$work/pc.err" &&
   c++ -std=c++11 -Wall -Wextra -pedantic -Werror $cflags -o "$work/pc/linked" \
      "$examples/linked.cpp" $libs 2>>"$work/pc.err"; then
  ok "pkg-config: examples built with '$cflags' '$libs'"
else
  fail "pkg-config: examples do not build with '$cflags' '$libs'"
  sed 's/^/     | /' "$work/pc.err"
fi

mkdir "$work/cmake"
if cmake -S "$here/consumer" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      "-DCMAKE_PREFIX_PATH=$tree" "-DZW_EXAMPLES=$examples" >"$work/cmake.log" 2>&1 &&
   cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
  ok "CMake: find_package(zelwire $version CONFIG) and zelwire::zelwire built the examples"
else
  fail "CMake: the consumer project does not build"
  sed 's/^/     | /' "$work/cmake.log"
fi

# Each example against the installed simulator.  The one built from the
# pkg-config flags has no run path: like any program linked with -lzelwire
# it finds the library where the system looks for libraries, which for a
# tree outside them is LD_LIBRARY_PATH.  CMake gives its build a run path.
for example in "$work/pc/load_at_run_time" "$work/pc/linked" \
               "$work/cmake/load_at_run_time" "$work/cmake/linked"; do
  [ -x "$example" ] || continue
  label="$(basename "$(dirname "$example")") $(basename "$example")"
  if [ "$example" = "$work/pc/linked" ]; then
    run() { LD_LIBRARY_PATH="$libdir" "$@"; }
  else
    run() { "$@"; }
  fi
  if run "$here/../examples/run_example.sh" "$tree/bin/zelwire-hostsim" "$example" \
      >"$work/example.log" 2>&1; then
    ok "$label: every case against the simulator"
  else
    fail "$label against the simulator"
    sed 's/^/     | /' "$work/example.log"
  fi
done

[ "$failures" -eq 0 ]
