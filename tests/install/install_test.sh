#!/bin/sh
# install_test.sh CMAKE BUILD [--no-man-pages]: installs the build BUILD with
# `CMAKE --install --prefix` into a folder of its own and checks the
# installed tree (installed_tree_test.sh).
set -u
cmake=$1 build=$2
shift 2
prefix=$(mktemp -d /tmp/zelwire-prefix.XXXXXX) || exit 1
trap 'rm -rf "$prefix"' EXIT
if ! "$cmake" --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1; then
  echo "FAIL cmake --install $build --prefix $prefix"
  cat "$prefix/install.log"
  exit 1
fi
rm "$prefix/install.log"
"$(dirname "$0")/installed_tree_test.sh" "" "$prefix" "$@"
