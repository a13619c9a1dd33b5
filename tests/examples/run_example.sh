#!/bin/sh
# run_example.sh HOSTSIM EXAMPLE - runs an example program of examples/
# against the host simulator, once for each case of the table below, and
# checks its exit status (the library's return code) and, where it
# succeeds, the echo it printed.  Runs inside a network namespace of its own
# (tests/netns-run), where the simulator may bind port 449.
set -u
hostsim=$1 example=$2
name=$(basename "$example")
work=$(mktemp -d "/tmp/zelwire-example-$name.XXXXXX") || exit 1
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export ZELWIRE_HOME="$work/home"
mkdir -m 700 "$ZELWIRE_HOME"
unset ZELWIRE_LIBRARY ZELWIRE_SERVICE_TRACE
# Addresses come from the cache, never from a name service.  STALLED's
# connects have no time limit of the library's own: only a cancel ends them.
cat >"$ZELWIRE_HOME/registry.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Morvex\Varnilo\CurrentVersion\Systems\LOCALHOST]
"DisableDNSLookup"=dword:00000001
"IPAddr"="127.0.0.1"

[HKEY_CURRENT_USER\Software\Morvex\Varnilo\CurrentVersion\Systems\STALLED]
"DisableDNSLookup"=dword:00000001
"IPAddr"="127.0.0.2"
"ConnectTimeout"=dword:00000000

[HKEY_CURRENT_USER\Software\Morvex\Varnilo\CurrentVersion\Systems\NOWHERE]
"DisableDNSLookup"=dword:00000001
REG
chmod 600 "$ZELWIRE_HOME/registry.reg"

cat >"$work/hostsim.ini" <<'INI'
[system LOCALHOST]
address = 127.0.0.1
[server as-central]
[server as-signon]
users = DEMO:DEMOPW

[system STALLED]
address = 127.0.0.2
mapper = stall-connect
[server as-central]
INI
"$hostsim" --config "$work/hostsim.ini" --ready-file "$work/ready" --log "$work/hostsim.log" \
  >/dev/null &
sim_pid=$!
tries=0
while [ ! -f "$work/ready" ]; do
  if ! kill -0 "$sim_pid" 2>/dev/null || [ $tries -ge 150 ]; then
    echo "$name: the host simulator did not start" >&2
    cat "$work/hostsim.log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done

failures=0
# case NAME EXPECTED-STATUS PASSWORD ARGUMENTS...
case_() {
  label=$1 expected=$2 password=$3
  shift 3
  ZELWIRE_PASSWORD=$password "$example" "$@" >"$work/out" 2>"$work/err"
  status=$?
  result=ok
  if [ "$status" -ne "$expected" ]; then
    result="exit status $status, expected $expected"
  elif [ "$expected" -eq 0 ] && ! grep -q "received 11 bytes: Hello, host" "$work/out"; then
    result="no echo"
  fi
  if [ "$result" = ok ]; then
    echo "ok   $label"
  else
    echo "FAIL $label: $result"
    sed 's/^/     | /' "$work/out" "$work/err"
    failures=$((failures + 1))
  fi
}

case_ "plain conversation"       0  ""       LOCALHOST as-central
case_ "signed on"                0  DEMOPW   LOCALHOST as-signon DEMO
case_ "wrong password"           23 WRONGPW  LOCALHOST as-signon DEMO
case_ "user ID over 10 chars"    19 DEMOPW   LOCALHOST as-signon DEMOUSER123
case_ "unknown server program"   21 ""       LOCALHOST as-nosuch
case_ "unknown system"           12 ""       NOWHERE as-central
case_ "cancelled connect"        22 ""       -t 1 STALLED as-central

grep -q "start-server user DEMO signed on" "$work/hostsim.log" ||
  { echo "FAIL the simulator saw no sign-on"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ]
