#!/bin/sh
# man_pages_test.sh ZELWIRE HOSTSIM LOCKSWAP: the manual pages' sources
# (docs/man) against the programs' own usage texts, so neither drifts from
# the other: every option a program's --help names (for zelwire, every
# command's too) is in its page, every option the page names exists, every
# command has its section, lockswap's page quotes its banner as the program
# writes it, and each page takes its version from the build.
set -u
zelwire=$1 hostsim=$2 lockswap=$3
man=$(cd "$(dirname "$0")/../../docs/man" && pwd)
work=$(mktemp -d /tmp/zelwire-man.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

options() { grep -o -- '--[a-z][a-z0-9-]*' | sort -u; }
# A page's own text, without its examples (which run other programs too).
text() { awk '/^```/ {inside = !inside; next} !inside' "$1"; }

# same_options PAGE HELP-FILE
same_options() {
  page=$1 help=$2
  options <"$help" >"$work/help.opts"
  text "$man/$page.1.scd" | options >"$work/page.opts"
  missing=$(comm -23 "$work/help.opts" "$work/page.opts" | tr '\n' ' ')
  unknown=$(comm -13 "$work/help.opts" "$work/page.opts" | tr '\n' ' ')
  if [ -n "$missing" ]; then
    echo "FAIL $page(1) lacks options its program names: $missing"
    failures=$((failures + 1))
  fi
  if [ -n "$unknown" ]; then
    echo "FAIL $page(1) names options its program does not know: $unknown"
    failures=$((failures + 1))
  fi
  [ -z "$missing$unknown" ] && echo "ok   $page(1): the options of --help, no more, no fewer"
}

"$zelwire" --help >"$work/zelwire.help"
commands=$(sed -n '/^Commands:/,/^$/p' "$work/zelwire.help" | grep -E '^  [a-z]+' | awk '{print $1}')
[ -n "$commands" ] || { echo "FAIL no commands in zelwire --help"; exit 1; }
for command in $commands; do
  "$zelwire" "$command" --help >>"$work/zelwire.help"
  if ! grep -q "^## $command\b" "$man/zelwire.1.scd"; then
    echo "FAIL zelwire(1) has no section for the command $command"
    failures=$((failures + 1))
  fi
done
same_options zelwire "$work/zelwire.help"

"$hostsim" --help >"$work/hostsim.help"
same_options zelwire-hostsim "$work/hostsim.help"

banner=$("$lockswap" | head -n 1)
if grep -qxF "	$banner" "$man/lockswap.1.scd"; then
  echo "ok   lockswap(1) quotes the banner: $banner"
else
  echo "FAIL lockswap(1) does not quote the banner '$banner'"
  failures=$((failures + 1))
fi

for page in zelwire zelwire-hostsim lockswap zwrestart; do
  if ! head -n 1 "$man/$page.1.scd" | grep -qF '"zelwire @PROJECT_VERSION@"'; then
    echo "FAIL $page(1) does not take its version from the build (@PROJECT_VERSION@)"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ]
